/*
 * Serves the window's accessible objects from a thread of their own. The UI thread publishes
 * snapshots and takes queued clicks through A11yExchange, whose mutex-guarded fields and eventfd
 * are the only things both threads touch. The thread finds the accessibility bus, connects, and
 * exports fallback tables that answer for any path under the object prefix, plus an empty cache;
 * it then asks the registry to embed the root. Its loop applies each fresh snapshot and emits
 * change signals, then serves pending calls and sleeps until the bus or the eventfd has work.
 * Destroying A11yBridge requests a stop and joins the thread.
 */
#include "gui/window/a11y_bridge.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "build_config.h"
#include "gui/bus.h"
#include "gui/sd_bus_api.h"
#include "gui/window/window_settings.h"
#include "log/log.h"
#include "util/thread_start.h"
#include "util/user_paths.h"

namespace velmora {

using libsystemd::api;
using libsystemd::guarded_find;
using libsystemd::guarded_method;
using libsystemd::guarded_property;
using libsystemd::vtable_start;
using namespace a11y;

// ---- the exchange ----

void A11yExchange::wake() {
    // Any write makes the eventfd readable; take_snapshot's read resets its counter to zero.
    const std::uint64_t one = 1;
    // Fails only when the counter is full, which still wakes the thread.
    [[maybe_unused]] auto ignored = ::write(wake_.get(), &one, sizeof one);
}

// An equal snapshot is dropped before any wake, so an unchanged frame costs only the comparison. A
// changed one replaces any snapshot the bus thread has not yet taken, so only the latest is
// applied.
void A11yExchange::publish(Snapshot snapshot) {
    {
        std::lock_guard lock(mutex_);
        if (snapshot == latest_) return;
        latest_ = std::move(snapshot);
        // Tells take_snapshot there is something new; it is cleared when the snapshot is taken.
        fresh_ = true;
    }
    // The wake happens after the lock is released.
    wake();
}

// Hands out one queued click per call, oldest first, or 0 when none wait. If more remain it asks
// for another repaint, so the following frame takes the next one.
ImGuiID A11yExchange::take_action() {
    ImGuiID id = 0;
    bool more = false;
    {
        std::lock_guard lock(mutex_);
        if (actions_.empty()) return 0;
        id = actions_.front();
        actions_.pop_front();
        more = !actions_.empty();
    }
    // repaint_ may be empty, and it is called outside the lock.
    if (more && repaint_) repaint_();
    return id;
}

// Called from DoAction on the bus thread. At most max_waiting_actions ids wait, and a click beyond
// that is refused, which DoAction answers with false. The repaint request gives the UI thread a
// frame in which to take the click.
bool A11yExchange::queue_action(ImGuiID id) {
    {
        std::lock_guard lock(mutex_);
        if (actions_.size() >= max_waiting_actions) return false;
        actions_.push_back(id);
    }
    if (repaint_) repaint_();
    return true;
}

// Drains the eventfd first so the next wait sleeps until a new wake. The read cannot block
// (EFD_NONBLOCK in start), and its result is ignored. Each publish yields one copy: a second call
// with no publish in between returns none.
std::optional<Snapshot> A11yExchange::take_snapshot() {
    std::uint64_t count = 0;
    [[maybe_unused]] auto ignored = ::read(wake_.get(), &count, sizeof count);
    std::lock_guard lock(mutex_);
    if (!fresh_) return std::nullopt;
    fresh_ = false;
    return latest_;
}

bool A11yExchange::stop_requested() const {
    std::lock_guard lock(mutex_);
    return stop_;
}

// The flag is set before the wake, so a loop woken by it sees stop_ when it checks.
void A11yExchange::request_stop() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake();
}

// ---- the bus thread ----

namespace {

using Clock = std::chrono::steady_clock;

// How long the session bus may take to name the accessibility bus (starting
// its launcher included). Calls on the accessibility bus have bus::call_limit.
constexpr std::uint64_t address_limit_usec = 5'000'000;

constexpr const char* accessible_interface = "org.a11y.atspi.Accessible";
constexpr const char* application_interface = "org.a11y.atspi.Application";
constexpr const char* component_interface = "org.a11y.atspi.Component";
constexpr const char* action_interface = "org.a11y.atspi.Action";
constexpr const char* cache_interface = "org.a11y.atspi.Cache";
// The cache is a plain object at its own path, outside the fallback prefix.
constexpr const char* cache_path = "/org/a11y/atspi/cache";
// Paired with an empty name wherever a reply must name no object.
constexpr const char* null_path = "/org/a11y/atspi/null";
constexpr const char* invalid_args = "org.freedesktop.DBus.Error.InvalidArgs";
constexpr const char* unknown_object = "org.freedesktop.DBus.Error.UnknownObject";
constexpr const char* click = "click";

// What a path resolves to against the current snapshot; None means no object has that path now.
enum class Kind : std::uint8_t { None, Root, Frame, Child };

// index is the position among the parent's children: 0 for both root and frame, the snapshot index
// for a child.
struct Object {
    Kind kind = Kind::None;
    const Node* node = nullptr;  // children only
    int index = -1;
};

// Both GetRoleName and GetLocalizedRoleName answer with these names; any role not listed reads
// "unknown".
std::string_view role_name(std::uint32_t role) {
    switch (role) {
        case role_application:
            return "application";
        case role_frame:
            return "frame";
        case role_push_button:
            return "push button";
        case role_check_box:
            return "check box";
        case role_label:
            return "label";
        default:
            return "unknown";
    }
}

// All the bus thread's state. It owns the connection, the slots that keep the exported tables and
// the Embed call alive, and current, which every handler reads. Handlers receive this Bridge as
// userdata, so it must stay in place from export_objects until its slots are gone.
struct Bridge {
    Bridge(A11yExchange& e, bus::Bus b) : exchange(e), bus(std::move(b)) {}

