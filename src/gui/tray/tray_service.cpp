#include "gui/tray/tray_service.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "gui/bus.h"
#include "gui/sd_bus_api.h"
#include "log/log.h"

namespace velmora {

using libsystemd::api;
using libsystemd::guarded_method;
using libsystemd::guarded_property;
using libsystemd::vtable_start;
using namespace bus;

namespace {

constexpr const char* item_path = "/StatusNotifierItem";
constexpr const char* item_interface = "org.kde.StatusNotifierItem";
constexpr const char* menu_path = "/MenuBar";
constexpr const char* menu_interface = "com.canonical.dbusmenu";
constexpr const char* watcher_path = "/StatusNotifierWatcher";
constexpr const char* invalid_args = "org.freedesktop.DBus.Error.InvalidArgs";
constexpr std::uint64_t reregister_limit_usec = 60'000'000;
// The most ids, property names or events one call may carry. The menu has
// seven ids and five property names; a host asks for a handful at a time. A
// call past this is refused before any work, so that no peer can make one
// answer too large for the bus (which then drops the connection) or keep the
// service busy for long.
constexpr std::size_t most_per_call = 64;
constexpr int too_many = -E2BIG;
// Only the watcher's own name: the connection hears of no other owner change.
constexpr const char* watcher_owner_rule =
    "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
    "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='org.kde.StatusNotifierWatcher'";

// Why the watcher did not take the item, as the "No tray" line says it.
std::string refusal_text(const sd_bus_error* error) {
    const std::string_view name = error && error->name ? error->name : "";
    const std::string_view message = error && error->message ? error->message : "";
    if (name == "org.freedesktop.DBus.Error.ServiceUnknown" || name == "org.freedesktop.DBus.Error.NameHasNoOwner")
        return "no StatusNotifierItem host (org.kde.StatusNotifierWatcher is not on the session bus)";
    if (name == "org.freedesktop.DBus.Error.NoReply" || name == "org.freedesktop.DBus.Error.Timeout" ||
        name == "org.freedesktop.DBus.Error.TimedOut")
        return fmt::format("org.kde.StatusNotifierWatcher did not answer within {} s", call_limit.count());
    return fmt::format("org.kde.StatusNotifierWatcher refused the icon ({}: {})", name, message);
}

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

}  // namespace

// ---- the update channel ----

Result<std::shared_ptr<TrayUpdates>> TrayUpdates::make() {
    UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!fd) return fail_errno("eventfd", errno);
    return std::make_shared<TrayUpdates>(std::move(fd));
}

void TrayUpdates::wake() {
    const std::uint64_t one = 1;
    // Fails only when the counter is full, which still wakes the service.
    [[maybe_unused]] auto ignored = ::write(wake_.get(), &one, sizeof one);
}

bool TrayUpdates::push(Phase phase, std::optional<std::string> detail) {
    {
        std::lock_guard guard(lock_);
        if (closed_) return false;
        state_.emplace(phase, std::move(detail));
    }
    wake();
    return true;
}

void TrayUpdates::request_shutdown() {
    {
        std::lock_guard guard(lock_);
        shutdown_ = true;
    }
    wake();
}

bool TrayUpdates::is_open() const {
    std::lock_guard guard(lock_);
    return !closed_;
}

TrayUpdates::Taken TrayUpdates::take() {
    // Cleared before the values are taken: a push that comes in between
    // leaves the descriptor readable for the next wait.
    std::uint64_t count = 0;
    [[maybe_unused]] auto ignored = ::read(wake_.get(), &count, sizeof count);
    std::lock_guard guard(lock_);
    Taken taken;
    taken.state = std::exchange(state_, std::nullopt);
    taken.shutdown = shutdown_;
    return taken;
}

void TrayUpdates::close() {
    std::lock_guard guard(lock_);
    closed_ = true;
    state_.reset();
}

// ---- the service ----

struct TrayService::Impl {
    enum class Registration { waiting, accepted, refused };

    Impl(std::unique_ptr<SyncTray> m, std::shared_ptr<TrayUpdates> u) : updates(std::move(u)), model(std::move(m)) {}

