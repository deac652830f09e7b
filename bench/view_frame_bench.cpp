// Time to draw one frame of each window view on a headless ImGui context with
// the window's real fonts: NewFrame, the central panel with the view, and
// Render (the draw lists, not the GPU). Prints the median and 99th percentile
// per view.
//
//   view_frame_bench [frames]      (default 5000 per view)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <imgui.h>
#include <imgui_internal.h>

#include "gui/assets.h"
#include "gui/window/views/compact_view.h"
#include "gui/window/views/fonts.h"
#include "gui/window/views/setup_view.h"
#include "gui/window/views/widgets.h"
#include "util/file_io.h"

using namespace velmora;

namespace {

// One timed view: the window kind sets the display size and drawer, and settings and dialog preset
// the WindowApp.
struct Case {
    std::string name;
    WindowKind kind;
    View view;
    bool settings = false;
    std::optional<ConfirmDialog> dialog;
};

// A view filled like a connected agent's, with four agents of which two are working, reused by
// most cases.
View make_view(Phase phase) {
    View view;
    view.phase = phase;
    view.computer = "studio-workstation";
    view.version = "1.0.5";
    view.installed = true;
    view.can_start_at_login = true;
    view.start_at_login = true;
    view.can_uninstall = true;
    view.log_path = "/home/user/.velmora/logs/sync.log";
    view.agents = {Agent{"claude", "Claude Code", true}, Agent{"codex", "Codex", false},
                   Agent{"cursor", "Cursor", true}, Agent{"grok", "Grok", false}};
    return view;
}

// The frame's requests go nowhere: only the drawing is timed.
struct NullViewport : Viewport {
    // Every request the drawers make is dropped, so no window or GPU work enters the timing.
    void close() override {}
    void set_inner_size(float, float) override {}
    void request_screenshot() override {}
    void request_repaint_after(std::chrono::milliseconds) override {}
    // With no texture ever made, drawing that needs an uploaded image gets none.
    std::optional<Texture> upload_texture(int, int, const std::uint8_t*) override { return std::nullopt; }
};

double percentile(std::vector<double> samples, double p) {
    std::sort(samples.begin(), samples.end());
    // The index is truncated from p times (n-1). With 5000 samples, p=0.99 gives 4949 and p=0.5
    // gives 2499.
    const auto index = static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1));
    return samples[index];
}

}  // namespace

int main(int argc, char** argv) {
    // With no argument 5000 frames are timed per case, plus the 50 warm-up frames below.
    const int frames = argc > 1 ? std::atoi(argv[1]) : 5000;
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DeltaTime = 1.0f / 60;
    // If DejaVu Sans is missing, the fallback is an empty span.
    auto fallback = read_file("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
    auto fonts = build_window_fonts(
        io,
        FontFiles{.outfit = embedded_asset("outfit"),
                  .instrument = embedded_asset("instrument"),
                  .instrument_semibold = embedded_asset("instrument-semibold"),
                  .fallback = fallback ? std::span<const unsigned char>(
                                             reinterpret_cast<const unsigned char*>(fallback->data()), fallback->size())
                                       : std::span<const unsigned char>()},
        1);
    if (!fonts) {
        std::fprintf(stderr, "fonts: %s\n", fonts.error().message.c_str());
        return 1;
    }
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    // The atlas pixels are built here, before any frame is timed, so no bake falls into a sample.
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);

    WindowIcons icons;
    // Render only records these ids in draw lists, and no GPU reads them. The sizes are what the
    // drawers lay images out with.
    icons.mark = Texture{reinterpret_cast<ImTextureID>(1), 128, 128};
    icons.photo = Texture{reinterpret_cast<ImTextureID>(2), 562, 1000};
    icons.agents.emplace("claude", AgentTexture{Texture{reinterpret_cast<ImTextureID>(3), 40, 40}, false});
    icons.agents.emplace("codex", AgentTexture{Texture{reinterpret_cast<ImTextureID>(4), 40, 40}, true});
    icons.agents.emplace("cursor", AgentTexture{Texture{reinterpret_cast<ImTextureID>(5), 36, 40}, true});
    icons.agents.emplace("grok", AgentTexture{Texture{reinterpret_cast<ImTextureID>(6), 40, 39}, true});

    // The setting-up case: not installed, no agents and 40 percent progress.
    View setting_up = make_view(Phase::SettingUp);
    setting_up.installed = false;
    setting_up.agents.clear();
    setting_up.percent = 40;
    setting_up.detail = "Downloading what Velmora Sync needs";
    const std::vector<Case> cases = {
        {"opening state", WindowKind::Setup, View{}, false, std::nullopt},
        {"setup: setting up", WindowKind::Setup, setting_up, false, std::nullopt},
        {"setup: connected, 4 agents", WindowKind::Setup, make_view(Phase::Connected), false, std::nullopt},
        {"compact: connected, 4 agents", WindowKind::Home, make_view(Phase::Connected), false, std::nullopt},
        {"compact: settings list", WindowKind::Home, make_view(Phase::Connected), true, std::nullopt},
        {"compact: confirm dialog", WindowKind::Home, make_view(Phase::Connected), false, ConfirmDialog::Disconnect},
    };
    std::printf("%-32s %12s %12s\n", "view", "median us", "p99 us");
    for (const Case& c : cases) {
        // Each case starts with a fresh WindowApp, so the controls and text state of one case
        // never carry into the next.
        WindowApp app;
        app.kind = c.kind;
        app.icons = icons;
        app.settings_open = c.settings;
        app.dialog = c.dialog;
        // Setup views are drawn at 640x316 and Home views at 340x420.
        io.DisplaySize = c.kind == WindowKind::Setup ? ImVec2(640, 316) : ImVec2(340, 420);
        NullViewport viewport;
        // The case is picked by its name: only "opening state" goes to draw_opening_state,
        // whatever its view.
        const bool opening = c.name == "opening state";
        std::vector<double> samples;
        samples.reserve(static_cast<std::size_t>(frames));
        // The first 50 frames are drawn but not recorded, so samples ends with exactly `frames`
        // entries, as reserved.
        for (int i = 0; i < frames + 50; ++i) {
            const auto start = std::chrono::steady_clock::now();
            ImGui::NewFrame();
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(io.DisplaySize);
            ImGui::Begin("##central", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
            // Each frame brackets the drawing with the controls' begin and end and the texts'
            // end_frame, as a real window frame would.
            begin_controls_frame(app.controls, {});
            Ui ui{.draw = *ImGui::GetWindowDrawList(),
                  .palette = light_palette,
                  .controls = app.controls,
                  .texts = app.texts};
            const ImRect area(ImVec2(0, 0), io.DisplaySize);
            if (opening)
                draw_opening_state(ui, area);
            else if (c.kind == WindowKind::Setup)
                draw_setup_view(ui, app, viewport, area, c.view);
            else
                draw_compact_view(ui, app, area, c.view);
            end_controls_frame(app.controls);
            app.texts.end_frame();
            ImGui::End();
            // Render builds the draw lists. The timed span ends there, since no backend draws
            // them.
            ImGui::Render();
            const auto end = std::chrono::steady_clock::now();
            if (i >= 50) samples.push_back(std::chrono::duration<double, std::micro>(end - start).count());
        }
        std::printf("%-32s %12.1f %12.1f\n", c.name.c_str(), percentile(samples, 0.5), percentile(samples, 0.99));
    }
    ImGui::DestroyContext();
    return 0;
}
