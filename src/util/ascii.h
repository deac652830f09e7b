// ASCII case folding, for protocol words and hexadecimal digits where the
// Unicode rules must not apply (no locale, no multi-byte changes).
#pragma once

#include <string>

namespace velmora {

// 'A'..'Z' to 'a'..'z'; every other byte as it is.
constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string ascii_lower(std::string text) {
    for (char& c : text) c = ascii_lower(c);
    return text;
}

}  // namespace velmora