    A11yExchange& exchange;
    bus::Bus bus;  // closed without a flush: a stuck bus must not hold the window's end
    bus::SignalFailures signal_failures{"The accessibility bridge", [](const std::string& text) { log_app(text); }};
    // Set in serve before any table is exported; every reference to one of our own objects names
    // it.
    std::string unique_name;
    Snapshot current;  // what every answer is made from
    // Filled in by on_embedded from the registry's reply to Embed; until then the root's Parent
    // carries null_path.
    std::string parent_name;
    std::string parent_path = null_path;
    // Written by the registry through the Id property, and 0 until it does.
    std::int32_t application_id = 0;
    // Declared after bus, so if serve returns early these slots are destroyed before the
    // connection.
    std::vector<bus::Slot> slots;
    // Holds the pending Embed call; dropping the slot cancels its callback, which serve does
    // before the connection goes.
    bus::Slot embed_call;

    // sd-bus keeps pointers to these arrays, so they live in the Bridge. Each size counts the
    // entries build_tables writes, start and end included: 19 holds six properties and eleven
    // methods.
    std::array<sd_bus_vtable, 19> accessible_table{};
    std::array<sd_bus_vtable, 8> application_table{};
    std::array<sd_bus_vtable, 11> component_table{};
    std::array<sd_bus_vtable, 9> action_table{};
    std::array<sd_bus_vtable, 3> cache_table{};

    // Every table and the Embed call register this Bridge as userdata.
    static Bridge& of(void* userdata) { return *static_cast<Bridge*>(userdata); }

    // Root and frame have fixed paths; any other path is looked up in current, so a control's
    // object exists exactly while the last applied snapshot holds it. The node pointer points into
    // current and is valid only until the next apply.
    Object resolve(std::string_view path) const {
        if (path == root_path) return {Kind::Root, nullptr, 0};
        if (path == frame_path) return {Kind::Frame, nullptr, 0};
        const Found found = find_child(current, path);
        if (found.node) return {Kind::Child, found.node, found.index};
        return {};
    }

    // Shared by find and GetInterfaces, so the two always agree. Action appears only for clickable
    // children, and None gets nothing, so find turns down every interface for an unknown path.
    std::vector<const char*> interfaces(const Object& o) const {
        switch (o.kind) {
            case Kind::Root:
                return {accessible_interface, application_interface};
            case Kind::Frame:
                return {accessible_interface, component_interface};
            case Kind::Child:
                if (o.node->clickable) return {accessible_interface, component_interface, action_interface};
                return {accessible_interface, component_interface};
            case Kind::None:
                break;
        }
        return {};
    }

    // The objects under the prefix that exist now, with the interface asked for.
    static int find(sd_bus*, const char* path, const char* interface, void* userdata, void** found, sd_bus_error*) {
        // sd-bus calls this for each fallback table whenever a path under the prefix is reached.
        // Returning 1 with found set to the Bridge lets that table answer for the path; returning
        // 0 says the interface is not there.
        Bridge& self = of(userdata);
        const Object o = self.resolve(path);
        for (const char* name : self.interfaces(o)) {
            if (std::strcmp(name, interface) == 0) {
                *found = userdata;
                return 1;
            }
        }
        return 0;
    }

    // A call's object; an error reply when it went away between the look-up
    // and the call.
    template <typename Body>
    static int on_object(sd_bus_message* m, void* userdata, sd_bus_error* error, Body&& body) {
        // A message without a path is looked up as the empty string, which never resolves.
        Bridge& self = of(userdata);
        const char* path = api().sd_bus_message_get_path(m);
        const Object o = self.resolve(path ? path : "");
        if (o.kind == Kind::None) return api().sd_bus_error_set(error, unknown_object, "no such accessible object");
        return body(self, o);
    }
    // The same check for property getters, which get the path directly instead of a message.
    template <typename Body>
    static int property(const char* path, sd_bus_message* reply, void* userdata, sd_bus_error* error, Body&& body) {
        Bridge& self = of(userdata);
        const Object o = self.resolve(path ? path : "");
        if (o.kind == Kind::None) return api().sd_bus_error_set(error, unknown_object, "no such accessible object");
        return body(self, o, reply);
    }

    // sd_bus_error_set returns a negative errno matching the error name, so the handler returns it
    // and sd-bus replies with this error.
    static int bad_index(sd_bus_error* error, std::int32_t index) {
        return api().sd_bus_error_set(error, invalid_args, fmt::format("no child at index {}", index).c_str());
    }

    // Children hang off the frame and the frame off the root; get_parent answers for the root
    // before this is reached.
    std::string path_of_parent(const Object& o) const {
        return o.kind == Kind::Child ? std::string(frame_path) : std::string(root_path);
    }

    std::uint32_t role_of(const Object& o) const {
        if (o.kind == Kind::Root) return role_application;
        if (o.kind == Kind::Frame) return role_frame;
        return o.node->role;
    }

    // The root takes window_title, and the frame takes the title carried in the snapshot.
    std::string name_of(const Object& o) const {
        if (o.kind == Kind::Root) return std::string(window_title);
        if (o.kind == Kind::Frame) return current.title;
        return o.node->name;
    }

