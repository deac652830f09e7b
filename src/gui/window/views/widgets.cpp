/*
 * Each widget draws straight into the frame's draw list and, when it can be clicked or must be
 * heard, adds a ControlRecord to the frame's Controls. interact joins the toolkit's hover and
 * press test with the keyboard activation kept in Controls. Texts come from ui.texts, so a text
 * unchanged since the last frame is not laid out again. Ids and recorded labels use shown_part, so
 * a long text records only the part that can show.
 */
#include "gui/window/views/widgets.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace velmora {

namespace {

float whole_radius(float radius) { return std::clamp(std::round(radius), 0.0f, 255.0f); }

// Grows the rectangle by `by` on all four sides; a negative `by` shrinks it.
ImRect grown(const ImRect& rect, float by) {
    return ImRect(rect.Min.x - by, rect.Min.y - by, rect.Max.x + by, rect.Max.y + by);
}

// The toolkit's hit testing and the frame's keyboard focus for one control.
Interaction interact(Ui& ui, const ImRect& rect, std::string_view id_text, ControlRecord record) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    // The id hashes the text's bytes in the current window's id scope, so the same text in the
    // same scope always gives the same id.
    const ImGuiID id = window->GetID(id_text.data(), id_text.data() + id_text.size());
    // The rectangle has to be registered as an item before ButtonBehavior can hit-test it.
    ImGui::ItemAdd(rect, id);
    bool hovered = false;
    bool held = false;
    const bool pressed = ImGui::ButtonBehavior(rect, id, &hovered, &held);
    if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    record.id = id;
    record.min = rect.Min;
    record.max = rect.Max;
    // The record returned is the one Controls keeps, and its focused flag is what Controls holds
    // for this id.
    const ControlRecord& added = add_control(ui.controls, std::move(record));
    // Enter or Space on the focused control reaches Controls as `activated`, which is matched
    // here. Id 0 is excluded, so an `activated` of 0 never counts as a click.
    return Interaction{
        .clicked = pressed || (id == ui.controls.activated && id != 0),
        .hovered = hovered,
        .focused = added.focused,
    };
}

void focus_outline(Ui& ui, const ImRect& around, float radius) {
    // The ring is the rectangle grown by 2 points, stroked 2 wide outside, so it covers the band
    // from 2 to 4 points beyond the control.
    const ImRect ring = grown(around, 2);
    stroke_rect(ui.draw, ring.Min, ring.Max, whole_radius(radius), 2, ui.palette.focus_ring.u32(), StrokeSide::Outside);
}

void polyline(ImDrawList& draw, std::initializer_list<ImVec2> points, ImU32 colour, float width) {
    for (const ImVec2& p : points) draw.PathLineTo(p);
    draw.PathStroke(colour, ImDrawFlags_None, width);
}

}  // namespace

void stroke_rect(ImDrawList& draw, ImVec2 min, ImVec2 max, float radius, float width, ImU32 colour, StrokeSide side) {
    // The toolkit centres a stroke on its path: move the path by half the
    // width so the stroke lies wholly on the asked side of the edge.
    const float h = side == StrokeSide::Outside ? width / 2 : -width / 2;
    // With width 2 and Outside, h is 1: the path lies 1 point outside the edge and its stroke
    // covers 0 to 2 points outside. Inside reduces the radius by the same amount, never below 0.
    draw.PathRect(ImVec2(min.x - h, min.y - h), ImVec2(max.x + h, max.y + h), std::max(0.0f, radius + h));
    draw.PathStroke(colour, ImDrawFlags_Closed, width);
}

Interaction interact_button(Ui& ui, const ImRect& rect, std::string_view id, std::string_view label, float radius) {
    const Interaction result =
        interact(ui, rect, id, ControlRecord{.role = ControlRole::Button, .label = std::string(label)});
    // The ring's radius is raised by 2 to match the 2 points the ring is grown by.
    if (result.focused) focus_outline(ui, rect, radius + 2);
    return result;
}

void record_label(Ui& ui, const ImRect& rect, std::string_view id, std::string_view text) {
    if (text.empty()) return;
    const ImGuiID label_id = ImGui::GetCurrentWindow()->GetID(id.data(), id.data() + id.size());
    add_control(
        ui.controls,
        ControlRecord{
            .id = label_id, .role = ControlRole::Label, .label = std::string(text), .min = rect.Min, .max = rect.Max});
}

