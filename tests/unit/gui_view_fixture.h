// The views drawn on a real ImGui context (gui_frame_fixture.h), with stand-in
// textures, and ways to find shapes of one colour in what they painted.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "gui/window/views/compact_view.h"
#include "gui/window/views/setup_view.h"
#include "gui_frame_fixture.h"

namespace velmora::fixtures {

inline ImTextureID fake_texture(std::intptr_t n) { return reinterpret_cast<ImTextureID>(n); }

// The ids of the stand-in textures.
inline constexpr std::intptr_t mark_id = 101, photo_id = 102, codex_id = 103;

// A window of `kind` whose textures are stand-ins with the built-in images'
// sizes: codex is a whitened (tinted) icon; no other agent has a texture, so
// the others get letter badges.
inline WindowApp view_app(WindowKind kind) {
    WindowApp app;
    app.kind = kind;
    app.width = kind == WindowKind::Setup ? 640 : 340;
    app.last_height = kind == WindowKind::Setup ? 316 : 420;
    WindowIcons icons;
    icons.mark = Texture{fake_texture(mark_id), 128, 128};
    icons.photo = Texture{fake_texture(photo_id), 562, 1000};
    icons.agents.emplace("codex", AgentTexture{Texture{fake_texture(codex_id), 40, 40}, true});
    app.icons = std::move(icons);
    app.opened_at = std::chrono::steady_clock::now();
    return app;
}

inline View base_view(Phase phase) {
    View view;
    view.phase = phase;
    view.computer = "desk";
    view.version = "1.0.5";
    view.log_path = "/home/u/.velmora/logs/sync.log";
    return view;
}

inline Agent agent(std::string id, std::string name, bool working = false) {
    return Agent{std::move(id), std::move(name), working};
}

struct Drawn {
    const ImDrawList* list = nullptr;
    float height = 0;  // what the view returned
};

// One frame of the window's view for `app` (its kind picks the view).
inline Drawn draw_view(WindowApp& app, Viewport& viewport, const View& view, const Palette& palette,
                       const KeyPresses& keys = {}) {
    float height = 0;
    const ImDrawList& list = widget_frame(palette, app.controls, app.texts, keys, [&](Ui& ui) {
        const ImRect area(ImVec2(0, 0), ImGui::GetIO().DisplaySize);
        height = app.kind == WindowKind::Setup ? draw_setup_view(ui, app, viewport, area, view)
                                               : draw_compact_view(ui, app, area, view);
    });
    return Drawn{&list, height};
}

// Whether `p` lies in the rectangle (edges included, with a little slack).
inline bool inside(ImVec2 p, float min_x, float min_y, float max_x, float max_y) {
    constexpr float e = 1e-3f;
    return p.x >= min_x - e && p.x <= max_x + e && p.y >= min_y - e && p.y <= max_y + e;
}

// The vertices of `colour` inside a rectangle, as separate shapes: a new
// shape begins where the sorted coordinate (y, or x when `by_x`) jumps by more
// than `gap`.
inline std::vector<Box> shapes_of_colour(const ImDrawList& list, ImU32 colour, ImRect within, bool by_x = false,
                                         float gap = 3) {
    std::vector<ImVec2> points;
    for (const ImDrawVert& v : list.VtxBuffer) {
        if (v.col == colour && inside(v.pos, within.Min.x, within.Min.y, within.Max.x, within.Max.y)) {
            points.push_back(v.pos);
        }
    }
    auto key = [&](ImVec2 p) { return by_x ? p.x : p.y; };
    std::sort(points.begin(), points.end(), [&](ImVec2 a, ImVec2 b) { return key(a) < key(b); });
    std::vector<Box> shapes;
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (i == 0 || key(points[i]) - key(points[i - 1]) > gap) shapes.emplace_back();
        Box& box = shapes.back();
        box.min_x = std::min(box.min_x, points[i].x);
        box.min_y = std::min(box.min_y, points[i].y);
        box.max_x = std::max(box.max_x, points[i].x);
        box.max_y = std::max(box.max_y, points[i].y);
        ++box.vertices;
    }
    return shapes;
}

inline ImRect everywhere() { return ImRect(-1e6f, -1e6f, 1e6f, 1e6f); }

// The vertices painted with `texture`.
inline std::vector<ImDrawVert> vertices_of_texture(const ImDrawList& list, ImTextureID texture) {
    std::vector<ImDrawVert> out;
    for (const ImDrawCmd& cmd : list.CmdBuffer) {
        if (cmd.TextureId != texture) continue;
        for (unsigned i = 0; i < cmd.ElemCount; ++i) {
            out.push_back(
                list.VtxBuffer[static_cast<int>(list.IdxBuffer[static_cast<int>(cmd.IdxOffset + i)] + cmd.VtxOffset)]);
        }
    }
    return out;
}

inline std::vector<std::string> control_labels(const WindowApp& app) {
    std::vector<std::string> labels;
    for (const ControlRecord& r : app.controls.records) labels.push_back(r.label);
    return labels;
}

// Clicks the control of the last frame labelled `label` (the `nth` of that
// label) with the keyboard, as a user would after tabbing to it: one frame
// with Enter on it. False when there is no such control.
inline bool press(WindowApp& app, Viewport& viewport, const View& view, const std::string& label, int nth = 0) {
    for (const ControlRecord& r : app.controls.records) {
        if (r.label != label || nth-- > 0) continue;
        app.controls.focused = r.id;
        draw_view(app, viewport, view, light_palette, KeyPresses{.enter = 1});
        return true;
    }
    return false;
}

}  // namespace velmora::fixtures