    // The root reports no states.
    StateSet states_of(const Object& o) const {
        if (o.kind == Kind::Root) return {};
        if (o.kind == Kind::Frame) return frame_states(current);
        return o.node->states;
    }

    // The root's one child is the frame; controls have no children.
    int child_count(const Object& o) const {
        if (o.kind == Kind::Root) return 1;
        if (o.kind == Kind::Frame) return static_cast<int>(current.children.size());
        return 0;
    }

    // The path of child `index` of `o`, or none.
    std::optional<std::string> child_path(const Object& o, std::int32_t index) const {
        if (index < 0 || index >= child_count(o)) return std::nullopt;
        if (o.kind == Kind::Root) return std::string(frame_path);
        return current.children[static_cast<std::size_t>(index)].path;
    }

    // Only the frame and children reach this, since the root has no Component interface; a child's
    // node is dereferenced.
    Extents extents_of(const Object& o, std::uint32_t coord_type) const {
        return o.kind == Kind::Frame ? frame_extents(current, coord_type) : child_extents(current, *o.node, coord_type);
    }

    // ---- org.a11y.atspi.Accessible ----

    static int get_name(sd_bus*, const char* path, const char*, const char*, sd_bus_message* reply, void* userdata,
                        sd_bus_error* error) {
        return property(path, reply, userdata, error, [](Bridge& self, const Object& o, sd_bus_message* r) {
            return api().sd_bus_message_append(r, "s", self.name_of(o).c_str());
        });
    }
    // Description and AccessibleId share this getter.
    static int get_empty(sd_bus*, const char* path, const char*, const char*, sd_bus_message* reply, void* userdata,
                         sd_bus_error* error) {
        return property(path, reply, userdata, error, [](Bridge&, const Object&, sd_bus_message* r) {
            return api().sd_bus_message_append(r, "s", "");
        });
    }
    static int get_locale(sd_bus*, const char* path, const char*, const char*, sd_bus_message* reply, void* userdata,
                          sd_bus_error* error) {
        return property(path, reply, userdata, error, [](Bridge&, const Object&, sd_bus_message* r) {
            return api().sd_bus_message_append(r, "s", "en");
        });
    }
    // The root names the registry's reference from Embed; every other object names a parent on its
    // own connection.
    static int get_parent(sd_bus*, const char* path, const char*, const char*, sd_bus_message* reply, void* userdata,
                          sd_bus_error* error) {
        return property(path, reply, userdata, error, [](Bridge& self, const Object& o, sd_bus_message* r) {
            if (o.kind == Kind::Root)
                return api().sd_bus_message_append(r, "(so)", self.parent_name.c_str(), self.parent_path.c_str());
            return api().sd_bus_message_append(r, "(so)", self.unique_name.c_str(), self.path_of_parent(o).c_str());
        });
    }
    static int get_child_count(sd_bus*, const char* path, const char*, const char*, sd_bus_message* reply,
                               void* userdata, sd_bus_error* error) {
        return property(path, reply, userdata, error, [](Bridge& self, const Object& o, sd_bus_message* r) {
            return api().sd_bus_message_append(r, "i", std::int32_t(self.child_count(o)));
        });
    }

    // An index out of range answers InvalidArgs rather than a reference to null.
    static int child_at_index(sd_bus_message* m, void* userdata, sd_bus_error* error) {
        return on_object(m, userdata, error, [&](Bridge& self, const Object& o) {
            std::int32_t index = 0;
            int r = api().sd_bus_message_read(m, "i", &index);
            if (r < 0) return r;
            const auto path = self.child_path(o, index);
            if (!path) return bad_index(error, index);
            return api().sd_bus_reply_method_return(m, "(so)", self.unique_name.c_str(), path->c_str());
        });
    }
    // The reply is built step by step because the array length is only known at run time. The
    // first failing step ends the loop, and the container is closed and sent only if every step
    // succeeded. child_path cannot be none here, since i stays below child_count.
    static int children(sd_bus_message* m, void* userdata, sd_bus_error* error) {
        return on_object(m, userdata, error, [&](Bridge& self, const Object& o) {
            sd_bus_message* raw = nullptr;
            int r = api().sd_bus_message_new_method_return(m, &raw);
            if (r < 0) return r;
            bus::Message reply(raw);
            r = api().sd_bus_message_open_container(raw, 'a', "(so)");
            for (int i = 0; r >= 0 && i < self.child_count(o); ++i)
                r = api().sd_bus_message_append(raw, "(so)", self.unique_name.c_str(), self.child_path(o, i)->c_str());
            if (r >= 0) r = api().sd_bus_message_close_container(raw);
            // With a null bus, sd_bus_send sends on the message's own connection.
            if (r >= 0) r = api().sd_bus_send(nullptr, raw, nullptr);
            return r;
        });
    }
    // The root answers -1, having no parent among our objects; the frame is 0, as the root's only
    // child.
    static int index_in_parent(sd_bus_message* m, void* userdata, sd_bus_error* error) {
        return on_object(m, userdata, error, [&](Bridge&, const Object& o) {
            const std::int32_t index = o.kind == Kind::Root ? -1 : o.index;
            return api().sd_bus_reply_method_return(m, "i", index);
        });
    }
    // A 0 count appends an empty array.
    static int relation_set(sd_bus_message* m, void* userdata, sd_bus_error* error) {
        return on_object(m, userdata, error,
                         [&](Bridge&, const Object&) { return api().sd_bus_reply_method_return(m, "a(ua(so))", 0); });
    }
    static int role(sd_bus_message* m, void* userdata, sd_bus_error* error) {
        return on_object(m, userdata, error, [&](Bridge& self, const Object& o) {
            return api().sd_bus_reply_method_return(m, "u", self.role_of(o));
        });
    }
    static int role_name_call(sd_bus_message* m, void* userdata, sd_bus_error* error) {
        return on_object(m, userdata, error, [&](Bridge& self, const Object& o) {
            return api().sd_bus_reply_method_return(m, "s", std::string(role_name(self.role_of(o))).c_str());
        });
    }
    // The array goes out as count 2 followed by the low word, then the high word.
    static int state(sd_bus_message* m, void* userdata, sd_bus_error* error) {
        return on_object(m, userdata, error, [&](Bridge& self, const Object& o) {
            const StateSet set = self.states_of(o);
            return api().sd_bus_reply_method_return(m, "au", 2, set[0], set[1]);
        });
    }
    static int attributes(sd_bus_message* m, void* userdata, sd_bus_error* error) {
        return on_object(m, userdata, error,
                         [&](Bridge&, const Object&) { return api().sd_bus_reply_method_return(m, "a{ss}", 0); });
    }
    // Every object's application is the root on this connection.
    static int application(sd_bus_message* m, void* userdata, sd_bus_error* error) {
        return on_object(m, userdata, error, [&](Bridge& self, const Object&) {
            return api().sd_bus_reply_method_return(m, "(so)", self.unique_name.c_str(),
                                                    std::string(root_path).c_str());
        });
    }
    // Built like GetChildren: one append per interface, and sent only if every step succeeded.
    static int interfaces_call(sd_bus_message* m, void* userdata, sd_bus_error* error) {
        return on_object(m, userdata, error, [&](Bridge& self, const Object& o) {
            const auto names = self.interfaces(o);
            sd_bus_message* raw = nullptr;
            int r = api().sd_bus_message_new_method_return(m, &raw);
            if (r < 0) return r;
            bus::Message reply(raw);
            r = api().sd_bus_message_open_container(raw, 'a', "s");
            for (const char* name : names)
                if (r >= 0) r = api().sd_bus_message_append(raw, "s", name);
            if (r >= 0) r = api().sd_bus_message_close_container(raw);
            if (r >= 0) r = api().sd_bus_send(nullptr, raw, nullptr);
            return r;
        });
    }