float paint_at(Ui& ui, float x, float y, std::string_view text, const TextStyle& style) {
    // The layout is fetched even for an empty text, so the returned height is still one row's
    // height.
    const LaidText& laid = ui.texts.get(text, style);
    if (!text.empty()) paint_text(ui.draw, ImVec2(x, y), laid);
    return laid.size.y;
}

float paint_spoken(Ui& ui, std::string_view id, float x, float y, std::string_view text, const TextStyle& style) {
    const LaidText& laid = ui.texts.get(text, style);
    if (!text.empty()) paint_text(ui.draw, ImVec2(x, y), laid);
    // The label's rectangle is the laid-out size at (x, y), and its text is the shown part, the
    // same text that was laid out.
    record_label(ui, ImRect(x, y, x + laid.size.x, y + laid.size.y), id, shown_part(text, style));
    return laid.size.y;
}

LinkResult text_link(Ui& ui, Align align, bool y_is_centre, std::string_view text, ImU32 colour, float x, float y,
                     float size) {
    // A link is one line.
    const TextStyle style{.family = Family::Semibold, .size = size, .colour = colour, .max_height = 0};
    const LaidText& laid = ui.texts.get(text, style);
    // The id and the label are what shows: the same for any text that fits.
    const std::string_view shown = shown_part(text, style);
    float left = x;
    // Centre puts the text's middle on x: with x 100 and a width of 40, left is 80.
    if (align == Align::Centre) left = x - laid.size.x / 2;
    if (align == Align::Right) left = x - laid.size.x;
    const float top = y_is_centre ? y - laid.size.y / 2 : y;
    const ImRect rect(left, top, left + laid.size.x, top + laid.size.y);
    // The hit area reaches 3 points beyond the text. The shown text serves as both id and label,
    // so every text that fits gives its own id.
    const Interaction response = interact_button(ui, grown(rect, 3), shown, shown, 4);
    paint_text(ui.draw, rect.Min, laid, response.hovered ? ui.palette.accent.u32() : colour);
    return LinkResult{.clicked = response.clicked, .rect = rect};
}

bool primary_button(Ui& ui, const ImRect& rect, std::string_view label, bool enabled, float radius) {
    // The label doubles as the id, so the button's id depends only on its label within the scope.
    const Interaction response = interact(
        ui, rect, label, ControlRecord{.role = ControlRole::Button, .label = std::string(label), .enabled = enabled});
    const Palette& p = ui.palette;
    ImU32 fill = 0;
    if (enabled)
        fill = response.hovered ? p.button_hover.u32() : p.button.u32();
    else
        fill = p.dark ? p.card.u32() : p.line.u32();
    ui.draw.AddRectFilled(rect.Min, rect.Max, fill, radius);
    if (response.focused) focus_outline(ui, rect, radius + 2);
    const LaidText& laid = ui.texts.get(
        label,
        TextStyle{.family = Family::Semibold, .size = 13.5f, .colour = enabled ? IM_COL32_WHITE : p.text_muted.u32()});
    const ImVec2 centre = rect.GetCenter();
    paint_text(ui.draw, ImVec2(centre.x - laid.size.x / 2, centre.y - laid.size.y / 2), laid);
    return enabled && response.clicked;
}

void paint_image_tinted(Ui& ui, const Texture& texture, const ImRect& rect, ImU32 tint, float radius) {
    ui.draw.AddImageRounded(texture.id, rect.Min, rect.Max, ImVec2(0, 0), ImVec2(1, 1), tint, whole_radius(radius));
}

std::string_view badge_letter(std::string_view name) {
    if (name.empty()) return "?";
    unsigned int c = 0;
    // ImTextCharFromUtf8 returns the number of bytes it decoded. Taking at least 1 keeps the badge
    // from being empty, and "Élan" gives the two bytes of "É".
    const int bytes = ImTextCharFromUtf8(&c, name.data(), name.data() + name.size());
    return name.substr(0, static_cast<std::size_t>(std::max(bytes, 1)));
}

void draw_agent_icon(Ui& ui, const std::map<std::string, AgentTexture, std::less<>>& agents, std::string_view id,
                     std::string_view name, const ImRect& rect, bool on_light_card) {
    const Palette& p = ui.palette;
    // An agent with a loaded texture shows that texture. A tinted texture is painted in a fixed
    // dark colour on a light card and in the palette's text colour elsewhere.
    if (const auto found = agents.find(id); found != agents.end()) {
        ImU32 tint = IM_COL32_WHITE;
        if (found->second.tinted) tint = on_light_card ? IM_COL32(0x17, 0x14, 0x1c, 255) : p.text.u32();
        paint_image_tinted(ui, found->second.texture, rect, tint, 0);
        return;
    }
    const ImVec2 centre = rect.GetCenter();
    const float width = rect.GetWidth();
    ui.draw.AddCircleFilled(centre, width / 2, p.info_card.u32());
    const LaidText& letter = ui.texts.get(
        badge_letter(name), TextStyle{.family = Family::Semibold, .size = 0.6f * width, .colour = p.accent.u32()});
    paint_text(ui.draw, ImVec2(centre.x - letter.size.x / 2, centre.y - letter.size.y / 2), letter);
}

