#include "gui/window/views/text_layout.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <optional>

#include "gui/window/views/bidi.h"

namespace velmora {

namespace {

struct Letter {
    ImWchar c = 0;
    std::uint32_t at = 0;  // its place in its paragraph
};

struct Word {
    std::vector<Letter> letters;  // the word without its spaces, as drawn
    int spaces = 0;
    std::uint32_t spaces_at = 0;  // the place of the first space
    bool newline = false;         // a line break follows the spaces
    std::size_t paragraph = 0;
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

namespace {

// The rows of the style's place; at least one.
std::size_t place_rows(const TextStyle& style, float row_height) {
    if (!std::isfinite(style.max_height)) return SIZE_MAX;
    if (row_height <= 0) return 1;
    return static_cast<std::size_t>(std::max(1.0f, std::floor(style.max_height / row_height)));
}

// A row's height: the line height when set, else the font's.
float row_height_of(const TextStyle& style, float font_px) { return style.line_height.value_or(font_px); }

bool same_style(const TextStyle& a, const TextStyle& b) {
    return a.family == b.family && a.size == b.size && a.colour == b.colour && a.line_height == b.line_height &&
           a.letter_spacing == b.letter_spacing && a.wrap_width == b.wrap_width && a.max_height == b.max_height;
}

}  // namespace

std::string_view shown_part(std::string_view text, const TextStyle& style) {
    if (font_for(style.family, style.size) == nullptr) return text;
    const std::size_t rows = place_rows(style, row_height_of(style, imgui_font_size(style.family, style.size)));
    if (rows == SIZE_MAX) return text;
    // Glyphs narrower than 0.15 em are rare (marks that combine with the
    // letter before them, hair spaces) and a text is mostly wider ones, so
    // this holds every text a person would write; a row's line break counts
    // as one more.
    const float narrowest = std::max(0.15f * style.size + style.letter_spacing * style.size, 0.05f * style.size);
    const float width = std::min(style.wrap_width, widest_place);
    const auto per_row = static_cast<std::size_t>(std::ceil(width / narrowest)) + 2;
    const std::size_t budget = rows > SIZE_MAX / per_row ? SIZE_MAX : rows * per_row;
    if (text.size() <= budget) return text;  // never more characters than bytes
    std::size_t characters = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A character starts at every byte that does not continue one.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (characters == budget) return text.substr(0, i);
        ++characters;
    }
    return text;
}

namespace {

// Calls `each` with every character of `text` that layout_text reads, in
// order: section by section, so that a broken sequence never reads into the
// next section.
template <class Each>
void for_each_character(std::string_view text, Each&& each) {
    for (std::string_view section : text_sections(text)) {
        const char* p = section.data();
        const char* end = p + section.size();
        while (p < end) {
            unsigned int c = 0;
            p += ImTextCharFromUtf8(&c, p, end);
            each(c, section);
        }
    }
}

ImWchar drawable(char32_t c) { return c <= IM_UNICODE_CODEPOINT_MAX ? static_cast<ImWchar>(c) : ImWchar{0xFFFD}; }

// The paragraphs of a text with a right-to-left character, resolved: one
// per line break, none for those without such a character or when FriBidi
// is missing (those stay in logical order). Their places count every
// character but line breaks and carriage returns.
std::vector<std::optional<BidiParagraph>> resolve_paragraphs(std::string_view text) {
    std::vector<std::optional<BidiParagraph>> paragraphs;
    if (!has_rtl_character(text)) return paragraphs;
    std::vector<char32_t> characters;
    auto end_paragraph = [&] {
        paragraphs.push_back(BidiParagraph::resolve(characters));
        characters.clear();
    };
    for_each_character(text, [&](unsigned int c, std::string_view) {
        if (c == '\n')
            end_paragraph();
        else if (c != '\r')
            characters.push_back(c);
    });
    end_paragraph();
    return paragraphs;
}

}  // namespace

LaidText layout_text(std::string_view whole_text, const TextStyle& style) {
    LaidText out;
    const ImFont* font = font_for(style.family, style.size);
    out.colour = style.colour;
    if (font == nullptr) return out;  // no fonts built: nothing to place
    const std::string_view text = shown_part(whole_text, style);
    out.cut = text.size() < whole_text.size();
    out.font = font;
    out.font_px = imgui_font_size(style.family, style.size);
    const float glyph_scale = out.font_px / font->FontSize;
    const float spacing = style.letter_spacing * style.size;
    const float word_gap = style.size < 16 ? 0.1f * style.size : 0.0f;
    const float row_height = row_height_of(style, out.font_px);
    const std::size_t max_rows = place_rows(style, row_height);
    const float glyph_top = (row_height - out.font_px) / 2;
    auto advance = [&](ImWchar c) { return font->GetCharAdvance(c) * glyph_scale + spacing; };

    // Right-to-left paragraphs are shaped before the words are measured, as
    // joined letters are narrower than lone ones, and put in visual order
    // row by row once the rows are known.
    std::vector<std::optional<BidiParagraph>> paragraphs = resolve_paragraphs(text);

    // Words first: a line break inside a section ends its word.
    std::vector<Word> words;
    {
        Word word;
        const char* section_seen = nullptr;
        std::size_t paragraph = 0;
        std::uint32_t at = 0;  // place in the paragraph
        auto shaped = [&](char32_t c) -> std::optional<char32_t> {
            if (paragraph >= paragraphs.size() || !paragraphs[paragraph]) return c;
            const char32_t drawn = paragraphs[paragraph]->shaped(at);
            if (draws_as_nothing(drawn)) return std::nullopt;
            return drawn;
        };
        for_each_character(text, [&](unsigned int c, std::string_view section) {
            if (section.data() != section_seen) {
                if (section_seen != nullptr && (!word.letters.empty() || word.spaces > 0))
                    words.push_back(std::move(word));
                word = Word{};
                word.paragraph = paragraph;
                section_seen = section.data();
            }
            if (c == '\n') {
                word.newline = true;
                words.push_back(std::move(word));
                ++paragraph;
                at = 0;
                word = Word{};
                word.paragraph = paragraph;
                return;
            }
            if (c == '\r') return;
            if (c == ' ') {
                if (word.spaces == 0) word.spaces_at = at;
                ++word.spaces;
            } else if (const auto drawn = shaped(c)) {
                word.letters.push_back(Letter{drawable(*drawn), at});
            }
            ++at;
        });
        if (!word.letters.empty() || word.spaces > 0) words.push_back(std::move(word));
    }

    float x = 0;
    float visible_end = 0;  // end of the row's last glyph that is not a space
    float widest = 0;
    std::size_t row = 0;
    bool row_empty = true;
    bool first_section = true;
    // The row's glyphs in logical order, with their logical x; placed when
    // the row ends.
    struct RowGlyph {
        ImWchar c = 0;
        float x = 0;
        std::uint32_t at = 0;
    };
    std::vector<RowGlyph> row_glyphs;
    std::size_t row_paragraph = 0;
    auto end_row = [&] {
        BidiParagraph* bidi =
            row_paragraph < paragraphs.size() && paragraphs[row_paragraph] ? &*paragraphs[row_paragraph] : nullptr;
        // The spaces that end a row stay at its end, where they show
        // nothing, as in a left-to-right row.
        std::size_t shown = row_glyphs.size();
        while (shown > 0 && row_glyphs[shown - 1].c == ' ') --shown;
        if (bidi != nullptr && shown > 0) {
            // Each glyph keeps its width (the word gap goes with the space
            // before it) and the row is laid again in visual order.
            const float row_start = row_glyphs.front().x;
            const float shown_end = shown < row_glyphs.size() ? row_glyphs[shown].x : x;
            std::vector<float> widths(shown);
            for (std::size_t i = 0; i < shown; ++i)
                widths[i] = (i + 1 < shown ? row_glyphs[i + 1].x : shown_end) - row_glyphs[i].x;
            const std::uint32_t first = row_glyphs.front().at;
            const std::vector<std::size_t> order = bidi->line_order(first, row_glyphs[shown - 1].at - first + 1);
            std::vector<std::size_t> rank(order.size());
            for (std::size_t v = 0; v < order.size(); ++v) rank[order[v] - first] = v;
            std::vector<std::size_t> visual(shown);
            std::iota(visual.begin(), visual.end(), std::size_t{0});
            std::sort(visual.begin(), visual.end(), [&](std::size_t a, std::size_t b) {
                return rank[row_glyphs[a].at - first] < rank[row_glyphs[b].at - first];
            });
            std::vector<RowGlyph> reordered;
            reordered.reserve(row_glyphs.size());
            float at_x = row_start;
            for (std::size_t i : visual) {
                reordered.push_back(RowGlyph{row_glyphs[i].c, at_x, row_glyphs[i].at});
                at_x += widths[i];
            }
            reordered.insert(reordered.end(), row_glyphs.begin() + static_cast<std::ptrdiff_t>(shown),
                             row_glyphs.end());
            row_glyphs = std::move(reordered);
        }
        for (const RowGlyph& glyph : row_glyphs) {
            // Right of the widest window nothing shows: a row of spaces, or
            // a line that is not wrapped.
            if (glyph.x <= widest_place) {
                out.glyphs.push_back(
                    PlacedGlyph{ImVec2(glyph.x, static_cast<float>(row) * row_height + glyph_top), glyph.c});
            } else {
                out.cut = true;
            }
        }
        row_glyphs.clear();
    };
    // False, with the rest of the text left out, when the place has no
    // room for another row.
    auto new_row = [&] {
        end_row();
        widest = std::max(widest, visible_end);
        if (row + 1 >= max_rows) {
            out.cut = true;
            return false;
        }
        ++row;
        x = 0;
        visible_end = 0;
        row_empty = true;
        return true;
    };
    auto place = [&](ImWchar c, std::uint32_t at) {
        row_glyphs.push_back(RowGlyph{c, x, at});
        x += advance(c);
    };
    auto lay_word = [&](const Word& word) {
        float gap = first_section ? 0.0f : word_gap;
        first_section = false;
        row_paragraph = word.paragraph;
        float word_width = 0;
        for (const Letter& letter : word.letters) word_width += advance(letter.c);
        if (!row_empty && x + gap + word_width - spacing > style.wrap_width) {
            if (!new_row()) return false;
            gap = 0;
        }
        if (!row_empty) x += gap;
        for (const Letter& letter : word.letters) {
            // A word wider than the whole row breaks between its letters.
            if (!row_empty && x + advance(letter.c) - spacing > style.wrap_width && !new_row()) return false;
            place(letter.c, letter.at);
            visible_end = x - spacing;
            row_empty = false;
        }
        for (int i = 0; i < word.spaces; ++i) {
            place(' ', word.spaces_at + static_cast<std::uint32_t>(i));
            row_empty = false;
        }
        if (word.newline) {
            if (!new_row()) return false;
            first_section = true;
        }
        return true;
    };
    for (const Word& word : words) {
        if (!lay_word(word)) break;
    }
    end_row();
    widest = std::max(widest, visible_end);
    out.rows = static_cast<int>(row) + 1;
    out.size = ImVec2(widest, static_cast<float>(out.rows) * row_height);
    return out;
}

std::size_t paint_text(ImDrawList& draw, ImVec2 top_left, const LaidText& text, std::optional<ImU32> colour) {
    if (text.font == nullptr) return 0;
    const ImU32 col = colour.value_or(text.colour);
    std::size_t painted = 0;
    for (const PlacedGlyph& glyph : text.glyphs) {
        if (glyph.c == ' ') continue;
        text.font->RenderChar(&draw, text.font_px, ImVec2(top_left.x + glyph.pos.x, top_left.y + glyph.pos.y), col,
                              glyph.c);
        ++painted;
    }
    return painted;
}

TextLayouts::TextLayouts() = default;
TextLayouts::~TextLayouts() = default;
TextLayouts::TextLayouts(TextLayouts&&) noexcept = default;
TextLayouts& TextLayouts::operator=(TextLayouts&&) noexcept = default;

const LaidText& TextLayouts::get(std::string_view text, const TextStyle& style) {
    const std::string_view shown = shown_part(text, style);
    const ImFont* font = font_for(style.family, style.size);
    const int font_glyphs = font != nullptr ? font->Glyphs.Size : 0;
    const bool whole = shown.size() == text.size();
    for (const auto& entry : entries_) {
        if (entry->whole == whole && entry->font == font && entry->font_glyphs == font_glyphs &&
            same_style(entry->style, style) && entry->text == shown) {
            entry->drawn = true;
            return entry->laid;
        }
    }
    ++layouts_made_;
    auto entry = std::make_unique<Entry>();
    entry->text = std::string(shown);
    entry->whole = whole;
    entry->style = style;
    entry->font = font;
    entry->font_glyphs = font_glyphs;
    entry->laid = layout_text(entry->text, style);
    // Laid out from the shown part, so whether the text was cut is told by
    // its whole length.
    entry->laid.cut = entry->laid.cut || !whole;
    entries_.push_back(std::move(entry));
    return entries_.back()->laid;
}

void TextLayouts::end_frame() {
    std::erase_if(entries_, [](const std::unique_ptr<Entry>& entry) { return !entry->drawn; });
    for (const auto& entry : entries_) entry->drawn = false;
}

}  // namespace velmora