    // ---- org.a11y.atspi.Application ----

    static int get_toolkit(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                           sd_bus_error*) {
        return api().sd_bus_message_append(reply, "s", "Dear ImGui");
    }
    static int get_version(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                           sd_bus_error*) {
        return api().sd_bus_message_append(reply, "s", IMGUI_VERSION);
    }
    static int get_atspi_version(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                                 sd_bus_error*) {
        return api().sd_bus_message_append(reply, "s", "2.1");
    }
    static int get_id(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
                      sd_bus_error*) {
        return api().sd_bus_message_append(reply, "i", of(userdata).application_id);
    }
    // The registry numbers the applications it embeds.
    static int set_id(sd_bus*, const char*, const char*, const char*, sd_bus_message* value, void* userdata,
                      sd_bus_error*) {
        // A read failure is returned so sd-bus rejects the Set; after a success, get_id reports
        // the new id.
        std::int32_t id = 0;
        const int r = api().sd_bus_message_read(value, "i", &id);
        if (r < 0) return r;
        of(userdata).application_id = id;
        return 0;
    }
    // The category is read only to consume the argument; every category answers as the Locale
    // property does.
    static int application_locale(sd_bus_message* m, void*, sd_bus_error*) {
        std::uint32_t category = 0;
        const int r = api().sd_bus_message_read(m, "u", &category);
        if (r < 0) return r;
        return api().sd_bus_reply_method_return(m, "s", "en");
    }
    // Clients stay on the accessibility bus: there is no private address.
    static int bus_address(sd_bus_message* m, void*, sd_bus_error*) {
        return api().sd_bus_reply_method_return(m, "s", "");
    }

    // ---- org.a11y.atspi.Component ----