Agent shown_agent(const Agent& agent, const TextStyle& style) {
    return Agent{std::string(shown_part(agent.id, style)), std::string(shown_part(agent.name, style)), agent.working};
}

bool start_at_login_row(Ui& ui, bool on, float x, float y) {
    const Palette& p = ui.palette;
    const float cx = x + 8;
    const float cy = y + 8;
    const LaidText& label = ui.texts.get(
        start_at_login_label, TextStyle{.family = Family::Proportional, .size = 13, .colour = p.text_secondary.u32()});
    // The clickable area is the 16-point box and its label, plus 3 points on each side.
    const ImRect area(x - 3, y - 3, x + 24 + label.size.x + 3, y + 19);
    const Interaction response = interact(
        ui, area, start_at_login_label,
        ControlRecord{.role = ControlRole::CheckBox, .label = std::string(start_at_login_label), .checked = on});
    if (response.focused) {
        stroke_rect(ui.draw, ImVec2(x - 2, y - 2), ImVec2(x + 18, y + 18), 6, 2, p.focus_ring.u32(),
                    StrokeSide::Outside);
    }
    if (on) {
        ui.draw.AddRectFilled(ImVec2(x, y), ImVec2(x + 16, y + 16), p.button.u32(), 4);
        polyline(ui.draw, {ImVec2(cx - 4, cy + 0.3f), ImVec2(cx - 1.2f, cy + 3.1f), ImVec2(cx + 4.2f, cy - 2.6f)},
                 IM_COL32_WHITE, 2);
    } else {
        stroke_rect(ui.draw, ImVec2(x, y), ImVec2(x + 16, y + 16), 4, 1.5f, p.text_muted.u32(), StrokeSide::Inside);
    }
    paint_text(ui.draw, ImVec2(x + 24, cy - label.size.y / 2), label);
    return response.clicked;
}

TextStyle step_text_style(const Palette& palette, float width) {
    // The 30 points taken off the width are the indent where setup_step_row starts the text.
    return TextStyle{.family = Family::Semibold, .size = 13, .colour = palette.text.u32(), .wrap_width = width - 30};
}

float setup_step_row(Ui& ui, float x, float y, StepState state, std::string_view text, float width) {
    const Palette& p = ui.palette;
    // The status circle has a radius of 10 and is centred 10 points right of x and 19 points below
    // y. The text is centred on the same line.
    const ImVec2 c(x + 10, y + 19);
    switch (state) {
        case StepState::Done:
            ui.draw.AddCircleFilled(c, 10, p.success.u32());
            polyline(ui.draw,
                     {ImVec2(c.x - 4.6f, c.y + 0.4f), ImVec2(c.x - 1.4f, c.y + 3.6f), ImVec2(c.x + 4.6f, c.y - 2.6f)},
                     p.dark ? p.setup_background.u32() : IM_COL32_WHITE, 2.2f);
            break;
        case StepState::Pending:
            ui.draw.AddCircleFilled(c, 10, p.info_card.u32());
            ui.draw.AddCircleFilled(c, 4, p.accent.u32());
            break;
        case StepState::Attention:
            ui.draw.AddCircleFilled(c, 10, p.attention_card.u32());
            ui.draw.AddCircleFilled(c, 4, attention_colour(p).u32());
            break;
    }
    const TextStyle style = step_text_style(p, width);
    const LaidText& laid = ui.texts.get(text, style);
    paint_text(ui.draw, ImVec2(x + 30, c.y - laid.size.y / 2), laid);
    const std::string_view shown = shown_part(text, style);
    record_label(ui, ImRect(x + 30, c.y - laid.size.y / 2, x + 30 + laid.size.x, c.y + laid.size.y / 2),
                 "step:" + std::string(shown), shown);
    // A row is at least 20 points of text tall: text 17 points high gives y + 38.
    return y + 18 + std::max(laid.size.y, 20.0f);
}

}  // namespace velmora
