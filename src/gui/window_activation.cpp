#include "gui/window_activation.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "gui/xcb_api.h"

namespace velmora {

namespace {

// XCB hands every reply and error out in memory of malloc's.
struct FreeReply {
    void operator()(void* reply) const { std::free(reply); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeReply>;

// The connection to the X server, closed with the object (also one that
// failed to connect: XCB hands even that one out for closing).
class XConnection {
public:
    XConnection() : connection_(libxcb::api().xcb_connect(nullptr, &screen_)) {}
    XConnection(const XConnection&) = delete;
    XConnection& operator=(const XConnection&) = delete;
    ~XConnection() {
        if (connection_ != nullptr) libxcb::api().xcb_disconnect(connection_);
    }
    xcb_connection_t* get() const { return connection_; }
    bool broken() const { return connection_ == nullptr || libxcb::api().xcb_connection_has_error(connection_) != 0; }
    int screen() const { return screen_; }

private:
    int screen_ = 0;
    xcb_connection_t* connection_;
};

Result<xcb_window_t> root_window(const XConnection& x) {
    const auto& xcb = libxcb::api();
    auto screens = xcb.xcb_setup_roots_iterator(xcb.xcb_get_setup(x.get()));
    for (int i = 0; i < x.screen() && screens.rem > 0; ++i) xcb.xcb_screen_next(&screens);
    if (screens.rem <= 0 || screens.data == nullptr)
        return fail("the X server has no screen " + std::to_string(x.screen()));
    return screens.data->root;
}

// The property's 32-bit values when it has the given type, else none.
std::vector<std::uint32_t> values32(const xcb_get_property_reply_t* reply, xcb_atom_t type) {
    if (reply == nullptr || reply->type != type || reply->format != 32) return {};
    const auto& xcb = libxcb::api();
    const int bytes = xcb.xcb_get_property_value_length(reply);
    std::vector<std::uint32_t> values(bytes > 0 ? static_cast<std::size_t>(bytes) / 4 : 0);
    if (!values.empty()) std::memcpy(values.data(), xcb.xcb_get_property_value(reply), values.size() * 4);
    return values;
}

}  // namespace

Result<bool> activate_window_of_process(pid_t pid) {
    if (auto loaded = libxcb::load(); !loaded) return tl::unexpected(loaded.error());
    const auto& xcb = libxcb::api();
    XConnection x;
    if (x.broken()) return fail("cannot connect to the X server");
    auto root = root_window(x);
    if (!root) return tl::unexpected(root.error());

    // Names the window manager has made known; one that no program has used
    // yet has no atom (only_if_exists), and then no window carries it.
    const char* names[] = {"_NET_CLIENT_LIST", "_NET_WM_PID", "_NET_ACTIVE_WINDOW"};
    xcb_intern_atom_cookie_t atom_asks[3];
    for (int i = 0; i < 3; ++i)
        atom_asks[i] = xcb.xcb_intern_atom(x.get(), 1, static_cast<std::uint16_t>(std::strlen(names[i])), names[i]);
    xcb_atom_t atoms[3] = {XCB_ATOM_NONE, XCB_ATOM_NONE, XCB_ATOM_NONE};
    for (int i = 0; i < 3; ++i) {
        xcb_generic_error_t* error = nullptr;
        Reply<xcb_intern_atom_reply_t> reply(xcb.xcb_intern_atom_reply(x.get(), atom_asks[i], &error));
        Reply<xcb_generic_error_t> owned_error(error);
        if (reply) atoms[i] = reply->atom;
    }
    if (x.broken()) return fail("the X server closed the connection");
    const auto [client_list, wm_pid, active_window] = atoms;
    if (client_list == XCB_ATOM_NONE || wm_pid == XCB_ATOM_NONE || active_window == XCB_ATOM_NONE) return false;

    // Far more windows than a desktop holds; the rest would be ignored.
    constexpr std::uint32_t most_windows = 1u << 16;
    xcb_generic_error_t* list_error = nullptr;
    Reply<xcb_get_property_reply_t> list(xcb.xcb_get_property_reply(
        x.get(), xcb.xcb_get_property(x.get(), 0, *root, client_list, XCB_ATOM_WINDOW, 0, most_windows), &list_error));
    Reply<xcb_generic_error_t> owned_list_error(list_error);
    const auto clients = values32(list.get(), XCB_ATOM_WINDOW);

    // Every client is asked at once and the answers read after: one round
    // trip, not one per window. A window that is gone by then answers with an
    // error, which only means it is not the one.
    std::vector<xcb_get_property_cookie_t> pid_asks;
    pid_asks.reserve(clients.size());
    for (const xcb_window_t client : clients)
        pid_asks.push_back(xcb.xcb_get_property(x.get(), 0, client, wm_pid, XCB_ATOM_CARDINAL, 0, 1));
    xcb_window_t target = XCB_WINDOW_NONE;
    for (std::size_t i = 0; i < pid_asks.size(); ++i) {
        xcb_generic_error_t* error = nullptr;
        Reply<xcb_get_property_reply_t> reply(xcb.xcb_get_property_reply(x.get(), pid_asks[i], &error));
        Reply<xcb_generic_error_t> owned_error(error);
        const auto value = values32(reply.get(), XCB_ATOM_CARDINAL);
        if (target == XCB_WINDOW_NONE && !value.empty() && value[0] == static_cast<std::uint32_t>(pid))
            target = clients[i];
    }
    if (x.broken()) return fail("the X server closed the connection");
    if (target == XCB_WINDOW_NONE) return false;

    // The window manager's own request for activation. Source 2 (a pager):
    // the user asked for the window, so a manager that holds new windows
    // back from the focus lets this one through; no timestamp to give.
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = target;
    event.type = active_window;
    event.data.data32[0] = 2;
    event.data.data32[1] = XCB_CURRENT_TIME;
    event.data.data32[2] = XCB_WINDOW_NONE;
    const auto sent = xcb.xcb_send_event_checked(
        x.get(), 0, *root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
        reinterpret_cast<const char*>(&event));
    Reply<xcb_generic_error_t> refused(xcb.xcb_request_check(x.get(), sent));
    if (refused) return fail("the X server refused the activation (error " + std::to_string(refused->error_code) + ")");
    if (x.broken()) return fail("the X server closed the connection");
    return true;
}

}  // namespace velmora