    static int coord_type_ok(std::uint32_t type, sd_bus_error* error) {
        // Coordinate types 0 to 2 pass with 0; anything else returns a negative errno with
        // InvalidArgs set, which callers return as is.
        if (type <= coord_parent) return 0;
        return api().sd_bus_error_set(error, invalid_args, fmt::format("unknown coordinate type {}", type).c_str());
    }
    static int extents(sd_bus_message* m, void* userdata, sd_bus_error* error) {
        return on_object(m, userdata, error, [&](Bridge& self, const Object& o) {
            std::uint32_t type = 0;
            int r = api().sd_bus_message_read(m, "u", &type);
            if (r < 0) return r;
            if ((r = coord_type_ok(type, error)) < 0) return r;
            const Extents e = self.extents_of(o, type);
            return api().sd_bus_reply_method_return(m, "(iiii)", e.x, e.y, e.width, e.height);
        });
    }
    static int position(sd_bus_message* m, void* userdata, sd_bus_error* error) {
        return on_object(m, userdata, error, [&](Bridge& self, const Object& o) {
            std::uint32_t type = 0;
            int r = api().sd_bus_message_read(m, "u", &type);
            if (r < 0) return r;
            if ((r = coord_type_ok(type, error)) < 0) return r;
            const Extents e = self.extents_of(o, type);
            return api().sd_bus_reply_method_return(m, "ii", e.x, e.y);
        });
    }
    // Size does not depend on the coordinate type, so window coordinates are used.
    static int size(sd_bus_message* m, void* userdata, sd_bus_error* error) {
        return on_object(m, userdata, error, [&](Bridge& self, const Object& o) {
            const Extents e = self.extents_of(o, coord_window);
            return api().sd_bus_reply_method_return(m, "ii", e.width, e.height);
        });
    }
    // sd-bus booleans are passed as int, hence the widening.
    static int contains_call(sd_bus_message* m, void* userdata, sd_bus_error* error) {
        return on_object(m, userdata, error, [&](Bridge& self, const Object& o) {
            std::int32_t x = 0, y = 0;
            std::uint32_t type = 0;
            int r = api().sd_bus_message_read(m, "iiu", &x, &y, &type);
            if (r < 0) return r;
            if ((r = coord_type_ok(type, error)) < 0) return r;
            return api().sd_bus_reply_method_return(m, "b", int(contains(self.extents_of(o, type), x, y)));
        });
    }
    // Only the frame searches, testing the point against each child's extents in the requested
    // coordinate type. A child object, or a point that hits nothing, answers an empty name with
    // null_path.
    static int accessible_at_point(sd_bus_message* m, void* userdata, sd_bus_error* error) {
        return on_object(m, userdata, error, [&](Bridge& self, const Object& o) {
            std::int32_t x = 0, y = 0;
            std::uint32_t type = 0;
            int r = api().sd_bus_message_read(m, "iiu", &x, &y, &type);
            if (r < 0) return r;
            if ((r = coord_type_ok(type, error)) < 0) return r;
            if (o.kind == Kind::Frame) {
                // The last drawn is on top.
                for (std::size_t i = self.current.children.size(); i-- > 0;) {
                    const Node& child = self.current.children[i];
                    if (contains(child_extents(self.current, child, type), x, y))
                        return api().sd_bus_reply_method_return(m, "(so)", self.unique_name.c_str(),
                                                                child.path.c_str());
                }
            }
            return api().sd_bus_reply_method_return(m, "(so)", "", null_path);
        });
    }
    static int layer(sd_bus_message* m, void* userdata, sd_bus_error* error) {
        return on_object(m, userdata, error, [&](Bridge&, const Object& o) {
            // The toolkit's numbers: a window, or a widget inside one.
            return api().sd_bus_reply_method_return(m, "u", std::uint32_t(o.kind == Kind::Frame ? 7 : 3));
        });
    }
    // Signature n is a signed 16-bit integer, hence the cast.
    static int mdi_z_order(sd_bus_message* m, void* userdata, sd_bus_error* error) {
        return on_object(m, userdata, error, [&](Bridge&, const Object&) {
            return api().sd_bus_reply_method_return(m, "n", std::int16_t(0));
        });
    }
    // Focus moves only with the keyboard in these windows.
    static int grab_focus(sd_bus_message* m, void* userdata, sd_bus_error* error) {
        // Every request answers false and moves nothing.
        return on_object(m, userdata, error,
                         [&](Bridge&, const Object&) { return api().sd_bus_reply_method_return(m, "b", 0); });
    }
    static int alpha(sd_bus_message* m, void* userdata, sd_bus_error* error) {
        return on_object(m, userdata, error,
                         [&](Bridge&, const Object&) { return api().sd_bus_reply_method_return(m, "d", 1.0); });
    }

    // ---- org.a11y.atspi.Action ----

    static int get_n_actions(sd_bus*, const char* path, const char*, const char*, sd_bus_message* reply, void* userdata,
                             sd_bus_error* error) {
        // Root and frame have no node and report 0; a clickable child reports 1.
        return property(path, reply, userdata, error, [](Bridge&, const Object& o, sd_bus_message* r) {
            return api().sd_bus_message_append(r, "i", std::int32_t(o.node && o.node->clickable ? 1 : 0));
        });
    }

    // Only reached for clickable children, whose node is set. A check box named Mute gives "Turns
    // Mute on or off"; a button named Save gives "Presses Save".
    static std::string description(const Object& o) {
        return o.node->role == role_check_box ? "Turns " + o.node->name + " on or off" : "Presses " + o.node->name;
    }

    // The one action's text for index 0; an error for any other index.
    template <typename Text>
    static int action_text(sd_bus_message* m, void* userdata, sd_bus_error* error, Text&& text) {
        // text runs only after the node and clickable checks, so it can rely on a clickable
        // child's node.
        return on_object(m, userdata, error, [&](Bridge&, const Object& o) {
            std::int32_t index = 0;
            int r = api().sd_bus_message_read(m, "i", &index);
            if (r < 0) return r;
            if (index != 0 || !o.node || !o.node->clickable)
                return api().sd_bus_error_set(error, invalid_args, fmt::format("no action {}", index).c_str());
            return api().sd_bus_reply_method_return(m, "s", text(o).c_str());
        });
    }
    static int action_name(sd_bus_message* m, void* userdata, sd_bus_error* error) {
        return action_text(m, userdata, error, [](const Object&) { return std::string(click); });
    }
    static int action_description(sd_bus_message* m, void* userdata, sd_bus_error* error) {
        return action_text(m, userdata, error, [](const Object& o) { return description(o); });
    }
    static int key_binding(sd_bus_message* m, void* userdata, sd_bus_error* error) {
        return action_text(m, userdata, error, [](const Object&) { return std::string(); });
    }
    // A clickable child gets one entry of name, description and key binding; every other object
    // gets an empty array.
    static int actions(sd_bus_message* m, void* userdata, sd_bus_error* error) {
        return on_object(m, userdata, error, [&](Bridge&, const Object& o) {
            if (!o.node || !o.node->clickable) return api().sd_bus_reply_method_return(m, "a(sss)", 0);
            return api().sd_bus_reply_method_return(m, "a(sss)", 1, click, description(o).c_str(), "");
        });
    }
    // The click is run by the UI thread in its next frame, as a mouse click
    // would be; the answer says whether it was taken.
    static int do_action(sd_bus_message* m, void* userdata, sd_bus_error* error) {
        // A disabled control is refused without queueing anything, and so is a click the full
        // queue turns away; both answer false, not an error.
        return on_object(m, userdata, error, [&](Bridge& self, const Object& o) {
            std::int32_t index = 0;
            int r = api().sd_bus_message_read(m, "i", &index);
            if (r < 0) return r;
            if (index != 0 || !o.node || !o.node->clickable)
                return api().sd_bus_error_set(error, invalid_args, fmt::format("no action {}", index).c_str());
            const bool taken = o.node->enabled && self.exchange.queue_action(o.node->id);
            return api().sd_bus_reply_method_return(m, "b", int(taken));
        });
    }

