#include "gui/window/views/bidi.h"

#include <algorithm>
#include <climits>
#include <numeric>
#include <type_traits>

#include <imgui_internal.h>

#include "gui/window/platform/fribidi_api.h"

namespace velmora {

static_assert(std::is_same_v<FriBidiChar, std::uint32_t>);
static_assert(std::is_same_v<FriBidiCharType, std::uint32_t>);
static_assert(std::is_same_v<FriBidiParType, std::uint32_t>);
static_assert(sizeof(FriBidiLevel) == sizeof(std::int8_t) && std::is_signed_v<FriBidiLevel>);

namespace {

const libfribidi::Api& fb() { return libfribidi::api(); }

// Joins on both sides without being a letter: placed before and after a
// letter, it makes FriBidi choose the letter's final, initial and medial
// forms.
constexpr char32_t tatweel = 0x0640;
constexpr char32_t lam = 0x0644;
// The letters that lam joins with into one ligature glyph.
constexpr char32_t alefs[] = {0x0622, 0x0623, 0x0625, 0x0627};

}  // namespace

bool is_rtl_character(char32_t c) {
    return (c >= 0x0590 && c <= 0x08FF) ||    // Hebrew, Arabic, Syriac, Thaana, N'Ko, ..., Arabic Extended
           (c >= 0xFB1D && c <= 0xFDFF) ||    // Hebrew and Arabic presentation forms
           (c >= 0xFE70 && c <= 0xFEFE) ||    // Arabic presentation forms B
           (c >= 0x10800 && c <= 0x10FFF) ||  // the right-to-left scripts past the first plane
           (c >= 0x1E800 && c <= 0x1EFFF) || c == 0x200F || c == 0x202B || c == 0x202E || c == 0x2067;
}

bool has_rtl_character(std::span<const char32_t> text) {
    return std::any_of(text.begin(), text.end(), is_rtl_character);
}

bool has_rtl_character(std::string_view utf8) {
    const char* p = utf8.data();
    const char* end = p + utf8.size();
    while (p < end) {
        // Everything below U+0590 is one or two bytes with a lead byte
        // below 0xD6: those need no decoding.
        if (static_cast<unsigned char>(*p) < 0xD6) {
            ++p;
            continue;
        }
        unsigned int c = 0;
        p += ImTextCharFromUtf8(&c, p, end);
        if (is_rtl_character(c)) return true;
    }
    return false;
}

bool draws_as_nothing(char32_t c) {
    return c == 0xFEFF || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2069);
}

std::optional<BidiParagraph> BidiParagraph::resolve(std::span<const char32_t> text) {
    if (text.empty() || text.size() > INT_MAX || !has_rtl_character(text)) return std::nullopt;
    if (!libfribidi::load()) return std::nullopt;
    const auto n = static_cast<FriBidiStrIndex>(text.size());
    BidiParagraph p;
    p.chars_.assign(text.begin(), text.end());
    p.types_.resize(text.size());
    p.levels_.resize(text.size());
    std::vector<FriBidiBracketType> brackets(text.size());
    std::vector<FriBidiArabicProp> joining(text.size());
    fb().fribidi_get_bidi_types(p.chars_.data(), n, p.types_.data());
    fb().fribidi_get_bracket_types(p.chars_.data(), n, p.types_.data(), brackets.data());
    // The direction of the first strong character, as a paragraph of its own
    // would take it: a Hebrew name reads from the right, a Latin one with a
    // Hebrew word in it from the left.
    FriBidiParType base = FRIBIDI_PAR_ON;
    if (fb().fribidi_get_par_embedding_levels_ex(p.types_.data(), brackets.data(), n, &base, p.levels_.data()) == 0)
        return std::nullopt;  // out of memory
    p.base_ = base;
    fb().fribidi_get_joining_types(p.chars_.data(), n, joining.data());
    fb().fribidi_join_arabic(p.types_.data(), n, p.levels_.data(), joining.data());
    fb().fribidi_shape(FRIBIDI_FLAGS_DEFAULT | FRIBIDI_FLAGS_ARABIC, p.levels_.data(), n, joining.data(),
                       p.chars_.data());
    return p;
}

std::vector<std::size_t> BidiParagraph::line_order(std::size_t start, std::size_t count) {
    std::vector<std::size_t> order;
    if (start >= chars_.size() || count == 0) return order;
    count = std::min(count, chars_.size() - start);
    // The line alone: FriBidi's line rules look no further than the line.
    std::vector<FriBidiStrIndex> map(count);
    std::iota(map.begin(), map.end(), FriBidiStrIndex{0});
    const FriBidiLevel max =
        fb().fribidi_reorder_line(FRIBIDI_FLAGS_DEFAULT, types_.data() + start, static_cast<FriBidiStrIndex>(count), 0,
                                  base_, levels_.data() + start, nullptr, map.data());
    order.reserve(count);
    for (std::size_t v = 0; v < count; ++v) order.push_back(start + (max == 0 ? v : static_cast<std::size_t>(map[v])));
    return order;
}

Result<bool> add_visual_forms(GlyphSet& glyphs) {
    const std::vector<char32_t> characters = glyphs.characters();
    if (!has_rtl_character(characters)) return false;
    if (auto loaded = libfribidi::load(); !loaded) return tl::unexpected(loaded.error());
    bool added = false;
    // The forms FriBidi gives the letters of `text` (the joining tatweels
    // aside). A ligature takes the place of its second letter.
    auto add_shaped = [&](std::initializer_list<char32_t> text) {
        const auto shaped = BidiParagraph::resolve(std::span(text.begin(), text.size()));
        if (!shaped) return;
        for (std::size_t i = 0; i < shaped->size(); ++i) {
            const char32_t c = shaped->shaped(i);
            if (c != tatweel && !draws_as_nothing(c)) added = glyphs.add_code_point(c) || added;
        }
    };
    for (char32_t c : characters) {
        FriBidiChar mirror = 0;
        if (fb().fribidi_get_mirror_char(c, &mirror) != 0) added = glyphs.add_code_point(mirror) || added;
        if (c < 0x0600 || c > 0x06FF || c == tatweel) continue;
        // Alone, last, first and between: each form the letter has.
        add_shaped({c});
        add_shaped({tatweel, c});
        add_shaped({c, tatweel});
        add_shaped({tatweel, c, tatweel});
    }
    if (glyphs.has(lam)) {
        for (char32_t alef : alefs) {
            if (!glyphs.has(alef)) continue;
            add_shaped({lam, alef});
            add_shaped({tatweel, lam, alef});
        }
    }
    return added;
}

}  // namespace velmora
