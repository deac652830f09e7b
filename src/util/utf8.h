// UTF-8 checks and the Unicode white-space rule used for every trimmed input.
#pragma once

#include <string>
#include <string_view>

namespace velmora {

bool is_valid_utf8(std::string_view bytes);

// Each maximal invalid sequence becomes U+FFFD, as a lossy decoder does.
std::string utf8_lossy(std::string_view bytes);

// Removes characters with the Unicode White_Space property from both ends.
// The input must be valid UTF-8.
std::string_view trim_unicode_space(std::string_view text);

// The Unicode White_Space property.
bool is_unicode_space(char32_t c);

// Decodes one code point at `pos` of valid UTF-8 and advances `pos`.
char32_t next_code_point(std::string_view text, size_t& pos);

}  // namespace velmora