    // ---- org.a11y.atspi.Cache: every object is read on demand ----

    static int cache_items(sd_bus_message* m, void*, sd_bus_error*) {
        // An empty array.
        return api().sd_bus_reply_method_return(m, "a((so)(so)(so)iiassusau)", 0);
    }

    // Every handler is wrapped by guarded_method or guarded_property, and anyone lets unprivileged
    // callers use them. Locale, AccessibleId and the Application strings are marked const, telling
    // clients they never change. Name, Parent, ChildCount and NActions follow the snapshot and are
    // not const.
    void build_tables() {
        constexpr auto anyone = SD_BUS_VTABLE_UNPRIVILEGED;
        constexpr auto fixed = SD_BUS_VTABLE_PROPERTY_CONST;
        accessible_table = {{
            vtable_start(),
            SD_BUS_PROPERTY("Name", "s", guarded_property<get_name>, 0, 0),
            SD_BUS_PROPERTY("Description", "s", guarded_property<get_empty>, 0, 0),
            SD_BUS_PROPERTY("Parent", "(so)", guarded_property<get_parent>, 0, 0),
            SD_BUS_PROPERTY("ChildCount", "i", guarded_property<get_child_count>, 0, 0),
            SD_BUS_PROPERTY("Locale", "s", guarded_property<get_locale>, 0, fixed),
            SD_BUS_PROPERTY("AccessibleId", "s", guarded_property<get_empty>, 0, fixed),
            SD_BUS_METHOD("GetChildAtIndex", "i", "(so)", guarded_method<child_at_index>, anyone),
            SD_BUS_METHOD("GetChildren", "", "a(so)", guarded_method<children>, anyone),
            SD_BUS_METHOD("GetIndexInParent", "", "i", guarded_method<index_in_parent>, anyone),
            SD_BUS_METHOD("GetRelationSet", "", "a(ua(so))", guarded_method<relation_set>, anyone),
            SD_BUS_METHOD("GetRole", "", "u", guarded_method<role>, anyone),
            SD_BUS_METHOD("GetRoleName", "", "s", guarded_method<role_name_call>, anyone),
            SD_BUS_METHOD("GetLocalizedRoleName", "", "s", guarded_method<role_name_call>, anyone),
            SD_BUS_METHOD("GetState", "", "au", guarded_method<state>, anyone),
            SD_BUS_METHOD("GetAttributes", "", "a{ss}", guarded_method<attributes>, anyone),
            SD_BUS_METHOD("GetApplication", "", "(so)", guarded_method<application>, anyone),
            SD_BUS_METHOD("GetInterfaces", "", "as", guarded_method<interfaces_call>, anyone),
            SD_BUS_VTABLE_END,
        }};
        application_table = {{
            vtable_start(),
            SD_BUS_PROPERTY("ToolkitName", "s", guarded_property<get_toolkit>, 0, fixed),
            SD_BUS_PROPERTY("Version", "s", guarded_property<get_version>, 0, fixed),
            SD_BUS_PROPERTY("AtspiVersion", "s", guarded_property<get_atspi_version>, 0, fixed),
            SD_BUS_WRITABLE_PROPERTY("Id", "i", guarded_property<get_id>, guarded_property<set_id>, 0, anyone),
            SD_BUS_METHOD("GetLocale", "u", "s", guarded_method<application_locale>, anyone),
            SD_BUS_METHOD("GetApplicationBusAddress", "", "s", guarded_method<bus_address>, anyone),
            SD_BUS_VTABLE_END,
        }};
        component_table = {{
            vtable_start(),
            SD_BUS_METHOD("Contains", "iiu", "b", guarded_method<contains_call>, anyone),
            SD_BUS_METHOD("GetAccessibleAtPoint", "iiu", "(so)", guarded_method<accessible_at_point>, anyone),
            SD_BUS_METHOD("GetExtents", "u", "(iiii)", guarded_method<extents>, anyone),
            SD_BUS_METHOD("GetPosition", "u", "ii", guarded_method<position>, anyone),
            SD_BUS_METHOD("GetSize", "", "ii", guarded_method<size>, anyone),
            SD_BUS_METHOD("GetLayer", "", "u", guarded_method<layer>, anyone),
            SD_BUS_METHOD("GetMDIZOrder", "", "n", guarded_method<mdi_z_order>, anyone),
            SD_BUS_METHOD("GrabFocus", "", "b", guarded_method<grab_focus>, anyone),
            SD_BUS_METHOD("GetAlpha", "", "d", guarded_method<alpha>, anyone),
            SD_BUS_VTABLE_END,
        }};
        action_table = {{
            vtable_start(),
            SD_BUS_PROPERTY("NActions", "i", guarded_property<get_n_actions>, 0, 0),
            SD_BUS_METHOD("GetDescription", "i", "s", guarded_method<action_description>, anyone),
            SD_BUS_METHOD("GetName", "i", "s", guarded_method<action_name>, anyone),
            SD_BUS_METHOD("GetLocalizedName", "i", "s", guarded_method<action_name>, anyone),
            SD_BUS_METHOD("GetKeyBinding", "i", "s", guarded_method<key_binding>, anyone),
            SD_BUS_METHOD("GetActions", "", "a(sss)", guarded_method<actions>, anyone),
            SD_BUS_METHOD("DoAction", "i", "b", guarded_method<do_action>, anyone),
            SD_BUS_VTABLE_END,
        }};
        cache_table = {{
            vtable_start(),
            SD_BUS_METHOD("GetItems", "", "a((so)(so)(so)iiassusau)", guarded_method<cache_items>, anyone),
            SD_BUS_VTABLE_END,
        }};
    }

