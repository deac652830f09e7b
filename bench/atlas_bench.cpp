// The window's font atlas: time to bake it and what it holds, for a window
// whose texts are Latin only and for one showing a CJK computer and agent
// name. Builds on a headless ImGui context, as the window does before its
// first frame (the upload to the GPU is not in it).
//
//   atlas_bench [runs]      (default 20; medians reported)
//
// Compiles against builds whose atlas has no glyph set (the reference build
// of a comparison): then only the Latin case is measured.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <imgui.h>

#include "gui/assets.h"
#include "gui/window/views/fonts.h"
#include "util/file_io.h"
#if __has_include("gui/window/views/font_fallback.h")
#include "gui/window/views/font_fallback.h"
#define VELMORA_ATLAS_GLYPH_SET 1
#endif

using namespace velmora;

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

struct Figures {
    int width = 0;
    int height = 0;
    std::size_t glyphs = 0;
    std::size_t lookup_bytes = 0;  // the fonts' glyph tables and indexes
};

Figures measure(ImFontAtlas& atlas) {
    Figures f{.width = atlas.TexWidth, .height = atlas.TexHeight};
    for (const ImFont* font : atlas.Fonts) {
        f.glyphs += static_cast<std::size_t>(font->Glyphs.Size);
        f.lookup_bytes += static_cast<std::size_t>(font->Glyphs.Size) * sizeof(ImFontGlyph) +
                          static_cast<std::size_t>(font->IndexLookup.Size) * sizeof(ImWchar) +
                          static_cast<std::size_t>(font->IndexAdvanceX.Size) * sizeof(float);
    }
    return f;
}

void report(const char* name, double ms, const Figures& f) {
    std::printf("%-34s %9.1f ms  %5d x %-5d  RGBA %6.1f MiB  %6zu glyphs  tables %5.2f MiB\n", name, ms, f.width,
                f.height, f.width * double(f.height) * 4 / (1 << 20), f.glyphs, f.lookup_bytes / double(1 << 20));
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    auto dejavu_text = read_file("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
    std::vector<unsigned char> dejavu;
    if (dejavu_text) dejavu.assign(dejavu_text->begin(), dejavu_text->end());
    FontFiles files{.outfit = embedded_asset("outfit"),
                    .instrument = embedded_asset("instrument"),
                    .instrument_semibold = embedded_asset("instrument-semibold"),
                    .fallback = dejavu};
#ifdef VELMORA_ATLAS_GLYPH_SET
    files.find_fonts = [](std::span<const char32_t> characters) {
        auto found = find_fonts_with(characters);
        return found ? *found : std::vector<FontFace>{};
    };
#endif

    std::vector<double> latin_ms, cjk_ms, search_ms;
    Figures latin, cjk;
    for (int run = 0; run < runs; ++run) {
        ImGuiContext* context = ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        auto start = Clock::now();
        auto fonts = build_window_fonts(io, files, 1);
        latin_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (!fonts) {
            std::fprintf(stderr, "fonts: %s\n", fonts.error().message.c_str());
            return 1;
        }
        latin = measure(*io.Fonts);
#ifdef VELMORA_ATLAS_GLYPH_SET
        // What a View with a CJK computer name and agent name adds: the
        // search through fontconfig, reading the font found, the new bake.
        GlyphSet glyphs = (*fonts)->glyphs();
        glyphs.add("\u5de5\u4f5c\u7ad9-\u8bbe\u8ba1");
        glyphs.add("\u52a9\u624b");
        const char32_t cjk_characters[] = {0x5DE5, 0x4F5C, 0x7AD9, 0x8BBE, 0x8BA1, 0x52A9, 0x624B};
        start = Clock::now();
        (void)find_fonts_with(cjk_characters);
        search_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        start = Clock::now();
        auto rebuilt = (*fonts)->rebuild(glyphs);
        cjk_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (!rebuilt) {
            std::fprintf(stderr, "fonts: %s\n", rebuilt.error().message.c_str());
            return 1;
        }
        cjk = measure(*io.Fonts);
        if (run == 0)
            for (const std::string& file : (*fonts)->found_fonts()) std::printf("system font: %s\n", file.c_str());
#endif
        fonts->reset();
        ImGui::DestroyContext(context);
    }
    report("Latin-only texts: bake", median(latin_ms), latin);
    if (!cjk_ms.empty()) {
        report("then a CJK name: bake again", median(cjk_ms), cjk);
        std::printf("%-34s %9.1f ms\n", "  of which the fontconfig search", median(search_ms));
    }
    return 0;
}
