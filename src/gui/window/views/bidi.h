// Texts in right-to-left scripts as they show on screen: each line in visual
// order (a Hebrew or Arabic run reads from the right, digits and Latin runs
// inside it from the left) and Arabic letters in the joined forms that the
// fonts carry as presentation forms, by GNU FriBidi. FriBidi is opened the
// first time a text holds a right-to-left character; a text without one
// never asks for it. Without FriBidi a text stays in logical order. Scripts
// that need a full shaping engine (Devanagari and the other Indic scripts)
// are not shaped. UI thread of a window process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "gui/window/views/fonts.h"
#include "util/result.h"

namespace velmora {

// Whether `c` is written right to left, joins as Arabic does, or asks for a
// right-to-left run (Hebrew, Arabic, Syriac, Thaana, N'Ko and their
// neighbours, their presentation forms, the right-to-left marks).
bool is_rtl_character(char32_t c);
bool has_rtl_character(std::span<const char32_t> text);
bool has_rtl_character(std::string_view utf8);

// What a line in visual order leaves out, having no ink and no width: the
// filler FriBidi leaves after a ligature's second letter, and the marks
// that only steer the order.
bool draws_as_nothing(char32_t c);

// One paragraph (a text without line breaks) with its levels resolved and
// its Arabic letters joined.
class BidiParagraph {
public:
    // None when the text has no right-to-left character, or when FriBidi
    // cannot be loaded or fails: the text then draws in logical order.
    static std::optional<BidiParagraph> resolve(std::span<const char32_t> text);

    std::size_t size() const { return chars_.size(); }
    // The character at logical place `i`, as drawn: Arabic letters in their
    // joined forms, brackets in right-to-left runs mirrored.
    char32_t shaped(std::size_t i) const { return chars_[i]; }
    // The logical places of the line [start, start + count) in visual order,
    // left to right. Each line of the paragraph is asked for once, after
    // line breaking: the white space that ends a line takes the paragraph's
    // direction.
    std::vector<std::size_t> line_order(std::size_t start, std::size_t count);

private:
    BidiParagraph() = default;
    std::vector<std::uint32_t> chars_;  // FriBidiChar
    std::vector<std::uint32_t> types_;  // FriBidiCharType
    std::vector<std::int8_t> levels_;   // FriBidiLevel
    std::uint32_t base_ = 0;            // FriBidiParType, resolved
};

// Adds to `glyphs` what texts drawn with its characters can show once in
// visual order: the joined forms of its Arabic letters (every form, as a
// letter's neighbours choose it) and the mirror images of its brackets.
// Whether any was new. Nothing, and no FriBidi, when the set holds no
// right-to-left character; fails when FriBidi cannot be loaded.
Result<bool> add_visual_forms(GlyphSet& glyphs);

}  // namespace velmora
