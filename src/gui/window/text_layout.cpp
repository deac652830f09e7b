#include "gui/window/text_layout.h"

#include <imgui_internal.h>


namespace velmora {

namespace {

struct Word {
    std::vector<ImWchar> letters;  // the word without its spaces
    int spaces = 0;
    bool newline = false;          // a line break follows the spaces
};

}  // namespace

std::vector<std::string_view> text_sections(std::string_view text) {
    std::vector<std::string_view> sections;
    std::size_t start = 0;
    bool after_space = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == ' ') {
            after_space = true;
        } else if (after_space) {
            sections.push_back(text.substr(start, i - start));
            start = i;
            after_space = false;
        }
    }
    if (start < text.size()) sections.push_back(text.substr(start));
    return sections;
}

LaidText layout_text(std::string_view text, const TextStyle& style) {
    LaidText out;
    const ImFont* font = font_for(style.family, style.size);
    out.colour = style.colour;
    if (font == nullptr) return out;  // no fonts built: nothing to place
    out.font = font;
    out.font_px = imgui_font_size(style.family, style.size);
    const float glyph_scale = out.font_px / font->FontSize;
    const float spacing = style.letter_spacing * style.size;
    const float word_gap = style.size < 16 ? 0.1f * style.size : 0.0f;
    const float row_height = style.line_height.value_or(out.font_px);
    const float glyph_top = (row_height - out.font_px) / 2;
    auto advance = [&](ImWchar c) { return font->GetCharAdvance(c) * glyph_scale + spacing; };

    // Words first: a line break inside a section ends its word.
    std::vector<Word> words;
    for (std::string_view section : text_sections(text)) {
        Word word;
        const char* p = section.data();
        const char* end = p + section.size();
        while (p < end) {
            unsigned int c = 0;
            p += ImTextCharFromUtf8(&c, p, end);
            if (c == '\n') {
                word.newline = true;
                words.push_back(std::move(word));
                word = Word{};
            } else if (c == '\r') {
                continue;
            } else if (c == ' ') {
                ++word.spaces;
            } else {
                word.letters.push_back(c <= IM_UNICODE_CODEPOINT_MAX ? static_cast<ImWchar>(c)
                                                                     : static_cast<ImWchar>(0xFFFD));
            }
        }
        if (!word.letters.empty() || word.spaces > 0) words.push_back(std::move(word));
    }

    float x = 0;
    float visible_end = 0;  // end of the row's last glyph that is not a space
    float widest = 0;
    int row = 0;
    bool row_empty = true;
    bool first_section = true;
    auto new_row = [&] {
        widest = std::max(widest, visible_end);
        ++row;
        x = 0;
        visible_end = 0;
        row_empty = true;
    };
    auto place = [&](ImWchar c) {
        out.glyphs.push_back(PlacedGlyph{ImVec2(x, static_cast<float>(row) * row_height + glyph_top), c});
        x += advance(c);
    };
    for (const Word& word : words) {
        float gap = first_section ? 0.0f : word_gap;
        first_section = false;
        float word_width = 0;
        for (ImWchar c : word.letters) word_width += advance(c);
        if (!row_empty && x + gap + word_width - spacing > style.wrap_width) {
            new_row();
            gap = 0;
        }
        if (!row_empty) x += gap;
        for (ImWchar c : word.letters) {
            // A word wider than the whole row breaks between its letters.
            if (!row_empty && x + advance(c) - spacing > style.wrap_width) new_row();
            place(c);
            visible_end = x - spacing;
            row_empty = false;
        }
        for (int i = 0; i < word.spaces; ++i) {
            place(' ');
            row_empty = false;
        }
        if (word.newline) {
            new_row();
            first_section = true;
        }
    }
    widest = std::max(widest, visible_end);
    out.rows = row + 1;
    out.size = ImVec2(widest, static_cast<float>(out.rows) * row_height);
    return out;
}

void paint_text(ImDrawList& draw, ImVec2 top_left, const LaidText& text, std::optional<ImU32> colour) {
    if (text.font == nullptr) return;
    const ImU32 col = colour.value_or(text.colour);
    for (const PlacedGlyph& glyph : text.glyphs) {
        if (glyph.c == ' ') continue;
        text.font->RenderChar(&draw, text.font_px, ImVec2(top_left.x + glyph.pos.x, top_left.y + glyph.pos.y), col,
                              glyph.c);
    }
}

}  // namespace velmora
