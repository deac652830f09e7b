#include "gui/tray/tray_menu.h"

#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "gui/sd_bus_api.h"

namespace velmora {

using libsystemd::api;
using libsystemd::guarded_method;
using libsystemd::guarded_property;

namespace {

constexpr const char* menu_interface = "com.canonical.dbusmenu";
constexpr const char* invalid_args = "org.freedesktop.DBus.Error.InvalidArgs";
// The most ids, property names or events one call may carry. The menu has
// seven ids and five property names; a host asks for a handful at a time. A
// call past this is refused before any work, so that no peer can make one
// answer too large for the bus (which then drops the connection) or keep the
// service busy for long.
constexpr std::size_t most_per_call = 64;
constexpr int too_many = -E2BIG;

TrayModelCell& cell_of(void* userdata) { return *static_cast<TrayModelCell*>(userdata); }

// The two array readers: too_many once the array holds more than
// most_per_call elements (the rest is left unread).
int read_string_array(sd_bus_message* m, std::vector<std::string>& out) {
    int r = api().sd_bus_message_enter_container(m, 'a', "s");
    if (r < 0) return r;
    for (;;) {
        const char* s = nullptr;
        r = api().sd_bus_message_read_basic(m, 's', &s);
        if (r < 0) return r;
        if (r == 0) break;
        if (out.size() == most_per_call) return too_many;
        out.emplace_back(s);
    }
    return api().sd_bus_message_exit_container(m);
}

int read_int_array(sd_bus_message* m, std::vector<std::int32_t>& out) {
    int r = api().sd_bus_message_enter_container(m, 'a', "i");
    if (r < 0) return r;
    for (;;) {
        std::int32_t id = 0;
        r = api().sd_bus_message_read_basic(m, 'i', &id);
        if (r < 0) return r;
        if (r == 0) break;
        if (out.size() == most_per_call) return too_many;
        out.push_back(id);
    }
    return api().sd_bus_message_exit_container(m);
}

int append_int_array(sd_bus_message* m, const std::vector<std::int32_t>& values) {
    return api().sd_bus_message_append_array(m, 'i', values.data(), values.size() * sizeof(std::int32_t));
}

// A menu item's properties as dbusmenu names them; `item` null is the root.
struct MenuProperty {
    const char* name;
    bool is_text;
    std::string text;
    bool flag = false;
};

std::vector<MenuProperty> menu_properties(const TrayMenuItem* item) {
    if (!item) return {{"children-display", true, "submenu"}};
    if (item->separator) return {{"type", true, "separator"}, {"visible", false, "", true}};
    return {{"label", true, item->label}, {"enabled", false, "", item->enabled}, {"visible", false, "", true}};
}

bool wanted(const std::vector<std::string>& names, const char* name) {
    if (names.empty()) return true;
    for (const auto& n : names)
        if (n == name) return true;
    return false;
}

int append_property_value(sd_bus_message* m, const MenuProperty& p) {
    return p.is_text ? api().sd_bus_message_append(m, "v", "s", p.text.c_str())
                     : api().sd_bus_message_append(m, "v", "b", int(p.flag));
}

int append_property_map(sd_bus_message* m, const TrayMenuItem* item, const std::vector<std::string>& names) {
    int r = api().sd_bus_message_open_container(m, 'a', "{sv}");
    for (const auto& p : menu_properties(item)) {
        if (r < 0 || !wanted(names, p.name)) continue;
        r = api().sd_bus_message_open_container(m, 'e', "sv");
        if (r >= 0) r = api().sd_bus_message_append(m, "s", p.name);
        if (r >= 0) r = append_property_value(m, p);
        if (r >= 0) r = api().sd_bus_message_close_container(m);
    }
    if (r >= 0) r = api().sd_bus_message_close_container(m);
    return r;
}

// One (ia{sv}av) node: the root with its items as far as `depth` allows
// (any negative depth: all), or one item.
int append_layout(sd_bus_message* m, const std::vector<TrayMenuItem>& items, const TrayMenuItem* item, int depth,
                  const std::vector<std::string>& names) {
    int r = api().sd_bus_message_open_container(m, 'r', "ia{sv}av");
    if (r >= 0) r = api().sd_bus_message_append(m, "i", item ? item->id : 0);
    if (r >= 0) r = append_property_map(m, item, names);
    if (r >= 0) r = api().sd_bus_message_open_container(m, 'a', "v");
    if (!item && depth != 0) {
        // A negative depth stays as it is: a peer may send INT_MIN.
        const int below = depth > 0 ? depth - 1 : depth;
        for (const auto& child : items) {
            if (r >= 0) r = api().sd_bus_message_open_container(m, 'v', "(ia{sv}av)");
            if (r >= 0) r = append_layout(m, items, &child, below, names);
            if (r >= 0) r = api().sd_bus_message_close_container(m);
        }
    }
    if (r >= 0) r = api().sd_bus_message_close_container(m);
    if (r >= 0) r = api().sd_bus_message_close_container(m);
    return r;
}

const TrayMenuItem* find_item(const std::vector<TrayMenuItem>& items, std::int32_t id) {
    for (const auto& item : items)
        if (item.id == id) return &item;
    return nullptr;
}

bool known_id(TrayModelCell& cell, std::int32_t id) {
    std::lock_guard guard(cell.lock);
    return id == 0 || find_item(cell.model->menu(), id);
}

// Carries out `event` on item `id` (the menu's root and unknown ids do nothing).
void menu_event(TrayModelCell& cell, std::int32_t id, std::string_view event) {
    std::lock_guard guard(cell.lock);
    const auto items = cell.model->menu();
    const TrayMenuItem* item = find_item(items, id);
    // "hovered", "opened", "closed" and whatever else a host sends: nothing to do.
    if (item && event == "clicked") cell.model->run(item->action);
}

int unknown_id(sd_bus_error* error, std::int32_t id) {
    return api().sd_bus_error_set(error, invalid_args, fmt::format("no menu item {}", id).c_str());
}

// A read's result, with too_many as the error reply that says so.
int refuse_too_many(int r, sd_bus_error* error) {
    if (r != too_many) return r;
    return api().sd_bus_error_set(error, invalid_args,
                                  fmt::format("more than {} ids, names or events in one call", most_per_call).c_str());
}

// ---- properties ----

int get_version(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return api().sd_bus_message_append(reply, "u", std::uint32_t(3));
}
int get_text_direction(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return api().sd_bus_message_append(reply, "s", "ltr");
}
int get_menu_status(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return api().sd_bus_message_append(reply, "s", "normal");
}
int get_icon_theme_path(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return api().sd_bus_message_append(reply, "as", 0);
}

// ---- methods ----

int get_layout(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    std::int32_t parent = 0, depth = -1;
    std::vector<std::string> names;
    int r = api().sd_bus_message_read(m, "ii", &parent, &depth);
    if (r >= 0) r = read_string_array(m, names);
    if (r < 0) return refuse_too_many(r, error);
    TrayModelCell& cell = cell_of(userdata);
    std::lock_guard guard(cell.lock);
    const auto items = cell.model->menu();
    const TrayMenuItem* item = find_item(items, parent);
    if (parent != 0 && !item) return unknown_id(error, parent);
    return bus::reply(m, [&](sd_bus_message* reply) {
        int written = api().sd_bus_message_append(reply, "u", cell.revision);
        if (written >= 0) written = append_layout(reply, items, item, depth, names);
        return written;
    });
}

int get_group_properties(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    std::vector<std::int32_t> ids;
    std::vector<std::string> names;
    int r = read_int_array(m, ids);
    if (r >= 0) r = read_string_array(m, names);
    if (r < 0) return refuse_too_many(r, error);
    TrayModelCell& cell = cell_of(userdata);
    std::lock_guard guard(cell.lock);
    const auto items = cell.model->menu();
    if (ids.empty()) {  // no ids: every item
        ids.push_back(0);
        for (const auto& item : items) ids.push_back(item.id);
    }
    return bus::reply(m, [&](sd_bus_message* reply) {
        int written = api().sd_bus_message_open_container(reply, 'a', "(ia{sv})");
        for (const std::int32_t id : ids) {
            const TrayMenuItem* item = find_item(items, id);
            if (id != 0 && !item) continue;  // unknown ids are left out
            if (written >= 0) written = api().sd_bus_message_open_container(reply, 'r', "ia{sv}");
            if (written >= 0) written = api().sd_bus_message_append(reply, "i", id);
            if (written >= 0) written = append_property_map(reply, item, names);
            if (written >= 0) written = api().sd_bus_message_close_container(reply);
        }
        if (written >= 0) written = api().sd_bus_message_close_container(reply);
        return written;
    });
}

int get_property(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    std::int32_t id = 0;
    const char* name = nullptr;
    const int r = api().sd_bus_message_read(m, "is", &id, &name);
    if (r < 0) return r;
    TrayModelCell& cell = cell_of(userdata);
    std::lock_guard guard(cell.lock);
    const auto items = cell.model->menu();
    const TrayMenuItem* item = find_item(items, id);
    if (id != 0 && !item) return unknown_id(error, id);
    for (const auto& p : menu_properties(item)) {
        if (std::strcmp(p.name, name) != 0) continue;
        return bus::reply(m, [&](sd_bus_message* reply) { return append_property_value(reply, p); });
    }
    return api().sd_bus_error_set(error, invalid_args,
                                  fmt::format("menu item {} has no property {}", id, name).c_str());
}

int event(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    std::int32_t id = 0;
    const char* name = nullptr;
    std::uint32_t timestamp = 0;
    int r = api().sd_bus_message_read(m, "is", &id, &name);
    if (r >= 0) r = api().sd_bus_message_skip(m, "v");
    if (r >= 0) r = api().sd_bus_message_read(m, "u", &timestamp);
    if (r < 0) return r;
    TrayModelCell& cell = cell_of(userdata);
    if (!known_id(cell, id)) return unknown_id(error, id);
    // The answer goes first: Quit may end the process before this
    // thread runs again.
    r = api().sd_bus_reply_method_return(m, nullptr);
    menu_event(cell, id, name);
    return r;
}

int event_group(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    std::vector<std::pair<std::int32_t, std::string>> events;
    int r = api().sd_bus_message_enter_container(m, 'a', "(isvu)");
    while (r >= 0) {
        r = api().sd_bus_message_enter_container(m, 'r', "isvu");
        if (r <= 0) break;
        if (events.size() == most_per_call) {
            r = too_many;
            break;
        }
        std::int32_t id = 0;
        const char* name = nullptr;
        std::uint32_t timestamp = 0;
        r = api().sd_bus_message_read(m, "is", &id, &name);
        if (r >= 0) r = api().sd_bus_message_skip(m, "v");
        if (r >= 0) r = api().sd_bus_message_read(m, "u", &timestamp);
        if (r >= 0) r = api().sd_bus_message_exit_container(m);
        if (r >= 0) events.emplace_back(id, name);
    }
    if (r >= 0) r = api().sd_bus_message_exit_container(m);
    if (r < 0) return refuse_too_many(r, error);
    TrayModelCell& cell = cell_of(userdata);
    std::vector<std::int32_t> unknown;
    for (const auto& [id, name] : events)
        if (!known_id(cell, id)) unknown.push_back(id);
    r = bus::reply(m, [&](sd_bus_message* reply) { return append_int_array(reply, unknown); });
    for (const auto& [id, name] : events) menu_event(cell, id, name);  // after the answer, as in Event
    return r;
}

// The menu never changes while it is shown, so no update is needed.
int about_to_show(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    std::int32_t id = 0;
    const int r = api().sd_bus_message_read(m, "i", &id);
    if (r < 0) return r;
    if (!known_id(cell_of(userdata), id)) return unknown_id(error, id);
    return api().sd_bus_reply_method_return(m, "b", 0);
}

int about_to_show_group(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    std::vector<std::int32_t> ids, unknown;
    const int r = read_int_array(m, ids);
    if (r < 0) return refuse_too_many(r, error);
    for (const std::int32_t id : ids)
        if (!known_id(cell_of(userdata), id)) unknown.push_back(id);
    return bus::reply(m, [&](sd_bus_message* reply) {
        int written = append_int_array(reply, {});
        if (written >= 0) written = append_int_array(reply, unknown);
        return written;
    });
}

}  // namespace

int TrayMenu::export_on(sd_bus* bus, TrayModelCell& cell, bus::Slot& slot) {
    constexpr auto anyone = SD_BUS_VTABLE_UNPRIVILEGED;  // every peer of the user's own bus
    constexpr auto fixed = SD_BUS_VTABLE_PROPERTY_CONST;
    table_ = {{
        libsystemd::vtable_start(),
        SD_BUS_PROPERTY("Version", "u", guarded_property<get_version>, 0, fixed),
        SD_BUS_PROPERTY("TextDirection", "s", guarded_property<get_text_direction>, 0, fixed),
        SD_BUS_PROPERTY("Status", "s", guarded_property<get_menu_status>, 0, fixed),
        SD_BUS_PROPERTY("IconThemePath", "as", guarded_property<get_icon_theme_path>, 0, fixed),
        SD_BUS_METHOD_WITH_NAMES(
            "GetLayout", "iias", SD_BUS_PARAM(parentId) SD_BUS_PARAM(recursionDepth) SD_BUS_PARAM(propertyNames),
            "u(ia{sv}av)", SD_BUS_PARAM(revision) SD_BUS_PARAM(layout), guarded_method<get_layout>, anyone),
        SD_BUS_METHOD_WITH_NAMES("GetGroupProperties", "aias", SD_BUS_PARAM(ids) SD_BUS_PARAM(propertyNames),
                                 "a(ia{sv})", SD_BUS_PARAM(properties), guarded_method<get_group_properties>, anyone),
        SD_BUS_METHOD_WITH_NAMES("GetProperty", "is", SD_BUS_PARAM(id) SD_BUS_PARAM(name), "v", SD_BUS_PARAM(value),
                                 guarded_method<get_property>, anyone),
        SD_BUS_METHOD_WITH_NAMES("Event", "isvu",
                                 SD_BUS_PARAM(id) SD_BUS_PARAM(eventId) SD_BUS_PARAM(data) SD_BUS_PARAM(timestamp), "",
                                 , guarded_method<event>, anyone),
        SD_BUS_METHOD_WITH_NAMES("EventGroup", "a(isvu)", SD_BUS_PARAM(events), "ai", SD_BUS_PARAM(idErrors),
                                 guarded_method<event_group>, anyone),
        SD_BUS_METHOD_WITH_NAMES("AboutToShow", "i", SD_BUS_PARAM(id), "b", SD_BUS_PARAM(needUpdate),
                                 guarded_method<about_to_show>, anyone),
        SD_BUS_METHOD_WITH_NAMES("AboutToShowGroup", "ai", SD_BUS_PARAM(ids), "aiai",
                                 SD_BUS_PARAM(updatesNeeded) SD_BUS_PARAM(idErrors),
                                 guarded_method<about_to_show_group>, anyone),
        SD_BUS_SIGNAL_WITH_NAMES("ItemsPropertiesUpdated", "a(ia{sv})a(ias)",
                                 SD_BUS_PARAM(updatedProps) SD_BUS_PARAM(removedProps), 0),
        SD_BUS_SIGNAL_WITH_NAMES("LayoutUpdated", "ui", SD_BUS_PARAM(revision) SD_BUS_PARAM(parent), 0),
        SD_BUS_VTABLE_END,
    }};
    return bus::add_object(bus, slot, tray_menu_path, menu_interface, table_.data(), &cell);
}

void TrayMenu::announce_label(sd_bus* bus, TrayModelCell& cell, bus::SignalFailures& failed) {
    ++cell.revision;
    const std::string label(tray_label(cell.model->phase()));
    failed.note("ItemsPropertiesUpdated",
                api().sd_bus_emit_signal(bus, tray_menu_path, menu_interface, "ItemsPropertiesUpdated",
                                         "a(ia{sv})a(ias)", 1, std::int32_t(1), 1, "label", "s", label.c_str(), 0));
    failed.note("LayoutUpdated", api().sd_bus_emit_signal(bus, tray_menu_path, menu_interface, "LayoutUpdated", "ui",
                                                          cell.revision, std::int32_t(0)));
}

}  // namespace velmora
