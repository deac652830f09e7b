// PNG and JPEG for the window: decoding the embedded images into textures,
// and writing a window's screenshot in the format its file name asks for.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gui/window/views/frame_io.h"
#include "util/result.h"

namespace velmora {

struct RgbaImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;  // straight alpha, top row first
};

// PNG or JPEG, told apart by their content.
[[nodiscard]] Result<RgbaImage> decode_image(std::span<const unsigned char> bytes);

// R, G and B of every pixel set to 255; alpha kept.
void whiten(RgbaImage& image);

// Decodes an image built into the program and uploads it. An image that does
// not decode is a broken build: the process ends with "embedded image"
// and the reason. A texture the renderer refused comes back empty (no id).
Texture load_embedded_texture(Viewport& viewport, std::string_view name, std::span<const unsigned char> bytes,
                              bool whiten);

enum class ScreenshotFormat : std::uint8_t { Png, Jpeg, Unknown };

// By the path's extension, in any case: png, jpg or jpeg.
ScreenshotFormat screenshot_format(std::string_view path);

// Encodes first, writes the image to a new file beside `path` and renames it
// into place, so a failure never leaves an empty or cut file nor touches an
// earlier one. Nothing is written for an unknown format, too few pixels, or a
// `path` that exists as anything but a regular file or a symbolic link (the
// link itself is replaced). The error says why.
[[nodiscard]] Result<void> save_screenshot(const Screenshot& shot, const std::string& path);

}  // namespace velmora
