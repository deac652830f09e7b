// The windows this program draws, and the words that name them on the
// command line (`--window setup|panel|home`).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace velmora {

enum class WindowKind : std::uint8_t { Setup = 0, Panel = 1, Home = 2 };

// "setup", "panel" or "home".
constexpr std::string_view window_word(WindowKind kind) {
    switch (kind) {
        case WindowKind::Setup:
            return "setup";
        case WindowKind::Panel:
            return "panel";
        case WindowKind::Home:
            return "home";
    }
    return "";
}

// The kind that `word` names; none for any other word.
constexpr std::optional<WindowKind> window_kind_from_word(std::string_view word) {
    for (const WindowKind kind : {WindowKind::Setup, WindowKind::Panel, WindowKind::Home})
        if (window_word(kind) == word) return kind;
    return std::nullopt;
}

}  // namespace velmora