    // Registers the four interface tables as fallbacks on object_prefix, so every path below it is
    // offered to find. It stops at the first failure with a negative errno; tables already added
    // stay in slots until the Bridge goes.
    int export_objects() {
        build_tables();
        const std::string prefix(object_prefix);
        const std::pair<const char*, const sd_bus_vtable*> tables[] = {
            {accessible_interface, accessible_table.data()},
            {application_interface, application_table.data()},
            {component_interface, component_table.data()},
            {action_interface, action_table.data()},
        };
        for (const auto& [interface, table] : tables) {
            sd_bus_slot* slot = nullptr;
            const int r = api().sd_bus_add_fallback_vtable(bus.get(), &slot, prefix.c_str(), interface, table,
                                                           &guarded_find<find>, this);
            if (r < 0) return r;
            slots.emplace_back(slot);
        }
        // The cache is registered with no find callback, as a plain object at its own path.
        sd_bus_slot* slot = nullptr;
        const int r =
            api().sd_bus_add_object_vtable(bus.get(), &slot, cache_path, cache_interface, cache_table.data(), this);
        if (r < 0) return r;
        slots.emplace_back(slot);
        return 0;
    }

    // ---- registration and events ----

    static int on_embedded(sd_bus_message* m, void* userdata, sd_bus_error*) {
        // A reply that is a method error leaves parent_name and parent_path as they were.
        Bridge& self = of(userdata);
        if (api().sd_bus_message_is_method_error(m, nullptr)) return 0;  // no registry: nobody looks
        const char *name = nullptr, *path = nullptr;
        // name and path point into the reply message and are copied into the members before the
        // message is freed; a malformed reply is ignored.
        if (api().sd_bus_message_read(m, "(so)", &name, &path) < 0) return 0;
        self.parent_name = name;
        self.parent_path = path;
        return 0;
    }

    // Objects are exported before this is called, so any call the registry makes back finds them.
    // The call is asynchronous: the serve loop runs while it waits, and on_embedded records the
    // answer. A negative errno means the call could not be built or queued.
    int embed() {
        sd_bus_message* raw = nullptr;
        int r = api().sd_bus_message_new_method_call(bus.get(), &raw, "org.a11y.atspi.Registry",
                                                     std::string(root_path).c_str(), "org.a11y.atspi.Socket", "Embed");
        if (r < 0) return r;
        bus::Message call(raw);
        r = api().sd_bus_message_append(raw, "(so)", unique_name.c_str(), std::string(root_path).c_str());
        if (r < 0) return r;
        sd_bus_slot* slot = nullptr;
        r = api().sd_bus_call_async(bus.get(), &slot, raw, &guarded_method<on_embedded>, this, bus::call_limit_usec);
        if (r < 0) return r;
        embed_call.reset(slot);
        return 0;
    }

    // The body is the detail string, detail1, a detail2 of 0, a variant holding int 0 and an empty
    // property dictionary. Each result goes to signal_failures with the member name, and a failed
    // signal does not stop the loop.
    void emit_event(const std::string& path, const char* member, const char* detail, std::int32_t detail1) {
        signal_failures.note(
            member, api().sd_bus_emit_signal(bus.get(), path.c_str(), "org.a11y.atspi.Event.Object", member,
                                             "siiva{sv}", detail, detail1, std::int32_t(0), "i", std::int32_t(0), 0));
    }

