// The tray's pictures: decoded by the window's image coder, then rewritten
// into the byte order the tray's pixmaps carry.
#include "gui/tray/tray_model.h"

#include "gui/assets.h"
#include "gui/image_codec.h"

namespace velmora {

std::optional<TrayIcon> png_to_tray_icon(std::span<const unsigned char> image) {
    auto decoded = decode_image(image);
    if (!decoded || decoded->width <= 0 || decoded->height <= 0) return std::nullopt;
    TrayIcon icon{.width = decoded->width, .height = decoded->height, .data = std::move(decoded->rgba)};
    // RGBA to ARGB in place, pixel by pixel.
    for (std::size_t i = 0; i + 3 < icon.data.size(); i += 4) {
        std::uint8_t* pixel = icon.data.data() + i;
        const std::uint8_t alpha = pixel[3];
        pixel[3] = pixel[2];
        pixel[2] = pixel[1];
        pixel[1] = pixel[0];
        pixel[0] = alpha;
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
