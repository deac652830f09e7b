#include "gui/tray/tray_item.h"

#include <string>

#include "gui/sd_bus_api.h"
#include "gui/tray/tray_menu.h"

namespace velmora {

using libsystemd::api;
using libsystemd::guarded_method;
using libsystemd::guarded_property;

namespace {

constexpr const char* item_path = "/StatusNotifierItem";
constexpr const char* item_interface = "org.kde.StatusNotifierItem";

int append_pixmaps(sd_bus_message* m, const TrayIconSet& icons) {
    int r = api().sd_bus_message_open_container(m, 'a', "(iiay)");
    for (const auto& icon : icons) {
        if (r >= 0) r = api().sd_bus_message_open_container(m, 'r', "iiay");
        if (r >= 0) r = api().sd_bus_message_append(m, "ii", icon.width, icon.height);
        if (r >= 0) r = api().sd_bus_message_append_array(m, 'y', icon.data.data(), icon.data.size());
        if (r >= 0) r = api().sd_bus_message_close_container(m);
    }
    if (r >= 0) r = api().sd_bus_message_close_container(m);
    return r;
}

template <typename Body>
int read_model(void* userdata, Body&& body) {
    TrayModelCell& cell = *static_cast<TrayModelCell*>(userdata);
    std::lock_guard guard(cell.lock);
    return body(*cell.model);
}

// ---- properties ----

int get_id(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return api().sd_bus_message_append(reply, "s", std::string(tray_id).c_str());
}
int get_title(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return api().sd_bus_message_append(reply, "s", std::string(tray_title).c_str());
}
int get_category(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return api().sd_bus_message_append(reply, "s", "ApplicationStatus");
}
int get_empty_text(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return api().sd_bus_message_append(reply, "s", "");
}
int get_no_pixmap(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return append_pixmaps(reply, {});
}
int get_window_id(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return api().sd_bus_message_append(reply, "i", std::int32_t(0));
}
int get_item_is_menu(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return api().sd_bus_message_append(reply, "b", 0);
}
int get_menu(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return api().sd_bus_message_append(reply, "o", tray_menu_path);
}
int get_status(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata, sd_bus_error*) {
    return read_model(userdata, [&](SyncTray& model) {
        return api().sd_bus_message_append(reply, "s", std::string(model.status()).c_str());
    });
}
int get_icon_pixmap(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
                    sd_bus_error*) {
    return read_model(userdata, [&](SyncTray& model) { return append_pixmaps(reply, model.icon_pixmap()); });
}
int get_tool_tip(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata, sd_bus_error*) {
    return read_model(userdata, [&](SyncTray& model) {
        const std::string text = model.tool_tip();
        int r = api().sd_bus_message_open_container(reply, 'r', "sa(iiay)ss");
        if (r >= 0) r = api().sd_bus_message_append(reply, "s", "");
        if (r >= 0) r = append_pixmaps(reply, {});
        if (r >= 0) r = api().sd_bus_message_append(reply, "ss", std::string(tray_title).c_str(), text.c_str());
        if (r >= 0) r = api().sd_bus_message_close_container(reply);
        return r;
    });
}

// ---- methods ----

int activate(sd_bus_message* m, void* userdata, sd_bus_error*) {
    std::int32_t x = 0, y = 0;
    int r = api().sd_bus_message_read(m, "ii", &x, &y);
    if (r < 0) return r;
    r = api().sd_bus_reply_method_return(m, nullptr);
    read_model(userdata, [&](SyncTray& model) {
        model.activate(x, y);
        return 0;
    });
    return r;
}
// The host shows the menu itself; a middle click and scrolling mean nothing here.
int ignore_call(sd_bus_message* m, void*, sd_bus_error*) { return api().sd_bus_reply_method_return(m, nullptr); }

}  // namespace

int TrayItem::export_on(sd_bus* bus, TrayModelCell& cell, bus::Slot& slot) {
    constexpr auto anyone = SD_BUS_VTABLE_UNPRIVILEGED;  // every peer of the user's own bus
    constexpr auto fixed = SD_BUS_VTABLE_PROPERTY_CONST;
    table_ = {{
        libsystemd::vtable_start(),
        SD_BUS_PROPERTY("Category", "s", guarded_property<get_category>, 0, fixed),
        SD_BUS_PROPERTY("Id", "s", guarded_property<get_id>, 0, fixed),
        SD_BUS_PROPERTY("Title", "s", guarded_property<get_title>, 0, fixed),
        SD_BUS_PROPERTY("Status", "s", guarded_property<get_status>, 0, 0),
        SD_BUS_PROPERTY("WindowId", "i", guarded_property<get_window_id>, 0, fixed),
        SD_BUS_PROPERTY("IconThemePath", "s", guarded_property<get_empty_text>, 0, fixed),
        SD_BUS_PROPERTY("IconName", "s", guarded_property<get_empty_text>, 0, fixed),
        SD_BUS_PROPERTY("IconPixmap", "a(iiay)", guarded_property<get_icon_pixmap>, 0, 0),
        SD_BUS_PROPERTY("OverlayIconName", "s", guarded_property<get_empty_text>, 0, fixed),
        SD_BUS_PROPERTY("OverlayIconPixmap", "a(iiay)", guarded_property<get_no_pixmap>, 0, fixed),
        SD_BUS_PROPERTY("AttentionIconName", "s", guarded_property<get_empty_text>, 0, fixed),
        SD_BUS_PROPERTY("AttentionIconPixmap", "a(iiay)", guarded_property<get_no_pixmap>, 0, fixed),
        SD_BUS_PROPERTY("AttentionMovieName", "s", guarded_property<get_empty_text>, 0, fixed),
        SD_BUS_PROPERTY("ToolTip", "(sa(iiay)ss)", guarded_property<get_tool_tip>, 0, 0),
        SD_BUS_PROPERTY("ItemIsMenu", "b", guarded_property<get_item_is_menu>, 0, fixed),
        SD_BUS_PROPERTY("Menu", "o", guarded_property<get_menu>, 0, fixed),
        SD_BUS_METHOD_WITH_NAMES("ContextMenu", "ii", SD_BUS_PARAM(x) SD_BUS_PARAM(y), "", ,
                                 guarded_method<ignore_call>, anyone),
        SD_BUS_METHOD_WITH_NAMES("Activate", "ii", SD_BUS_PARAM(x) SD_BUS_PARAM(y), "", , guarded_method<activate>,
                                 anyone),
        SD_BUS_METHOD_WITH_NAMES("SecondaryActivate", "ii", SD_BUS_PARAM(x) SD_BUS_PARAM(y), "", ,
                                 guarded_method<ignore_call>, anyone),
        SD_BUS_METHOD_WITH_NAMES("Scroll", "is", SD_BUS_PARAM(delta) SD_BUS_PARAM(orientation), "", ,
                                 guarded_method<ignore_call>, anyone),
        SD_BUS_SIGNAL("NewIcon", "", 0),
        SD_BUS_SIGNAL("NewToolTip", "", 0),
        SD_BUS_SIGNAL_WITH_NAMES("NewStatus", "s", SD_BUS_PARAM(status), 0),
        SD_BUS_VTABLE_END,
    }};
    return bus::add_object(bus, slot, item_path, item_interface, table_.data(), &cell);
}

void TrayItem::announce(sd_bus* bus, const SyncTray& model, const TrayChanges& changes, bus::SignalFailures& failed) {
    if (changes.icon)
        failed.note("NewIcon", api().sd_bus_emit_signal(bus, item_path, item_interface, "NewIcon", nullptr));
    if (changes.tool_tip)
        failed.note("NewToolTip", api().sd_bus_emit_signal(bus, item_path, item_interface, "NewToolTip", nullptr));
    if (changes.status)
        failed.note("NewStatus", api().sd_bus_emit_signal(bus, item_path, item_interface, "NewStatus", "s",
                                                          std::string(model.status()).c_str()));
}

}  // namespace velmora
