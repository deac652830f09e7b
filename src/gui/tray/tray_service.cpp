#include "gui/tray/tray_service.h"

#include <unistd.h>

#include <chrono>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "gui/bus.h"
#include "gui/sd_bus_api.h"
#include "gui/tray/tray_item.h"
#include "gui/tray/tray_menu.h"
#include "log/log.h"

namespace velmora {

using libsystemd::api;
using libsystemd::guarded_method;
using namespace bus;

namespace {

constexpr const char* watcher_path = "/StatusNotifierWatcher";
constexpr std::chrono::seconds reregister_limit{60};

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

}  // namespace

// ---- the update channel ----

Result<std::shared_ptr<TrayUpdates>> TrayUpdates::make() {
    auto fd = make_wake_fd();
    if (!fd) return tl::unexpected(fd.error());
    return std::make_shared<TrayUpdates>(std::move(*fd));
}

void TrayUpdates::wake() { bus::wake(wake_.get()); }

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
    clear_wake(wake_.get());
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

    Impl(std::unique_ptr<SyncTray> m, std::shared_ptr<TrayUpdates> u) : updates(std::move(u)), cell(std::move(m)) {}

    std::shared_ptr<TrayUpdates> updates;
    TrayModelCell cell;  // what the item and the menu show, under its lock

    // The bus and what hangs on it: used by one thread at a time (the
    // starting thread, then the service thread). The slots go first.
    Bus bus;
    std::string name;  // the well-known name the item is registered by
    TrayItem item;
    TrayMenu menu;
    Slot item_slot, menu_slot, watcher_match;
    Slot registration;  // the RegisterStatusNotifierItem call in flight
    Registration registered = Registration::waiting;
    std::string refusal;
    SignalFailures signal_failures{"The tray", [](const std::string& text) { log_app(text); }};

    static Impl& of(void* userdata) { return *static_cast<Impl*>(userdata); }

    // Waits for the watcher's answer for at most `limit`, answering the
    // desktop meanwhile.
    int register_item(std::chrono::microseconds limit) {
        sd_bus_message* raw = nullptr;
        int r = api().sd_bus_message_new_method_call(bus.get(), &raw, sni_watcher_name, watcher_path, sni_watcher_name,
                                                     "RegisterStatusNotifierItem");
        if (r < 0) return r;
        Message call(raw);
        if ((r = api().sd_bus_message_append_basic(raw, 's', name.c_str())) < 0) return r;
        sd_bus_slot* slot = nullptr;
        if ((r = api().sd_bus_call_async(bus.get(), &slot, raw, &guarded_method<on_registered>, this, usec(limit))) < 0)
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
            of(userdata).register_item(reregister_limit);
        return 0;
    }

    // The follower's change: the signals of exactly what changed.
    void apply(Phase phase, std::optional<std::string> detail) {
        std::lock_guard guard(cell.lock);
        const TrayChanges changes = cell.model->update(phase, std::move(detail));
        TrayItem::announce(bus.get(), *cell.model, changes, signal_failures);
        if (changes.menu) TrayMenu::announce_label(bus.get(), cell, signal_failures);
    }
};

TrayService::TrayService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TrayService::~TrayService() = default;

Result<std::unique_ptr<TrayService>> TrayService::start(std::unique_ptr<SyncTray> model,
                                                        std::shared_ptr<TrayUpdates> updates) {
    if (auto loaded = libsystemd::load(); !loaded) return tl::unexpected(loaded.error());
    auto bus = open_session_bus("velmora-tray", OnClose::drop);
    if (!bus) return tl::unexpected(bus.error());
    auto impl = std::make_unique<Impl>(std::move(model), std::move(updates));
    impl->bus = std::move(*bus);
    sd_bus* b = impl->bus.get();

    int r = impl->item.export_on(b, impl->cell, impl->item_slot);
    if (r < 0) return fail(failure_text("cannot export the tray icon", r), -r);
    r = impl->menu.export_on(b, impl->cell, impl->menu_slot);
    if (r < 0) return fail(failure_text("cannot export the tray menu", r), -r);
    // Before registering, so that a watcher that comes up from now on is heard of.
    r = watch_name_owner(b, impl->watcher_match, sni_watcher_name, &guarded_method<Impl::on_watcher_owner>, impl.get(),
                         Install::wait);
    if (r < 0) return fail(failure_text("cannot follow org.kde.StatusNotifierWatcher on the session bus", r), -r);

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
    r = impl->register_item(call_limit);
    if (r < 0) return fail(failure_text("cannot call org.kde.StatusNotifierWatcher", r), -r);
    const auto deadline = Clock::now() + call_limit + std::chrono::seconds(1);
    bool late = false;
    const Served served = serve(impl->bus, -1, [&] {
        late = impl->registered == Impl::Registration::waiting && Clock::now() >= deadline;
        return Turn::end_if(impl->registered != Impl::Registration::waiting || late, deadline);
    });
    if (served.why != Served::Why::asked)
        return fail(failure_text("lost the session bus", served.error), -served.error);
    if (late) return fail(fmt::format("org.kde.StatusNotifierWatcher did not answer within {} s", call_limit.count()));
    if (impl->registered == Impl::Registration::refused) return fail(impl->refusal);
    return std::unique_ptr<TrayService>(new TrayService(std::move(impl)));
}

void TrayService::run() {
    Impl& self = *impl_;
    const Served served = serve(self.bus, self.updates->wake_fd(), [&] {
        auto taken = self.updates->take();
        if (taken.shutdown) return Turn::end();
        if (taken.state) self.apply(taken.state->first, std::move(taken.state->second));
        return Turn::wait();
    });
    // Logged before the channel closes, so before the main loop can start
    // the tray that replaces this one.
    if (served.why != Served::Why::asked)
        log_app(failure_text("The tray's icon is gone: its session bus connection ended", served.error));
    // Leave the bus (the watcher and hosts see the name go), then close.
    self.registration.reset();
    self.watcher_match.reset();
    self.menu_slot.reset();
    self.item_slot.reset();
    self.bus.reset();
    self.updates->close();
}

}  // namespace velmora
