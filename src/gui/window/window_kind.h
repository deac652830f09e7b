// The three kinds of window; their words are those of `--window`.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace velmora {

enum class WindowKind : std::uint8_t { Setup = 0, Panel = 1, Home = 2 };

std::optional<WindowKind> window_kind_from_word(std::string_view word);
std::string_view window_word(WindowKind kind);

}  // namespace velmora