    std::shared_ptr<TrayUpdates> updates;

    std::mutex model_lock;
    std::unique_ptr<SyncTray> model;  // guarded by model_lock
    std::uint32_t revision = 1;       // guarded by model_lock; grows with every menu change

    // The bus and what hangs on it: used by one thread at a time (the
    // starting thread, then the service thread). The slots go first.
    Bus bus;
    std::string name;  // the well-known name the item is registered by
    std::array<sd_bus_vtable, 25> item_table{};
    std::array<sd_bus_vtable, 15> menu_table{};
    std::vector<Slot> slots;
    Slot registration;  // the RegisterStatusNotifierItem call in flight
    Registration registered = Registration::waiting;
    std::string refusal;
    SignalFailures signal_failures{"The tray", [](const std::string& text) { log_app(text); }};

    static Impl& of(void* userdata) { return *static_cast<Impl*>(userdata); }

    // Waits for the watcher's answer for at most `limit_usec`, answering the
    // desktop meanwhile.
    int register_item(std::uint64_t limit_usec) {
        sd_bus_message* raw = nullptr;
        int r = api().sd_bus_message_new_method_call(bus.get(), &raw, sni_watcher_name, watcher_path, sni_watcher_name,
                                                     "RegisterStatusNotifierItem");
        if (r < 0) return r;
        Message call(raw);
        if ((r = api().sd_bus_message_append_basic(raw, 's', name.c_str())) < 0) return r;
        sd_bus_slot* slot = nullptr;
        if ((r = api().sd_bus_call_async(bus.get(), &slot, raw, &guarded_method<on_registered>, this, limit_usec)) < 0)
            return r;
        registration.reset(slot);  // an earlier call still in flight is forgotten
        return 0;
    }

    static int on_registered(sd_bus_message* m, void* userdata, sd_bus_error*) {
        Impl& self = of(userdata);
        if (api().sd_bus_message_is_method_error(m, nullptr)) {
            // While the tray runs, a refusal leaves it waiting for the next watcher.
            if (self.registered == Registration::waiting) {
                self.refusal = refusal_text(api().sd_bus_message_get_error(m));
                self.registered = Registration::refused;
            }
        } else {
            self.registered = Registration::accepted;
        }
        return 0;
    }

    // A watcher that (re)appears knows nothing of the item: hosts forget
    // the items of a watcher that went away.
    static int on_watcher_owner(sd_bus_message* m, void* userdata, sd_bus_error*) {
        const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
        if (api().sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0) return 0;
        // Nothing waits on this answer, so a panel still busy starting
        // up gets far longer than the first try's limit.
        if (std::string_view(name) == sni_watcher_name && new_owner && *new_owner)
            of(userdata).register_item(reregister_limit_usec);
        return 0;
    }

    // The follower's change: the signals of exactly what changed.
    void apply(Phase phase, std::optional<std::string> detail) {
        std::lock_guard guard(model_lock);
        const TrayChanges changes = model->update(phase, std::move(detail));
        sd_bus* b = bus.get();
        auto& failed = signal_failures;
        if (changes.icon)
            failed.note("NewIcon", api().sd_bus_emit_signal(b, item_path, item_interface, "NewIcon", nullptr));
        if (changes.tool_tip)
            failed.note("NewToolTip", api().sd_bus_emit_signal(b, item_path, item_interface, "NewToolTip", nullptr));
        if (changes.status)
            failed.note("NewStatus", api().sd_bus_emit_signal(b, item_path, item_interface, "NewStatus", "s",
                                                              std::string(model->status()).c_str()));
        if (changes.menu) {
            ++revision;
            const std::string label(tray_label(model->phase()));
            failed.note(
                "ItemsPropertiesUpdated",
                api().sd_bus_emit_signal(b, menu_path, menu_interface, "ItemsPropertiesUpdated", "a(ia{sv})a(ias)", 1,
                                         std::int32_t(1), 1, "label", "s", label.c_str(), 0));
            failed.note("LayoutUpdated", api().sd_bus_emit_signal(b, menu_path, menu_interface, "LayoutUpdated", "ui",
                                                                  revision, std::int32_t(0)));
        }
    }