    // Changes are computed before current is replaced, and the signals go out after, so any call a
    // client makes in response already sees the new snapshot.
    void apply(Snapshot next) {
        const std::vector<Change> changes = changes_between(current, next);
        current = std::move(next);
        const std::string frame(frame_path);
        for (const Change& c : changes) {
            switch (c.kind) {
                case Change::Kind::ChildRemoved:
                case Change::Kind::ChildAdded:
                    // Sent from the frame's path: detail1 is the index in the frame, and the
                    // variant carries the child's reference.
                    signal_failures.note("ChildrenChanged",
                                         api().sd_bus_emit_signal(
                                             bus.get(), frame.c_str(), "org.a11y.atspi.Event.Object", "ChildrenChanged",
                                             "siiva{sv}", c.kind == Change::Kind::ChildAdded ? "add" : "remove",
                                             c.index, std::int32_t(0), "(so)", unique_name.c_str(), c.path.c_str(), 0));
                    break;
                case Change::Kind::Checked:
                    emit_event(c.path, "StateChanged", "checked", c.value ? 1 : 0);
                    break;
                case Change::Kind::Focused:
                    emit_event(c.path, "StateChanged", "focused", c.value ? 1 : 0);
                    // Gaining focus also sends a Focus event; losing it sends only the state
                    // change.
                    if (c.value)
                        signal_failures.note(
                            "Focus", api().sd_bus_emit_signal(bus.get(), c.path.c_str(), "org.a11y.atspi.Event.Focus",
                                                              "Focus", "siiva{sv}", "", std::int32_t(0),
                                                              std::int32_t(0), "i", std::int32_t(0), 0));
                    break;
            }
        }
    }
};

// The accessibility bus's address: AT_SPI_BUS_ADDRESS when set, else the
// session bus's answer to org.a11y.Bus.GetAddress within its limit. None
// when there is no such bus, or the bridge is stopped meanwhile.
struct AddressAnswer {
    // Set by on_address whether or not the reply is an error, so the wait loop ends either way.
    bool done = false;
    std::optional<std::string> address;
};

// An error reply, a malformed one or an empty address leaves address unset.
int on_address(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto& answer = *static_cast<AddressAnswer*>(userdata);
    answer.done = true;
    if (api().sd_bus_message_is_method_error(m, nullptr)) return 0;
    const char* address = nullptr;
    if (api().sd_bus_message_read(m, "s", &address) >= 0 && address && *address) answer.address = address;
    return 0;
}

// The session connection is opened only for this call and closed on return.
std::optional<std::string> accessibility_bus_address(A11yExchange& exchange) {
    if (auto address = env_nonempty("AT_SPI_BUS_ADDRESS")) return address;
    auto session = bus::open_session_bus("velmora-a11y-lookup");
    if (!session) return std::nullopt;
    sd_bus* b = session->get();
    sd_bus_message* raw = nullptr;
    if (api().sd_bus_message_new_method_call(b, &raw, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress") <
        0)
        return std::nullopt;
    bus::Message call(raw);
    AddressAnswer answer;
    sd_bus_slot* raw_slot = nullptr;
    if (api().sd_bus_call_async(b, &raw_slot, raw, &guarded_method<on_address>, &answer, address_limit_usec) < 0)
        return std::nullopt;
    // Declared after answer, so it is destroyed first and the callback cannot write into an answer
    // that is gone.
    bus::Slot slot(raw_slot);
    // The local deadline runs one second past the call's own timeout, so sd-bus normally delivers
    // its timeout error first and on_address marks the answer done.
    const auto deadline = Clock::now() + std::chrono::microseconds(address_limit_usec) + std::chrono::seconds(1);
    // The loop ends on an answer, a stop request (whose eventfd write wakes the wait), the
    // deadline or a bus error. process_pending may run on_address, hence the second check before
    // sleeping.
    while (!answer.done && !exchange.stop_requested() && Clock::now() < deadline) {
        if (bus::process_pending(b) < 0) break;
        if (answer.done) break;
        if (bus::wait_for_work(b, exchange.wake_fd(), deadline) < 0) break;
    }
    return answer.address;
}

// Runs the whole bridge on the bus thread; any failure just returns, leaving the window off the
// bus. The unique name is read before the tables are exported because they name it, and the first
// snapshot is taken before export so the first answers describe the window.
void serve(A11yExchange& exchange) {
    if (!libsystemd::load()) return;
    const auto address = accessibility_bus_address(exchange);
    // The lookup can take seconds, so a stop requested meanwhile is checked before connecting.
    if (!address || exchange.stop_requested()) return;
    auto bus = bus::open_bus(*address, "velmora-a11y");
    if (!bus) return;
    Bridge bridge(exchange, std::move(*bus));
    const char* unique = nullptr;
    if (api().sd_bus_get_unique_name(bridge.bus.get(), &unique) < 0 || unique == nullptr) return;
    bridge.unique_name = unique;
    // The first snapshot is set directly rather than through apply, so no change signals go out
    // for the initial tree.
    if (auto first = exchange.take_snapshot()) bridge.current = std::move(*first);
    if (bridge.export_objects() < 0 || bridge.embed() < 0) return;
    sd_bus* b = bridge.bus.get();
    // Each pass applies the latest snapshot before serving calls, then sleeps with no deadline
    // until the bus has work or publish or request_stop writes the eventfd.
    while (!exchange.stop_requested()) {
        if (auto next = exchange.take_snapshot()) bridge.apply(std::move(*next));
        if (bus::process_pending(b) < 0) break;
        if (bus::wait_for_work(b, exchange.wake_fd(), std::nullopt) < 0) break;
    }
    // The slots go before the connection.
    bridge.embed_call.reset();
    bridge.slots.clear();
}

}  // namespace

// The eventfd is non-blocking, so take_snapshot's read never waits. The thread holds its own
// shared_ptr to the exchange. If the eventfd or the thread cannot be made, the result is null; a
// bridge made before a thread failure is destroyed with no thread to join.
std::shared_ptr<A11yBridge> A11yBridge::start(RepaintRequest repaint) {
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) return nullptr;
    auto exchange = std::make_shared<A11yExchange>(std::move(wake), std::move(repaint));
    auto bridge = std::make_shared<A11yBridge>(exchange);
    auto thread = try_start_thread([exchange] {
        // Whatever goes wrong here only takes the window off the bus.
        try {
            serve(*exchange);
        } catch (...) {}
    });
    if (!thread) return nullptr;
    bridge->thread_ = std::move(*thread);
    return bridge;
}

// Stop is requested first, and its wake ends the thread's wait, so the join returns once the
// thread sees the flag at its next check.
A11yBridge::~A11yBridge() {
    exchange_->request_stop();
    if (thread_.joinable()) thread_.join();
}

}  // namespace velmora
