/*
 * Serves the window's accessible objects on the accessibility bus from the snapshot held in
 * A11yObjects::current: a root application object, a frame, and one object for each child node. No
 * object is registered on its own. export_on installs one fallback vtable per interface under a
 * single prefix, and for each incoming call find resolves the path against the current snapshot
 * and says whether that object carries the interface. Each handler resolves the path again,
 * answers from the snapshot, and replies UnknownObject when the object has gone. DoAction only
 * queues a click on the exchange, and the UI thread runs it later.
 */
#include "gui/window/a11y/a11y_objects.h"

#include <cstring>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "gui/sd_bus_api.h"
#include "gui/window/a11y/a11y_bridge.h"
#include "gui/window/window_settings.h"

namespace velmora {

using libsystemd::api;
using libsystemd::guarded_find;
using libsystemd::guarded_method;
using libsystemd::guarded_property;
using libsystemd::vtable_start;
using namespace a11y;

namespace {

// The AT-SPI interface names served here, along with standard D-Bus error names used in replies.
constexpr const char* accessible_interface = "org.a11y.atspi.Accessible";
constexpr const char* application_interface = "org.a11y.atspi.Application";
constexpr const char* component_interface = "org.a11y.atspi.Component";
constexpr const char* action_interface = "org.a11y.atspi.Action";
constexpr const char* cache_interface = "org.a11y.atspi.Cache";
constexpr const char* cache_path = "/org/a11y/atspi/cache";
constexpr const char* invalid_args = "org.freedesktop.DBus.Error.InvalidArgs";
constexpr const char* unknown_object = "org.freedesktop.DBus.Error.UnknownObject";
// The name of the single action that clickable children offer.
constexpr const char* click = "click";

// None marks a path that matches no object.
enum class Kind : std::uint8_t { None, Root, Frame, Child };

// node points into current's children and is valid only within the call that resolved it, because
// the next snapshot replaces current. index is 0 for root and frame, the found index for a child,
// and -1 for None.
struct Object {
    Kind kind = Kind::None;
    const Node* node = nullptr;  // children only
    int index = -1;
};

// Names the role numbers used here for GetRoleName. Any other role is called unknown.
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

// Every handler's userdata is the A11yObjects that export_on passed as this.
A11yObjects& of(void* userdata) { return *static_cast<A11yObjects*>(userdata); }

// Root and frame have fixed paths. Any other path is looked up among the current children, so a
// child's path resolves only while the latest snapshot still holds it.
Object resolve(const A11yObjects& self, std::string_view path) {
    if (path == root_path) return {Kind::Root, nullptr, 0};
    if (path == frame_path) return {Kind::Frame, nullptr, 0};
    const Found found = find_child(self.current, path);
    if (found.node) return {Kind::Child, found.node, found.index};
    return {};
}

// The root has Application but no Component, and only a clickable child adds Action. None has no
// interfaces, so find rejects it.
std::vector<const char*> interfaces(const Object& o) {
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
int find(sd_bus*, const char* path, const char* interface, void* userdata, void** found, sd_bus_error*) {
    // A path with no object, or one lacking the interface, returns 0, and sd-bus then replies with
    // its own error. A match hands back the single A11yObjects that all paths share.
    for (const char* name : interfaces(resolve(of(userdata), path))) {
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
int on_object(sd_bus_message* m, void* userdata, sd_bus_error* error, Body&& body) {
    A11yObjects& self = of(userdata);
    const char* path = api().sd_bus_message_get_path(m);
    // A message without a path resolves like the empty path, which matches nothing.
    const Object o = resolve(self, path ? path : "");
    if (o.kind == Kind::None) return api().sd_bus_error_set(error, unknown_object, "no such accessible object");
    return body(self, o);
}
template <typename Body>
int property(const char* path, sd_bus_message* reply, void* userdata, sd_bus_error* error, Body&& body) {
    // Does the same check for property getters, which receive the path as an argument rather than
    // reading it from a message.
    A11yObjects& self = of(userdata);
    const Object o = resolve(self, path ? path : "");
    if (o.kind == Kind::None) return api().sd_bus_error_set(error, unknown_object, "no such accessible object");
    return body(self, o, reply);
}

// For example, GetChildAtIndex(3) on a frame with two children replies InvalidArgs "no child at
// index 3".
int bad_index(sd_bus_error* error, std::int32_t index) {
    return api().sd_bus_error_set(error, invalid_args, fmt::format("no child at index {}", index).c_str());
}

// Children hang under the frame, and the frame hangs under the root. The root's own parent is
// handled in get_parent.
std::string path_of_parent(const Object& o) {
    return o.kind == Kind::Child ? std::string(frame_path) : std::string(root_path);
}

// A child takes its role from its node.
std::uint32_t role_of(const Object& o) {
    if (o.kind == Kind::Root) return role_application;
    if (o.kind == Kind::Frame) return role_frame;
    return o.node->role;
}

// The root is named by the fixed window_title and the frame by the snapshot's title; the two can
// differ.
std::string name_of(const A11yObjects& self, const Object& o) {
    if (o.kind == Kind::Root) return std::string(window_title);
    if (o.kind == Kind::Frame) return self.current.title;
    return o.node->name;
}

// The root reports an empty state set.
StateSet states_of(const A11yObjects& self, const Object& o) {
    if (o.kind == Kind::Root) return {};
    if (o.kind == Kind::Frame) return frame_states(self.current);
    return o.node->states;
}

// The root has one child, the frame. The frame has the snapshot's children, and a child has none.
int child_count(const A11yObjects& self, const Object& o) {
    if (o.kind == Kind::Root) return 1;
    if (o.kind == Kind::Frame) return static_cast<int>(self.current.children.size());
    return 0;
}

// The path of child `index` of `o`, or none.
std::optional<std::string> child_path(const A11yObjects& self, const Object& o, std::int32_t index) {
    // The range check comes first, so index 1 on the root, or -1 on any object, gives none.
    if (index < 0 || index >= child_count(self, o)) return std::nullopt;
    if (o.kind == Kind::Root) return std::string(frame_path);
    return self.current.children[static_cast<std::size_t>(index)].path;
}

// Only frames and children reach this function. The root lacks Component, so find keeps Component
// calls off it.
Extents extents_of(const A11yObjects& self, const Object& o, std::uint32_t coord_type) {
    return o.kind == Kind::Frame ? frame_extents(self.current, coord_type)
                                 : child_extents(self.current, *o.node, coord_type);
}

// ---- org.a11y.atspi.Accessible ----

int get_name(sd_bus*, const char* path, const char*, const char*, sd_bus_message* reply, void* userdata,
             sd_bus_error* error) {
    // Properties are read from the snapshot on every Get, so they follow each applied snapshot.
    return property(path, reply, userdata, error, [](A11yObjects& self, const Object& o, sd_bus_message* r) {
        return api().sd_bus_message_append(r, "s", name_of(self, o).c_str());
    });
}
// Serves Description and AccessibleId, which are always empty.
int get_empty(sd_bus*, const char* path, const char*, const char*, sd_bus_message* reply, void* userdata,
              sd_bus_error* error) {
    return property(path, reply, userdata, error, [](A11yObjects&, const Object&, sd_bus_message* r) {
        return api().sd_bus_message_append(r, "s", "");
    });
}
int get_locale(sd_bus*, const char* path, const char*, const char*, sd_bus_message* reply, void* userdata,
               sd_bus_error* error) {
    return property(path, reply, userdata, error, [](A11yObjects&, const Object&, sd_bus_message* r) {
        return api().sd_bus_message_append(r, "s", "en");
    });
}
int get_parent(sd_bus*, const char* path, const char*, const char*, sd_bus_message* reply, void* userdata,
               sd_bus_error* error) {
    // The root's parent is whatever the registry's Embed answer named. Every other object points
    // at its parent on this same connection.
    return property(path, reply, userdata, error, [](A11yObjects& self, const Object& o, sd_bus_message* r) {
        if (o.kind == Kind::Root)
            return api().sd_bus_message_append(r, "(so)", self.parent_name.c_str(), self.parent_path.c_str());
        return api().sd_bus_message_append(r, "(so)", self.unique_name.c_str(), path_of_parent(o).c_str());
    });
}
int get_child_count(sd_bus*, const char* path, const char*, const char*, sd_bus_message* reply, void* userdata,
                    sd_bus_error* error) {
    return property(path, reply, userdata, error, [](A11yObjects& self, const Object& o, sd_bus_message* r) {
        return api().sd_bus_message_append(r, "i", std::int32_t(child_count(self, o)));
    });
}

int child_at_index(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    // Replies with this connection's unique name and the child's path, or with InvalidArgs when
    // the index is out of range.
    return on_object(m, userdata, error, [&](A11yObjects& self, const Object& o) {
        std::int32_t index = 0;
        int r = api().sd_bus_message_read(m, "i", &index);
        if (r < 0) return r;
        const auto path = child_path(self, o, index);
        if (!path) return bad_index(error, index);
        return api().sd_bus_reply_method_return(m, "(so)", self.unique_name.c_str(), path->c_str());
    });
}
int children(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    return on_object(m, userdata, error, [&](A11yObjects& self, const Object& o) {
        // Builds the whole array in one reply. The first failing append stops the loop, and its
        // error is returned.
        return bus::reply(m, [&](sd_bus_message* reply) {
            int r = api().sd_bus_message_open_container(reply, 'a', "(so)");
            for (int i = 0; r >= 0 && i < child_count(self, o); ++i)
                r = api().sd_bus_message_append(reply, "(so)", self.unique_name.c_str(),
                                                child_path(self, o, i)->c_str());
            if (r >= 0) r = api().sd_bus_message_close_container(reply);
            return r;
        });
    });
}
int index_in_parent(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    return on_object(m, userdata, error, [&](A11yObjects&, const Object& o) {
        // The root reports -1 instead of the 0 that resolve gave it. The frame reports 0, and a
        // child its index in the frame.
        const std::int32_t index = o.kind == Kind::Root ? -1 : o.index;
        return api().sd_bus_reply_method_return(m, "i", index);
    });
}
int relation_set(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    // Always an empty relation set; the 0 is the array's element count, which sd-bus expects
    // before the elements.
    return on_object(m, userdata, error,
                     [&](A11yObjects&, const Object&) { return api().sd_bus_reply_method_return(m, "a(ua(so))", 0); });
}
int role(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    return on_object(m, userdata, error, [&](A11yObjects&, const Object& o) {
        return api().sd_bus_reply_method_return(m, "u", role_of(o));
    });
}
int role_name_call(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    return on_object(m, userdata, error, [&](A11yObjects&, const Object& o) {
        return api().sd_bus_reply_method_return(m, "s", std::string(role_name(role_of(o))).c_str());
    });
}
int state(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    return on_object(m, userdata, error, [&](A11yObjects& self, const Object& o) {
        const StateSet set = states_of(self, o);
        // The state set is two 32-bit words. The 2 is the array length, followed by both words.
        return api().sd_bus_reply_method_return(m, "au", 2, set[0], set[1]);
    });
}
int attributes(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    return on_object(m, userdata, error,
                     [&](A11yObjects&, const Object&) { return api().sd_bus_reply_method_return(m, "a{ss}", 0); });
}
int application(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    // Every object names the root as its application.
    return on_object(m, userdata, error, [&](A11yObjects& self, const Object&) {
        return api().sd_bus_reply_method_return(m, "(so)", self.unique_name.c_str(), std::string(root_path).c_str());
    });
}
int interfaces_call(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    // Lists exactly the interfaces that find accepts for this object.
    return on_object(m, userdata, error, [&](A11yObjects&, const Object& o) {
        return bus::reply(m, [&](sd_bus_message* reply) {
            int r = api().sd_bus_message_open_container(reply, 'a', "s");
            for (const char* name : interfaces(o))
                if (r >= 0) r = api().sd_bus_message_append(reply, "s", name);
            if (r >= 0) r = api().sd_bus_message_close_container(reply);
            return r;
        });
    });
}

// ---- org.a11y.atspi.Application ----

int get_toolkit(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    // Application properties ignore the path, because only the root carries this interface.
    return api().sd_bus_message_append(reply, "s", "Dear ImGui");
}
int get_version(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return api().sd_bus_message_append(reply, "s", IMGUI_VERSION);
}
int get_atspi_version(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return api().sd_bus_message_append(reply, "s", "2.1");
}
int get_id(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata, sd_bus_error*) {
    return api().sd_bus_message_append(reply, "i", of(userdata).application_id);
}
// The registry numbers the applications it embeds.
int set_id(sd_bus*, const char*, const char*, const char*, sd_bus_message* value, void* userdata, sd_bus_error*) {
    // Any id the registry writes is stored, and get_id returns it.
    std::int32_t id = 0;
    const int r = api().sd_bus_message_read(value, "i", &id);
    if (r < 0) return r;
    of(userdata).application_id = id;
    return 0;
}
int application_locale(sd_bus_message* m, void*, sd_bus_error*) {
    // The category is read and then unused. A call without it fails at the read, and every
    // category gets en.
    std::uint32_t category = 0;
    const int r = api().sd_bus_message_read(m, "u", &category);
    if (r < 0) return r;
    return api().sd_bus_reply_method_return(m, "s", "en");
}
// Clients stay on the accessibility bus: there is no private address.
int bus_address(sd_bus_message* m, void*, sd_bus_error*) { return api().sd_bus_reply_method_return(m, "s", ""); }

// ---- org.a11y.atspi.Component ----

int coord_type_ok(std::uint32_t type, sd_bus_error* error) {
    // Types up to coord_parent are accepted. A higher type is refused with InvalidArgs naming the
    // number.
    if (type <= coord_parent) return 0;
    return api().sd_bus_error_set(error, invalid_args, fmt::format("unknown coordinate type {}", type).c_str());
}
int extents(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    return on_object(m, userdata, error, [&](A11yObjects& self, const Object& o) {
        std::uint32_t type = 0;
        int r = api().sd_bus_message_read(m, "u", &type);
        if (r < 0) return r;
        if ((r = coord_type_ok(type, error)) < 0) return r;
        // The extents are computed in the client's coordinate type for each call, from the
        // snapshot's geometry.
        const Extents e = extents_of(self, o, type);
        return api().sd_bus_reply_method_return(m, "(iiii)", e.x, e.y, e.width, e.height);
    });
}
int position(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    return on_object(m, userdata, error, [&](A11yObjects& self, const Object& o) {
        std::uint32_t type = 0;
        int r = api().sd_bus_message_read(m, "u", &type);
        if (r < 0) return r;
        if ((r = coord_type_ok(type, error)) < 0) return r;
        // Takes the same extents as GetExtents and keeps only x and y.
        const Extents e = extents_of(self, o, type);
        return api().sd_bus_reply_method_return(m, "ii", e.x, e.y);
    });
}
int size(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    return on_object(m, userdata, error, [&](A11yObjects& self, const Object& o) {
        // GetSize takes no coordinate type, so the extents are asked for in coord_window and only
        // the size is kept.
        const Extents e = extents_of(self, o, coord_window);
        return api().sd_bus_reply_method_return(m, "ii", e.width, e.height);
    });
}
int contains_call(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    return on_object(m, userdata, error, [&](A11yObjects& self, const Object& o) {
        std::int32_t x = 0, y = 0;
        std::uint32_t type = 0;
        int r = api().sd_bus_message_read(m, "iiu", &x, &y, &type);
        if (r < 0) return r;
        if ((r = coord_type_ok(type, error)) < 0) return r;
        // The point and the box are compared in the same coordinate type that the client gave.
        return api().sd_bus_reply_method_return(m, "b", int(contains(extents_of(self, o, type), x, y)));
    });
}
int accessible_at_point(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    return on_object(m, userdata, error, [&](A11yObjects& self, const Object& o) {
        std::int32_t x = 0, y = 0;
        std::uint32_t type = 0;
        int r = api().sd_bus_message_read(m, "iiu", &x, &y, &type);
        if (r < 0) return r;
        if ((r = coord_type_ok(type, error)) < 0) return r;
        // Only the frame has children to hit. For a child, or a point that hits nothing, the reply
        // is the null reference: an empty name with a11y_null_path.
        if (o.kind == Kind::Frame) {
            // The last drawn is on top.
            for (std::size_t i = self.current.children.size(); i-- > 0;) {
                const Node& child = self.current.children[i];
                if (contains(child_extents(self.current, child, type), x, y))
                    return api().sd_bus_reply_method_return(m, "(so)", self.unique_name.c_str(), child.path.c_str());
            }
        }
        return api().sd_bus_reply_method_return(m, "(so)", "", a11y_null_path);
    });
}
int layer(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    return on_object(m, userdata, error, [&](A11yObjects&, const Object& o) {
        // The toolkit's numbers: a window, or a widget inside one.
        return api().sd_bus_reply_method_return(m, "u", std::uint32_t(o.kind == Kind::Frame ? 7 : 3));
    });
}
int mdi_z_order(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    return on_object(m, userdata, error, [&](A11yObjects&, const Object&) {
        // Always 0 for every object.
        return api().sd_bus_reply_method_return(m, "n", std::int16_t(0));
    });
}
// Focus moves only with the keyboard in these windows.
int grab_focus(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    return on_object(m, userdata, error,
                     [&](A11yObjects&, const Object&) { return api().sd_bus_reply_method_return(m, "b", 0); });
}
int alpha(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    // Every object reports itself fully opaque.
    return on_object(m, userdata, error,
                     [&](A11yObjects&, const Object&) { return api().sd_bus_reply_method_return(m, "d", 1.0); });
}

// ---- org.a11y.atspi.Action ----

int get_n_actions(sd_bus*, const char* path, const char*, const char*, sd_bus_message* reply, void* userdata,
                  sd_bus_error* error) {
    return property(path, reply, userdata, error, [](A11yObjects&, const Object& o, sd_bus_message* r) {
        // 1 for a clickable child, otherwise 0. o.node is checked so that a node-less object
        // counts 0.
        return api().sd_bus_message_append(r, "i", std::int32_t(o.node && o.node->clickable ? 1 : 0));
    });
}

// For example, a check box named Dark mode is described as "Turns Dark mode on or off", and a
// button named Save as "Presses Save".
std::string description(const Object& o) {
    return o.node->role == role_check_box ? "Turns " + o.node->name + " on or off" : "Presses " + o.node->name;
}

// The one action's text for index 0; an error for any other index.
template <typename Text>
int action_text(sd_bus_message* m, void* userdata, sd_bus_error* error, Text&& text) {
    // Shared by GetName, GetLocalizedName, GetDescription and GetKeyBinding. Each passes the text
    // for the single action; the key binding is always empty.
    return on_object(m, userdata, error, [&](A11yObjects&, const Object& o) {
        std::int32_t index = 0;
        int r = api().sd_bus_message_read(m, "i", &index);
        if (r < 0) return r;
        if (index != 0 || !o.node || !o.node->clickable)
            return api().sd_bus_error_set(error, invalid_args, fmt::format("no action {}", index).c_str());
        return api().sd_bus_reply_method_return(m, "s", text(o).c_str());
    });
}
int action_name(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    return action_text(m, userdata, error, [](const Object&) { return std::string(click); });
}
int action_description(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    return action_text(m, userdata, error, [](const Object& o) { return description(o); });
}
int key_binding(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    return action_text(m, userdata, error, [](const Object&) { return std::string(); });
}
int actions(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    return on_object(m, userdata, error, [&](A11yObjects&, const Object& o) {
        // An empty array (count 0) for anything not clickable. Otherwise one entry of name,
        // description and an empty key binding.
        if (!o.node || !o.node->clickable) return api().sd_bus_reply_method_return(m, "a(sss)", 0);
        return api().sd_bus_reply_method_return(m, "a(sss)", 1, click, description(o).c_str(), "");
    });
}
// The click is run by the UI thread in its next frame, as a mouse click
// would be; the answer says whether it was taken.
int do_action(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    return on_object(m, userdata, error, [&](A11yObjects& self, const Object& o) {
        std::int32_t index = 0;
        int r = api().sd_bus_message_read(m, "i", &index);
        if (r < 0) return r;
        if (index != 0 || !o.node || !o.node->clickable)
            return api().sd_bus_error_set(error, invalid_args, fmt::format("no action {}", index).c_str());
        // A disabled control answers false without queueing. An enabled one answers what
        // queue_action returns, which is false when the queue is full. The reply does not wait for
        // the click to run.
        const bool taken = o.node->enabled && self.exchange.queue_action(o.node->id);
        return api().sd_bus_reply_method_return(m, "b", int(taken));
    });
}

// ---- org.a11y.atspi.Cache: every object is read on demand ----

int cache_items(sd_bus_message* m, void*, sd_bus_error*) {
    // Replies with zero items.
    return api().sd_bus_reply_method_return(m, "a((so)(so)(so)iiassusau)", 0);
}

}  // namespace

int A11yObjects::export_on(sd_bus* bus) {
    // SD_BUS_VTABLE_UNPRIVILEGED lets unprivileged callers use the methods and the writable Id.
    // Properties marked fixed are declared constant.
    constexpr auto anyone = SD_BUS_VTABLE_UNPRIVILEGED;
    constexpr auto fixed = SD_BUS_VTABLE_PROPERTY_CONST;
    // The tables are members because sd-bus keeps pointers to them for as long as the slots live,
    // so they must outlive slots_.
    accessible_table_ = {{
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
    // Id is the only writable property; the registry sets it through set_id.
    application_table_ = {{
        vtable_start(),
        SD_BUS_PROPERTY("ToolkitName", "s", guarded_property<get_toolkit>, 0, fixed),
        SD_BUS_PROPERTY("Version", "s", guarded_property<get_version>, 0, fixed),
        SD_BUS_PROPERTY("AtspiVersion", "s", guarded_property<get_atspi_version>, 0, fixed),
        SD_BUS_WRITABLE_PROPERTY("Id", "i", guarded_property<get_id>, guarded_property<set_id>, 0, anyone),
        SD_BUS_METHOD("GetLocale", "u", "s", guarded_method<application_locale>, anyone),
        SD_BUS_METHOD("GetApplicationBusAddress", "", "s", guarded_method<bus_address>, anyone),
        SD_BUS_VTABLE_END,
    }};
    component_table_ = {{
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
    action_table_ = {{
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
    cache_table_ = {{
        vtable_start(),
        SD_BUS_METHOD("GetItems", "", "a((so)(so)(so)iiassusau)", guarded_method<cache_items>, anyone),
        SD_BUS_VTABLE_END,
    }};
    // Each interface gets one fallback vtable covering every path under the prefix, and find
    // decides which paths exist.
    const std::string prefix(object_prefix);
    const std::pair<const char*, const sd_bus_vtable*> tables[] = {
        {accessible_interface, accessible_table_.data()},
        {application_interface, application_table_.data()},
        {component_interface, component_table_.data()},
        {action_interface, action_table_.data()},
    };
    for (const auto& [interface, table] : tables) {
        sd_bus_slot* slot = nullptr;
        const int r =
            api().sd_bus_add_fallback_vtable(bus, &slot, prefix.c_str(), interface, table, &guarded_find<find>, this);
        // If an add fails, the slots added so far stay in slots_.
        if (r < 0) return r;
        slots_.emplace_back(slot);
    }
    // Cache is added separately as a single object at its own fixed path, outside the fallback
    // prefix.
    return bus::add_object(bus, slots_.emplace_back(), cache_path, cache_interface, cache_table_.data(), this);
}
}  // namespace velmora
