// The per-frame driver of a window: closes a lost window, picks the palette,
// runs the screenshot mode, loads textures, applies focus and Escape, and
// draws the view.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string_view>

#include "gui/window/frame_io.h"
#include "gui/window/views/fonts.h"
#include "gui/window/views/palette.h"
#include "gui/window/views/widgets.h"
#include "gui/window/window_app.h"

namespace velmora {

void window_update(WindowApp& app, const FrameInput& input, Viewport& viewport);
// Linear RGBA that fills the window before painting.
std::array<float, 4> window_clear_color(const WindowApp& app);

// The background of the window's kind in this palette.
Colour window_background(WindowKind kind, const Palette& palette);

// The central panel's content: the opening state until the first View, then
// the setup view or the compact view; the window's height follows the view.
void draw_window(Ui& ui, WindowApp& app, Viewport& viewport, const ImRect& area, const std::optional<View>& view);

// After a view has drawn: the window's inner height follows the content,
// rounded up, when it moved by more than half a point.
void apply_height_rule(WindowApp& app, Viewport& viewport, float content_height);

// Adds the characters of every text of `view` to `glyphs`; whether any was
// new, which calls for the atlas to be baked again before the View is drawn.
bool add_view_glyphs(GlyphSet& glyphs, const View& view);

// Decodes an image built into the program and uploads it. An image that does
// not decode is a broken build: the process ends with "embedded image"
// and the reason. A texture the renderer refused comes back empty (no id).
Texture load_embedded_texture(Viewport& viewport, std::string_view name, std::span<const unsigned char> bytes,
                              bool whiten);

// Decodes and uploads the six embedded images; ends the process when one of
// them does not decode.
WindowIcons load_window_icons(Viewport& viewport);

}  // namespace velmora
