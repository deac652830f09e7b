// Headless ImGui for the window's frame and widget tests: a real context with
// the window's fonts baked into a real atlas (no GPU needed), and a Viewport
// that records what a frame asked of its window.
#pragma once

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gui/assets.h"
#include "gui/window/controls.h"
#include "gui/window/frame_io.h"
#include "gui/window/views/fonts.h"
#include "gui/window/views/palette.h"
#include "gui/window/views/widgets.h"

namespace velmora::fixtures {

inline std::vector<unsigned char> read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

// The three families baked once per test program: baking every size takes
// about a second, so each test's context shares this atlas.
class SharedFonts {
public:
    static SharedFonts& get() {
        static SharedFonts fonts;  // test program only: built on first use, kept to the end
        return fonts;
    }
    ImFontAtlas* atlas() { return owner_io().Fonts; }
    WindowFonts* fonts() { return fonts_.get(); }

private:
    SharedFonts() {
        ImGuiContext* previous = ImGui::GetCurrentContext();
        owner_ = ImGui::CreateContext();
        ImGui::SetCurrentContext(owner_);
        ImGuiIO& io = ImGui::GetIO();
        // The built-in fonts once they are part of the program; DejaVu Sans
        // (always merged behind them) stands in for each until then.
        dejavu_ = read_bytes("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
        auto pick = [&](const char* name) {
            auto bytes = embedded_asset(name);
            return bytes.empty() ? std::span<const unsigned char>(dejavu_) : bytes;
        };
        auto fonts = build_window_fonts(io,
                                        FontFiles{.outfit = pick("outfit"),
                                                  .instrument = pick("instrument"),
                                                  .instrument_semibold = pick("instrument-semibold"),
                                                  .fallback = dejavu_},
                                        1);
        if (!fonts) throw std::runtime_error(fonts.error().message);
        fonts_ = std::move(*fonts);
        unsigned char* pixels = nullptr;
        int w = 0, h = 0;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
        ImGui::SetCurrentContext(previous);
    }
    ImGuiIO& owner_io() {
        ImGuiContext* previous = ImGui::GetCurrentContext();
        ImGui::SetCurrentContext(owner_);
        ImGuiIO& io = ImGui::GetIO();
        ImGui::SetCurrentContext(previous);
        return io;
    }

    ImGuiContext* owner_ = nullptr;
    std::vector<unsigned char> dejavu_;
    std::unique_ptr<WindowFonts> fonts_;
};

// A fresh ImGui context for one test, on the shared atlas.
class GuiContext {
public:
    explicit GuiContext(ImVec2 display = ImVec2(340, 420)) {
        SharedFonts& shared = SharedFonts::get();
        context_ = ImGui::CreateContext(shared.atlas());
        ImGui::SetCurrentContext(context_);
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.LogFilename = nullptr;
        io.DisplaySize = display;
        io.DeltaTime = 1.0f / 60;
        io.UserData = shared.fonts();  // where font_for finds the families
        io.FontDefault = font_for(Family::Proportional, 13.5f);
        // Shapes without anti-aliasing fringes, so geometry can be read back
        // exactly from the vertices.
        ImGui::GetStyle().AntiAliasedLines = false;
        ImGui::GetStyle().AntiAliasedLinesUseTex = false;
        ImGui::GetStyle().AntiAliasedFill = false;
    }
    GuiContext(const GuiContext&) = delete;
    GuiContext& operator=(const GuiContext&) = delete;
    ~GuiContext() { ImGui::DestroyContext(context_); }

private:
    ImGuiContext* context_ = nullptr;
};

struct RecordingViewport : Viewport {
    int closes = 0;
    std::vector<std::pair<float, float>> inner_sizes;
    int screenshot_requests = 0;
    std::vector<std::chrono::milliseconds> repaints;
    struct Upload {
        int width = 0, height = 0;
        std::vector<std::uint8_t> rgba;
    };
    std::vector<Upload> uploads;

    void close() override { ++closes; }
    void set_inner_size(float width, float height) override { inner_sizes.emplace_back(width, height); }
    void request_screenshot() override { ++screenshot_requests; }
    void request_repaint_after(std::chrono::milliseconds delay) override { repaints.push_back(delay); }
    std::optional<Texture> upload_texture(int width, int height, const std::uint8_t* rgba) override {
        uploads.push_back(Upload{width, height,
                                 std::vector<std::uint8_t>(rgba, rgba + static_cast<std::size_t>(width) * height * 4)});
        return Texture{reinterpret_cast<ImTextureID>(static_cast<std::intptr_t>(uploads.size())), width, height};
    }
};

// Runs one frame with a full-screen window (as the frame's central panel)
// and the widgets' context, with the texts laid out in `texts` kept for the
// next frame; returns that window's draw list, valid until the next frame.
inline const ImDrawList& widget_frame(const Palette& palette, Controls& controls, TextLayouts& texts,
                                      const KeyPresses& keys, const std::function<void(Ui&)>& draw) {
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::Begin("##widgets", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
    begin_controls_frame(controls, keys);
    Ui ui{.draw = *ImGui::GetWindowDrawList(), .palette = palette, .controls = controls, .texts = texts};
    draw(ui);
    end_controls_frame(controls);
    texts.end_frame();
    ImGui::End();
    ImGui::PopStyleVar();
    ImGui::Render();
    return *ImGui::FindWindowByName("##widgets")->DrawList;
}

// One frame whose texts are laid out for it alone.
inline const ImDrawList& widget_frame(const Palette& palette, Controls& controls, const KeyPresses& keys,
                                      const std::function<void(Ui&)>& draw) {
    TextLayouts texts;
    return widget_frame(palette, controls, texts, keys, draw);
}

struct Box {
    float min_x = 1e9f, min_y = 1e9f, max_x = -1e9f, max_y = -1e9f;
    int vertices = 0;
};

// The bounding box of every vertex painted in exactly `colour`.
inline Box vertices_of_colour(const ImDrawList& list, ImU32 colour) {
    Box box;
    for (const ImDrawVert& v : list.VtxBuffer) {
        if (v.col != colour) continue;
        box.min_x = std::min(box.min_x, v.pos.x);
        box.min_y = std::min(box.min_y, v.pos.y);
        box.max_x = std::max(box.max_x, v.pos.x);
        box.max_y = std::max(box.max_y, v.pos.y);
        ++box.vertices;
    }
    return box;
}

inline std::vector<ImVec2> positions_of_colour(const ImDrawList& list, ImU32 colour) {
    std::vector<ImVec2> out;
    for (const ImDrawVert& v : list.VtxBuffer)
        if (v.col == colour) out.push_back(v.pos);
    return out;
}

}  // namespace velmora::fixtures
