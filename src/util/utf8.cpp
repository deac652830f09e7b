/*
 * Validates UTF-8, replaces invalid bytes with U+FFFD, decodes code points and trims Unicode white
 * space. valid_sequence_length alone decides well-formedness: is_valid_utf8 steps through a text
 * by the lengths it returns, and utf8_lossy copies each valid sequence. When a sequence is
 * invalid, invalid_prefix_length decides how many bytes one replacement character covers.
 * next_code_point does not check its input, so trim_unicode_space must only get text that has
 * already been validated.
 */
#include "util/utf8.h"

namespace velmora {

namespace {

// Length of the valid UTF-8 sequence starting at `i`, or 0 when the bytes
// there do not start one. Follows the Unicode table of well-formed sequences,
// so overlong forms and surrogates are refused.
size_t valid_sequence_length(std::string_view s, size_t i) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    const size_t left = s.size() - i;
    if (c < 0x80) return 1;
    // C0 and C1 are left out because they could only start overlong two-byte forms of ASCII.
    if (c >= 0xC2 && c <= 0xDF) return (left >= 2 && (b(i + 1) & 0xC0) == 0x80) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (left < 3) return 0;
        unsigned char lo = 0x80, hi = 0xBF;
        // After E0 the second byte must be A0..BF, so the overlong E0 80 80 is refused. After ED
        // it may be at most 9F, which keeps out the surrogates.
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
        if (b(i + 1) < lo || b(i + 1) > hi || (b(i + 2) & 0xC0) != 0x80) return 0;
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (left < 4) return 0;
        unsigned char lo = 0x80, hi = 0xBF;
        // F0 needs 90..BF to refuse overlong forms, and F4 allows at most 8F so nothing past
        // U+10FFFF passes.
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
        if (b(i + 1) < lo || b(i + 1) > hi || (b(i + 2) & 0xC0) != 0x80 || (b(i + 3) & 0xC0) != 0x80) return 0;
        return 4;
    }
    return 0;
}

// How many bytes of a broken sequence at `i` one U+FFFD replaces: the longest
// prefix that could still have become a valid sequence (at least one byte).
size_t invalid_prefix_length(std::string_view s, size_t i) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF)
        need = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
        need = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        // Stray continuation bytes, C0, C1 and F5..FF can never start a sequence, so each one gets
        // its own replacement.
        return 1;
    }
    size_t n = 1;
    // Only a second byte in the narrowed range extends the prefix. For example, E2 82 at the end
    // of the input gives 2, one U+FFFD for both bytes. E0 80 gives 1 here, and the 80 then gets
    // its own U+FFFD.
    if (i + n < s.size() && b(i + n) >= lo && b(i + n) <= hi) {
        ++n;
        while (n < need && i + n < s.size() && (b(i + n) & 0xC0) == 0x80) ++n;
    }
    return n;
}

}  // namespace

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_valid_utf8(std::string_view bytes) {
    for (size_t i = 0; i < bytes.size();) {
        const size_t n = valid_sequence_length(bytes, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        const size_t n = valid_sequence_length(bytes, i);
        if (n > 0) {
            out.append(bytes.substr(i, n));
            i += n;
        } else {
            out.append("\xEF\xBF\xBD");
            i += invalid_prefix_length(bytes, i);
        }
    }
    return out;
}

char32_t next_code_point(std::string_view s, size_t& pos) {
    const auto c = static_cast<unsigned char>(s[pos]);
    // The length comes from the lead byte alone. For C3 A9, n is 2 and cp is (0x03 << 6) | 0x29 =
    // 0xE9.
    const size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < n && pos + k < s.size(); ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(s[pos + k]) & 0x3F);
    pos += n;
    return cp;
}

std::string_view trim_unicode_space(std::string_view text) {
    size_t begin = 0;
    // Leading spaces are skipped one code point at a time. next is a scratch copy, so begin only
    // moves past code points that are spaces.
    while (begin < text.size()) {
        size_t next = begin;
        if (!is_unicode_space(next_code_point(text, next))) break;
        begin = next;
    }
    size_t end = begin;
    size_t last_non_space_end = begin;
    // Every remaining code point is decoded, and the end of the last non-space one is remembered.
    // Trailing spaces therefore drop while inner ones stay: "  a b  " gives begin 2 and end 5,
    // which is "a b".
    while (end < text.size()) {
        const char32_t cp = next_code_point(text, end);
        if (!is_unicode_space(cp)) last_non_space_end = end;
    }
    return text.substr(begin, last_non_space_end - begin);
}

}  // namespace velmora
