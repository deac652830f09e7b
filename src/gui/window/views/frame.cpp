/*
 * Runs one frame of the window over the shared WindowApp state, in a fixed order: a lost flag
 * closes the window at once; then come the palette, screenshot and fake-UI handling, the one-time
 * icon load, and the focus and Escape rules. The view is then copied under its lock and drawn into
 * one borderless ImGui window that fills the display. The accessibility snapshot is published
 * last, so it shows the controls and height this frame produced.
 */
#include "gui/window/views/frame.h"

#include <cmath>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>
#include <imgui_internal.h>

#include "gui/assets.h"
#include "gui/image_codec.h"
#include "gui/window/a11y/a11y_bridge.h"
#include "gui/window/a11y/a11y_tree.h"
#include "gui/window/views/compact_view.h"
#include "gui/window/views/setup_view.h"
#include "gui/window/views/widgets.h"
#include "gui/window/window_settings.h"
#include "status/agent_kinds.h"
#include "util/process_exit.h"
#include "util/std_output.h"
#include "util/utf8.h"

namespace velmora {

namespace {

using namespace std::chrono_literals;

// The screenshot is taken once the window has settled: fonts uploaded,
// textures loaded, the height followed for a few frames.
constexpr std::int32_t screenshot_frame = 12;

// Only called when a screenshot path is set. It counts frames, asks for a screenshot at frame 12,
// and saves it when it arrives. Saved or not, the window then closes. The 100 ms repaint keeps
// frames coming without input, so the count reaches 12.
void run_screenshot_mode(WindowApp& app, const FrameInput& input, Viewport& viewport) {
    ++app.frame_count;
    if (input.screenshot) {
        // A bad extension is reported and the window still closes, so a screenshot run always
        // ends.
        if (screenshot_format(*app.screenshot_path) == ScreenshotFormat::Unknown) {
            write_stderr(
                fmt::format("Screenshot not written: {} does not end in .png, .jpg or .jpeg\n", *app.screenshot_path));
        } else if (auto saved = save_screenshot(*input.screenshot, *app.screenshot_path); !saved) {
            write_stderr(fmt::format("Screenshot not written: {}\n", saved.error().message));
        }
        viewport.close();
    } else if (app.frame_count == screenshot_frame) {
        viewport.request_screenshot();
    }
    viewport.request_repaint_after(100ms);
}

// Puts a screenshot's window into the settings list or a dialog.
void apply_fake_ui(WindowApp& app) {
    const char* value = std::getenv("VELMORA_SYNC_FAKE_UI");
    // run_screenshot_mode has already raised frame_count, so on the first frame it is 1 here; the
    // variable is applied once and never overrides later user input.
    if (value == nullptr || !is_valid_utf8(value) || !app.screenshot_path || app.frame_count != 1) return;
    const std::string_view ui = value;
    // Any other value leaves both settings and dialogs closed.
    app.settings_open = ui == "settings";
    app.dialog.reset();
    if (ui == "confirm") app.dialog = ConfirmDialog::Disconnect;
    // The other dialog too, so that screenshots can show both.
    if (ui == "confirm-remove") app.dialog = ConfirmDialog::Remove;
}

// A panel is a pop-up: it goes away when the user turns to something else,
// but only once it has had focus and has been open long enough that the
// click which opened it cannot be what took focus away.
void apply_panel_focus_rule(WindowApp& app, const FrameInput& input, Viewport& viewport) {
    // When the platform reports no focus state, the rule is skipped.
    if (app.kind != WindowKind::Panel || !input.focused) return;
    if (*input.focused) {
        app.focus_seen = true;
    } else if (app.focus_seen && !app.dialog && std::chrono::steady_clock::now() - app.opened_at > 300ms) {
        viewport.close();
    }
}

void apply_escape(WindowApp& app, const FrameInput& input, Viewport& viewport) {
    // Each press closes the innermost layer only: with a dialog over open settings, the first
    // press closes the dialog and the second closes the settings.
    if (input.keys.escape <= 0) return;
    if (app.dialog)
        app.dialog.reset();
    else if (app.settings_open)
        app.settings_open = false;
    else if (app.kind == WindowKind::Panel)
        viewport.close();
}

void draw_central_panel(WindowApp& app, const FrameInput& input, Viewport& viewport, const Palette& palette,
                        const std::optional<View>& view) {
    const ImGuiIO& io = ImGui::GetIO();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(io.DisplaySize);
    // Three style vars and one colour are pushed here and popped after End; the counts must match.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
    ImGui::PushStyleColor(ImGuiCol_WindowBg,
                          ImGui::ColorConvertU32ToFloat4(window_background(app.kind, palette).u32()));
    constexpr ImGuiWindowFlags flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                       ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoNav |
                                       ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoScrollWithMouse;
    ImGui::Begin("##central", nullptr, flags);
    // begin and end bracket draw_window, so the controls see this frame's keys and register what
    // it draws.
    begin_controls_frame(app.controls, input.keys);
    Ui ui{.draw = *ImGui::GetWindowDrawList(), .palette = palette, .controls = app.controls, .texts = app.texts};
    const ImRect area(ImVec2(0, 0), io.DisplaySize);
    draw_window(ui, app, viewport, area, view);
    end_controls_frame(app.controls);
    app.texts.end_frame();
    ImGui::End();
    ImGui::PopStyleColor();
    ImGui::PopStyleVar(3);
}

}  // namespace

Colour window_background(WindowKind kind, const Palette& palette) {
    return kind == WindowKind::Setup ? palette.setup_background : palette.window_background;
}

Texture load_embedded_texture(Viewport& viewport, std::string_view name, std::span<const unsigned char> bytes,
                              bool whiten_it) {
    // A broken embedded image ends the process with status 1. A failed upload instead gives an
    // empty Texture.
    auto image = decode_image(bytes);
    if (!image) {
        write_stderr(fmt::format("embedded image {}: {}\n", name, image.error().message));
        leave_process(1);
    }
    if (whiten_it) whiten(*image);
    const auto texture = viewport.upload_texture(image->width, image->height, image->rgba.data());
    return texture.value_or(Texture{});
}

WindowIcons load_window_icons(Viewport& viewport) {
    auto load = [&](std::string_view name, bool whiten) {
        return load_embedded_texture(viewport, name, embedded_asset(name), whiten);
    };
    WindowIcons icons;
    // Only agent kinds with an icon get a texture; the tint flag is kept beside it.
    for (const AgentKind& kind : agent_table) {
        if (!kind.icon.empty())
            icons.agents.emplace(std::string(kind.id),
                                 AgentTexture{load(kind.icon, kind.icon_tinted), kind.icon_tinted});
    }
    icons.mark = load("mark", false);
    icons.photo = load("photo", false);
    return icons;
}

bool add_view_glyphs(GlyphSet& glyphs, const View& view) {
    bool added = false;
    // add runs first so every text is added; with added first, the || would skip adding once one
    // text was new.
    auto add = [&](std::string_view text) { added = glyphs.add(text) || added; };
    add(view.detail.value_or(""));
    add(view.computer);
    for (const Agent& agent : view.agents) {
        add(agent.id);
        add(agent.name);
    }
    add(view.approval_url.value_or(""));
    add(view.version);
    add(view.update_version.value_or(""));
    add(view.log_path);
    return added;
}

void apply_height_rule(WindowApp& app, Viewport& viewport, float content_height) {
    // Rounding up and the half-pixel threshold stop sub-pixel changes from resizing the window.
    // Example: 301.2 rounds up to 302, so nothing happens if the last height was already 302.
    const float height = std::ceil(content_height);
    if (std::fabs(height - app.last_height) > 0.5f) {
        app.last_height = height;
        viewport.set_inner_size(app.width, height);
    }
}

void window_update(WindowApp& app, const FrameInput& input, Viewport& viewport) {
    // The window closes before anything is drawn for a lost connection.
    if (app.lost->load()) {
        viewport.close();
        return;
    }
    const bool dark = app.dark->load();
    const Palette palette = palette_for(dark);
    apply_stock_visuals(dark);
    if (app.screenshot_path) run_screenshot_mode(app, input, viewport);
    apply_fake_ui(app);
    // Icons are loaded on the first frame, once a viewport can take textures.
    if (!app.icons) app.icons = load_window_icons(viewport);
    apply_panel_focus_rule(app, input, viewport);
    apply_escape(app, input, viewport);
    std::optional<View> view;
    {
        // The view is copied so drawing does not hold the mutex; drawn_serial records which
        // version was drawn.
        std::lock_guard lock(app.view->mutex);
        view = app.view->view;
        app.drawn_serial = app.view->serial;
    }
    // A requested accessibility action is taken before drawing, so the controls can act on it this
    // frame.
    if (app.a11y) app.controls.requested = app.a11y->exchange().take_action();
    draw_central_panel(app, input, viewport, palette, view);
    // The window's size as this frame left it (the height follows the view).
    if (app.a11y) {
        // Uses last_height as draw_window just set it.
        app.a11y->exchange().publish(a11y::build_snapshot(window_title, app.controls, input.focused.value_or(false),
                                                          input.window_x, input.window_y, app.width, app.last_height,
                                                          input.content_scale));
    }
}

void draw_window(Ui& ui, WindowApp& app, Viewport& viewport, const ImRect& area, const std::optional<View>& view) {
    // With no view yet, the opening state draws and the window's height is left as it is.
    if (!view) {
        draw_opening_state(ui, area);
        return;
    }
    const float content_height = app.kind == WindowKind::Setup ? draw_setup_view(ui, app, viewport, area, *view)
                                                               : draw_compact_view(ui, app, area, *view);
    apply_height_rule(app, viewport, content_height);
}

std::array<float, 4> window_clear_color(const WindowApp& app) {
    // A light window clears to white; a dark one uses the dark palette's background in linear
    // form.
    if (!app.dark->load()) return {1, 1, 1, 1};
    return linear_rgba(window_background(app.kind, dark_palette));
}

}  // namespace velmora
