// A window's laid-out texts, kept from frame to frame so that a text is laid
// out again only when it, its style or its font changes. The window's state
// owns them; what a text style and a layout are, and the entries kept, belong
// to the views (views/text_layout.h), so they are only named here.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace velmora {

struct TextStyle;
struct LaidText;

// UI thread only.
class TextLayouts {
public:
    TextLayouts();
    ~TextLayouts();
    TextLayouts(TextLayouts&&) noexcept;
    TextLayouts& operator=(TextLayouts&&) noexcept;

    // The layout of `text` in `style`, from the last frame when it was drawn
    // then. Valid until end_frame.
    const LaidText& get(std::string_view text, const TextStyle& style);
    // After drawing: forgets the texts this frame did not draw.
    void end_frame();
    // Layouts made since the window opened (the ones reused are not counted).
    std::uint64_t layouts_made() const { return layouts_made_; }

private:
    struct Entry;                                  // views/text_layout.h
    std::vector<std::unique_ptr<Entry>> entries_;  // by pointer: a text's layout stays put during a frame
    std::uint64_t layouts_made_ = 0;
};

}  // namespace velmora