    // ---- org.kde.StatusNotifierItem ----

    using Getter = int (*)(sd_bus*, const char*, const char*, const char*, sd_bus_message*, void*, sd_bus_error*);

    template <typename Body>
    static int read_model(void* userdata, Body&& body) {
        Impl& self = of(userdata);
        std::lock_guard guard(self.model_lock);
        return body(*self.model);
    }

    static int get_id(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
        return api().sd_bus_message_append(reply, "s", std::string(tray_id).c_str());
    }
    static int get_title(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
        return api().sd_bus_message_append(reply, "s", std::string(tray_title).c_str());
    }
    static int get_category(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                            sd_bus_error*) {
        return api().sd_bus_message_append(reply, "s", "ApplicationStatus");
    }
    static int get_empty_text(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                              sd_bus_error*) {
        return api().sd_bus_message_append(reply, "s", "");
    }
    static int get_no_pixmap(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                             sd_bus_error*) {
        return append_pixmaps(reply, {});
    }
    static int get_window_id(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                             sd_bus_error*) {
        return api().sd_bus_message_append(reply, "i", std::int32_t(0));
    }
    static int get_item_is_menu(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                                sd_bus_error*) {
        return api().sd_bus_message_append(reply, "b", 0);
    }
    static int get_menu(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
        return api().sd_bus_message_append(reply, "o", menu_path);
    }
    static int get_status(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
                          sd_bus_error*) {
        return read_model(userdata, [&](SyncTray& model) {
            return api().sd_bus_message_append(reply, "s", std::string(model.status()).c_str());
        });
    }
    static int get_icon_pixmap(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
                               sd_bus_error*) {
        return read_model(userdata, [&](SyncTray& model) { return append_pixmaps(reply, model.icon_pixmap()); });
    }
    static int get_tool_tip(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
                            sd_bus_error*) {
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

    static int empty_reply(sd_bus_message* m) { return api().sd_bus_reply_method_return(m, nullptr); }

    static int activate(sd_bus_message* m, void* userdata, sd_bus_error*) {
        std::int32_t x = 0, y = 0;
        int r = api().sd_bus_message_read(m, "ii", &x, &y);
        if (r < 0) return r;
        r = empty_reply(m);
        read_model(userdata, [&](SyncTray& model) {
            model.activate(x, y);
            return 0;
        });
        return r;
    }
    // The host shows the menu itself; a middle click and scrolling mean nothing here.
    static int ignore_call(sd_bus_message* m, void*, sd_bus_error*) { return empty_reply(m); }

    // ---- com.canonical.dbusmenu ----

    static int get_version(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                           sd_bus_error*) {
        return api().sd_bus_message_append(reply, "u", std::uint32_t(3));
    }
    static int get_text_direction(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                                  sd_bus_error*) {
        return api().sd_bus_message_append(reply, "s", "ltr");
    }
    static int get_menu_status(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                               sd_bus_error*) {
        return api().sd_bus_message_append(reply, "s", "normal");
    }
    static int get_icon_theme_path(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                                   sd_bus_error*) {
        return api().sd_bus_message_append(reply, "as", 0);
    }

    static int unknown_id(sd_bus_error* error, std::int32_t id) {
        return api().sd_bus_error_set(error, invalid_args, fmt::format("no menu item {}", id).c_str());
    }
    // A read's result, with too_many as the error reply that says so.
    static int refuse_too_many(int r, sd_bus_error* error) {
        if (r != too_many) return r;
        return api().sd_bus_error_set(
            error, invalid_args, fmt::format("more than {} ids, names or events in one call", most_per_call).c_str());
    }

    static int get_layout(sd_bus_message* m, void* userdata, sd_bus_error* error) {
        std::int32_t parent = 0, depth = -1;
        std::vector<std::string> names;
        int r = api().sd_bus_message_read(m, "ii", &parent, &depth);
        if (r >= 0) r = read_string_array(m, names);
        if (r < 0) return refuse_too_many(r, error);
        Impl& self = of(userdata);
        std::lock_guard guard(self.model_lock);
        const auto items = self.model->menu();
        const TrayMenuItem* item = find_item(items, parent);
        if (parent != 0 && !item) return unknown_id(error, parent);
        sd_bus_message* raw = nullptr;
        r = api().sd_bus_message_new_method_return(m, &raw);
        if (r < 0) return r;
        Message reply(raw);
        r = api().sd_bus_message_append(raw, "u", self.revision);
        if (r >= 0) r = append_layout(raw, items, item, depth, names);
        if (r >= 0) r = api().sd_bus_send(nullptr, raw, nullptr);
        return r;
    }

    static int get_group_properties(sd_bus_message* m, void* userdata, sd_bus_error* error) {
        std::vector<std::int32_t> ids;
        std::vector<std::string> names;
        int r = read_int_array(m, ids);
        if (r >= 0) r = read_string_array(m, names);
        if (r < 0) return refuse_too_many(r, error);
        Impl& self = of(userdata);
        std::lock_guard guard(self.model_lock);
        const auto items = self.model->menu();
        if (ids.empty()) {  // no ids: every item
            ids.push_back(0);
            for (const auto& item : items) ids.push_back(item.id);
        }
        sd_bus_message* raw = nullptr;
        r = api().sd_bus_message_new_method_return(m, &raw);
        if (r < 0) return r;
        Message reply(raw);
        r = api().sd_bus_message_open_container(raw, 'a', "(ia{sv})");
        for (const std::int32_t id : ids) {
            const TrayMenuItem* item = find_item(items, id);
            if (id != 0 && !item) continue;  // unknown ids are left out
            if (r >= 0) r = api().sd_bus_message_open_container(raw, 'r', "ia{sv}");
            if (r >= 0) r = api().sd_bus_message_append(raw, "i", id);
            if (r >= 0) r = append_property_map(raw, item, names);
            if (r >= 0) r = api().sd_bus_message_close_container(raw);
        }
        if (r >= 0) r = api().sd_bus_message_close_container(raw);
        if (r >= 0) r = api().sd_bus_send(nullptr, raw, nullptr);
        return r;
    }

    static int get_property(sd_bus_message* m, void* userdata, sd_bus_error* error) {
        std::int32_t id = 0;
        const char* name = nullptr;
        int r = api().sd_bus_message_read(m, "is", &id, &name);
        if (r < 0) return r;
        Impl& self = of(userdata);
        std::lock_guard guard(self.model_lock);
        const auto items = self.model->menu();
        const TrayMenuItem* item = find_item(items, id);
        if (id != 0 && !item) return unknown_id(error, id);
        for (const auto& p : menu_properties(item)) {
            if (std::strcmp(p.name, name) != 0) continue;
            sd_bus_message* raw = nullptr;
            r = api().sd_bus_message_new_method_return(m, &raw);
            if (r < 0) return r;
            Message reply(raw);
            r = append_property_value(raw, p);
            if (r >= 0) r = api().sd_bus_send(nullptr, raw, nullptr);
            return r;
        }
        return api().sd_bus_error_set(error, invalid_args,
                                      fmt::format("menu item {} has no property {}", id, name).c_str());
    }

    // Carries out `event` on item `id` (the menu's root and unknown ids do nothing).
    void menu_event(std::int32_t id, std::string_view event) {
        std::lock_guard guard(model_lock);
        const auto items = model->menu();
        const TrayMenuItem* item = find_item(items, id);
        // "hovered", "opened", "closed" and whatever else a host sends: nothing to do.
        if (item && event == "clicked") model->run(item->action);
    }

    static int event(sd_bus_message* m, void* userdata, sd_bus_error* error) {
        std::int32_t id = 0;
        const char* name = nullptr;
        std::uint32_t timestamp = 0;
        int r = api().sd_bus_message_read(m, "is", &id, &name);
        if (r >= 0) r = api().sd_bus_message_skip(m, "v");
        if (r >= 0) r = api().sd_bus_message_read(m, "u", &timestamp);
        if (r < 0) return r;
        Impl& self = of(userdata);
        if (!self.known_id(id)) return unknown_id(error, id);
        // The answer goes first: Quit may end the process before this
        // thread runs again.
        r = empty_reply(m);
        self.menu_event(id, name);
        return r;
    }

    static int event_group(sd_bus_message* m, void* userdata, sd_bus_error* error) {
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
        Impl& self = of(userdata);
        std::vector<std::int32_t> unknown;
        for (const auto& [id, name] : events)
            if (!self.known_id(id)) unknown.push_back(id);
        sd_bus_message* raw = nullptr;
        r = api().sd_bus_message_new_method_return(m, &raw);
        if (r < 0) return r;
        Message reply(raw);
        r = append_int_array(raw, unknown);
        if (r >= 0) r = api().sd_bus_send(nullptr, raw, nullptr);
        for (const auto& [id, name] : events) self.menu_event(id, name);  // after the answer, as in Event
        return r;
    }

    bool known_id(std::int32_t id) {
        std::lock_guard guard(model_lock);
        return id == 0 || find_item(model->menu(), id);
    }

    // The menu never changes while it is shown, so no update is needed.
    static int about_to_show(sd_bus_message* m, void* userdata, sd_bus_error* error) {
        std::int32_t id = 0;
        const int r = api().sd_bus_message_read(m, "i", &id);
        if (r < 0) return r;
        if (!of(userdata).known_id(id)) return unknown_id(error, id);
        return api().sd_bus_reply_method_return(m, "b", 0);
    }

    static int about_to_show_group(sd_bus_message* m, void* userdata, sd_bus_error* error) {
        std::vector<std::int32_t> ids, unknown;
        int r = read_int_array(m, ids);
        if (r < 0) return refuse_too_many(r, error);
        for (const std::int32_t id : ids)
            if (!of(userdata).known_id(id)) unknown.push_back(id);
        sd_bus_message* raw = nullptr;
        r = api().sd_bus_message_new_method_return(m, &raw);
        if (r < 0) return r;
        Message reply(raw);
        r = append_int_array(raw, {});
        if (r >= 0) r = append_int_array(raw, unknown);
        if (r >= 0) r = api().sd_bus_send(nullptr, raw, nullptr);
        return r;
    }

    void build_tables() {
        constexpr auto anyone = SD_BUS_VTABLE_UNPRIVILEGED;  // every peer of the user's own bus
        constexpr auto fixed = SD_BUS_VTABLE_PROPERTY_CONST;
        item_table = {{
            vtable_start(),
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
        menu_table = {{
            vtable_start(),
            SD_BUS_PROPERTY("Version", "u", guarded_property<get_version>, 0, fixed),
            SD_BUS_PROPERTY("TextDirection", "s", guarded_property<get_text_direction>, 0, fixed),
            SD_BUS_PROPERTY("Status", "s", guarded_property<get_menu_status>, 0, fixed),
            SD_BUS_PROPERTY("IconThemePath", "as", guarded_property<get_icon_theme_path>, 0, fixed),
            SD_BUS_METHOD_WITH_NAMES(
                "GetLayout", "iias", SD_BUS_PARAM(parentId) SD_BUS_PARAM(recursionDepth) SD_BUS_PARAM(propertyNames),
                "u(ia{sv}av)", SD_BUS_PARAM(revision) SD_BUS_PARAM(layout), guarded_method<get_layout>, anyone),
            SD_BUS_METHOD_WITH_NAMES("GetGroupProperties", "aias", SD_BUS_PARAM(ids) SD_BUS_PARAM(propertyNames),
                                     "a(ia{sv})", SD_BUS_PARAM(properties), guarded_method<get_group_properties>,
                                     anyone),
            SD_BUS_METHOD_WITH_NAMES("GetProperty", "is", SD_BUS_PARAM(id) SD_BUS_PARAM(name), "v", SD_BUS_PARAM(value),
                                     guarded_method<get_property>, anyone),
            SD_BUS_METHOD_WITH_NAMES("Event", "isvu",
                                     SD_BUS_PARAM(id) SD_BUS_PARAM(eventId) SD_BUS_PARAM(data) SD_BUS_PARAM(timestamp),
                                     "", , guarded_method<event>, anyone),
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
    }
};

TrayService::TrayService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TrayService::~TrayService() = default;

Result<std::unique_ptr<TrayService>> TrayService::start(std::unique_ptr<SyncTray> model,
                                                        std::shared_ptr<TrayUpdates> updates) {
    if (auto loaded = libsystemd::load(); !loaded) return tl::unexpected(loaded.error());
    auto bus = open_session_bus("velmora-tray");
    if (!bus) return tl::unexpected(bus.error());
    auto impl = std::make_unique<Impl>(std::move(model), std::move(updates));
    impl->bus = std::move(*bus);
    sd_bus* b = impl->bus.get();
    impl->build_tables();

    sd_bus_slot* slot = nullptr;
    int r = api().sd_bus_add_object_vtable(b, &slot, item_path, item_interface, impl->item_table.data(), impl.get());
    if (r < 0) return fail(failure_text("cannot export the tray icon", r), -r);
    impl->slots.emplace_back(slot);
    r = api().sd_bus_add_object_vtable(b, &slot, menu_path, menu_interface, impl->menu_table.data(), impl.get());
    if (r < 0) return fail(failure_text("cannot export the tray menu", r), -r);
    impl->slots.emplace_back(slot);
    // Before registering, so that a watcher that comes up from now on is heard of.
    r = api().sd_bus_add_match(b, &slot, watcher_owner_rule, &guarded_method<Impl::on_watcher_owner>, impl.get());
    if (r < 0) return fail(failure_text("cannot follow org.kde.StatusNotifierWatcher on the session bus", r), -r);
    impl->slots.emplace_back(slot);

    // The name hosts conventionally expect, unique to this connection (its
    // serial on the bus), so that a new try never races the old one's name.
    const char* unique = nullptr;
    r = api().sd_bus_get_unique_name(b, &unique);
    if (r < 0) return fail(failure_text("the session bus did not answer", r), -r);
    const std::string_view serial = std::string_view(unique).substr(std::string_view(unique).rfind('.') + 1);
    impl->name = fmt::format("org.kde.StatusNotifierItem-{}-{}", ::getpid(), serial);
    r = api().sd_bus_request_name(b, impl->name.c_str(), 0);
    if (r < 0) return fail(failure_text("cannot own the name " + impl->name, r), -r);

    // The watcher's host may ask for the item's properties before the
    // watcher answers: the calls are answered while waiting.
    r = impl->register_item(call_limit_usec);
    if (r < 0) return fail(failure_text("cannot call org.kde.StatusNotifierWatcher", r), -r);
    const auto deadline = std::chrono::steady_clock::now() + call_limit + std::chrono::seconds(1);
    for (;;) {
        if ((r = process_pending(b)) < 0) return fail(failure_text("lost the session bus", r), -r);
        if (impl->registered != Impl::Registration::waiting) break;
        if (std::chrono::steady_clock::now() >= deadline)
            return fail(fmt::format("org.kde.StatusNotifierWatcher did not answer within {} s", call_limit.count()));
        if ((r = wait_for_work(b, -1, deadline)) < 0) return fail(failure_text("lost the session bus", r), -r);
    }
    if (impl->registered == Impl::Registration::refused) return fail(impl->refusal);
    return std::unique_ptr<TrayService>(new TrayService(std::move(impl)));
}

void TrayService::run() {
    Impl& self = *impl_;
    for (;;) {
        auto taken = self.updates->take();
        if (taken.shutdown) break;
        if (taken.state) self.apply(taken.state->first, std::move(taken.state->second));
        int r = process_pending(self.bus.get());
        if (r >= 0) r = wait_for_work(self.bus.get(), self.updates->wake_fd(), std::nullopt);
        if (r < 0) {
            // Logged before the channel closes, so before the main loop can
            // start the tray that replaces this one.
            log_app(failure_text("The tray's icon is gone: its session bus connection ended", r));
            break;
        }
    }
    // Leave the bus (the watcher and hosts see the name go), then close.
    self.registration.reset();
    self.slots.clear();
    self.bus.reset();
    self.updates->close();
}

}  // namespace velmora
