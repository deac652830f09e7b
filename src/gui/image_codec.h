// PNG and JPEG for the tray and the window: decoding the embedded images,
// and writing a window's screenshot in the format its file name asks for.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

enum class ScreenshotFormat : std::uint8_t { Png, Jpeg, Unknown };

// By the path's extension, in any case: png, jpg or jpeg.
ScreenshotFormat screenshot_format(std::string_view path);

// Encodes first, writes the image to a new file beside `path` and renames it
// into place, so a failure never leaves an empty or cut file nor touches an
// earlier one. Nothing is written for an unknown format, too few pixels, or a
// `path` that exists as anything but a regular file or a symbolic link (the
// link itself is replaced). The error says why.
[[nodiscard]] Result<void> save_screenshot(const RgbaImage& shot, const std::string& path);

}  // namespace velmora
