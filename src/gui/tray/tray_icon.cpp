// The tray's image decoding. stb_image is compiled into this file alone, with
// every function static, so another user of it elsewhere in the program can
// never clash with this one.
#include "gui/tray/tray_model.h"

#include <cstdlib>

#include "gui/assets.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wall"
#pragma GCC diagnostic ignored "-Wextra"
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_NO_STDIO
#include <stb_image.h>
#pragma GCC diagnostic pop

namespace velmora {

std::optional<TrayIcon> png_to_tray_icon(std::span<const unsigned char> image) {
    // stb_image takes the length as an int.
    if (image.empty() || image.size() > 0x7fffffff) return std::nullopt;
    int width = 0, height = 0, channels = 0;
    std::unique_ptr<stbi_uc, void (*)(void*)> pixels(
        stbi_load_from_memory(image.data(), static_cast<int>(image.size()), &width, &height, &channels, 4),
        &stbi_image_free);
    if (!pixels || width <= 0 || height <= 0) return std::nullopt;
    TrayIcon icon{.width = width, .height = height, .data = {}};
    const std::size_t count = std::size_t(width) * std::size_t(height);
    icon.data.resize(count * 4);
    for (std::size_t i = 0; i < count; ++i) {
        const stbi_uc* rgba = pixels.get() + i * 4;
        std::uint8_t* argb = icon.data.data() + i * 4;
        argb[0] = rgba[3];
        argb[1] = rgba[0];
        argb[2] = rgba[1];
        argb[3] = rgba[2];
    }
    return icon;
}

TrayIconSet load_tray_icon_set(std::span<const std::span<const unsigned char>> images) {
    TrayIconSet set;
    for (const auto& image : images)
        if (auto icon = png_to_tray_icon(image)) set.push_back(std::move(*icon));
    return set;
}

TrayIconSets load_embedded_tray_icon_sets() {
    TrayIconSets sets;
    const std::array<std::string_view, 3> names{"tray-connected", "tray-working", "tray-attention"};
    for (std::size_t i = 0; i < names.size(); ++i) {
        std::array<std::span<const unsigned char>, 4> images;
        std::size_t at = 0;
        for (int size : {22, 32, 48, 64})
            images[at++] = embedded_asset(std::string(names[i]) + "-" + std::to_string(size));
        sets[i] = load_tray_icon_set(images);
    }
    return sets;
}

}  // namespace velmora
