#include "gui/tray/tray.h"

#include <fmt/format.h>

#include "gui/bus.h"
#include "gui/sd_bus_api.h"
#include "gui/tray/tray_model.h"
#include "gui/tray/tray_service.h"
#include "log/log.h"
#include "util/process_exit.h"
#include "util/thread_start.h"

namespace velmora {

using libsystemd::api;

namespace {

// A cause text from a watcher can be anything; past this many, new ones are
// no longer logged.
constexpr std::size_t most_failure_causes = 32;

class RunningTray final : public TrayHandle {
public:
    explicit RunningTray(std::shared_ptr<TrayUpdates> updates) : updates_(std::move(updates)) {}
    ~RunningTray() override { updates_->request_shutdown(); }
    void shutdown() override { updates_->request_shutdown(); }
    bool ended() const override { return !updates_->is_open(); }

private:
    std::shared_ptr<TrayUpdates> updates_;
};

// A thread the tray cannot run without: not being able to start one is a
// broken expectation of the machine, which ends the agent.
[[noreturn]] void cannot_start_tray_thread(const Error& error) {
    log_app(fmt::format("Could not start the tray: {}", error.message));
    leave_process(1);
}

}  // namespace

void TrayFailureLog::report(const std::string& cause) {
    if (logged_.contains(cause) || logged_.size() >= most_failure_causes) return;
    logged_.insert(cause);
    log_app("No tray: " + cause);
}

void follow_state_for_tray(std::shared_ptr<TrayUpdates> updates, std::shared_ptr<SharedStatus> status,
                           std::chrono::nanoseconds limit) {
    // Owns its two handles; holds no lock while it waits.
    std::uint64_t seen = 0;
    std::optional<TrayState> pushed;  // none: nothing pushed yet
    while (updates->is_open()) {
        Snapshot latest = status->wait_for_newer(seen, limit);
        Phase phase = latest.view.phase;
        std::optional<std::string>& detail = latest.view.detail;
        if (tray_push_needed(pushed, phase, detail)) {
            if (!updates->push(phase, detail)) return;
            pushed.emplace(phase, std::move(detail));
        }
        seen = latest.serial;
    }
}

std::unique_ptr<TrayHandle> spawn_tray(std::shared_ptr<SharedStatus> status, AppEventChannel::Sender events,
                                       TrayFailureLog& failures) {
    const Snapshot first = status->snapshot();
    auto icon_sets = std::make_shared<const TrayIconSets>(load_embedded_tray_icon_sets());
    auto model =
        std::make_unique<SyncTray>(first.view.phase, first.view.detail, std::move(icon_sets), std::move(events));
    auto updates = TrayUpdates::make();
    if (!updates) {
        failures.report(updates.error().message);
        return nullptr;
    }
    auto service = TrayService::start(std::move(model), *updates);
    if (!service) {
        failures.report(service.error().message);
        return nullptr;
    }
    // The service thread owns the service and with it the connection.
    auto served = start_detached([service = std::move(*service)]() mutable { service->run(); });
    if (!served) cannot_start_tray_thread(served.error());
    auto followed = start_detached([updates = *updates, status]() { follow_state_for_tray(updates, status); });
    if (!followed) cannot_start_tray_thread(followed.error());
    return std::make_unique<RunningTray>(*updates);
}

// A connection of its own that hears when org.kde.StatusNotifierWatcher gets
// an owner. Served without blocking from the main loop's passes; no thread.
class TrayHostWatch {
public:
    static std::unique_ptr<TrayHostWatch> open() {
        if (!libsystemd::load()) return nullptr;
        auto bus = bus::open_session_bus("velmora-tray-watch", bus::OnClose::drop);
        if (!bus) return nullptr;
        std::unique_ptr<TrayHostWatch> watch(new TrayHostWatch(std::move(*bus)));
        if (bus::watch_name_owner(watch->bus_.get(), watch->match_, sni_watcher_name,
                                  &libsystemd::guarded_method<on_owner>, watch.get(), bus::Install::wait) < 0)
            return nullptr;
        return watch;
    }

    // Reads what has arrived; true once after each appearance.
    bool appeared() {
        if (bus::process_pending(bus_.get()) < 0) broken_ = true;
        return std::exchange(appeared_, false);
    }
    bool broken() const { return broken_; }

private:
    explicit TrayHostWatch(bus::Bus bus) : bus_(std::move(bus)) {}

    static int on_owner(sd_bus_message* m, void* userdata, sd_bus_error*) {
        const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
        if (api().sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) >= 0 && new_owner && *new_owner)
            static_cast<TrayHostWatch*>(userdata)->appeared_ = true;
        return 0;
    }

    bus::Bus bus_;
    bus::Slot match_;  // released before the bus
    bool appeared_ = false;
    bool broken_ = false;
};

TrayStarter::TrayStarter(std::shared_ptr<SharedStatus> status) : status_(std::move(status)) {}
TrayStarter::TrayStarter(TrayStarter&&) noexcept = default;
TrayStarter::~TrayStarter() = default;

std::unique_ptr<TrayHandle> TrayStarter::start(AppEventChannel::Sender events) {
    // The watch is in place before the try, so that a watcher coming up
    // while it fails is heard of. One that came before is this try's to find.
    if (!watch_)
        watch_ = TrayHostWatch::open();
    else
        watch_->appeared();
    auto tray = spawn_tray(status_, std::move(events), failures_);
    if (tray) watch_.reset();
    return tray;
}

bool TrayStarter::watcher_appeared() {
    if (!watch_) return false;
    const bool appeared = watch_->appeared();
    if (watch_->broken()) watch_.reset();  // the next failed try opens a new one
    return appeared;
}

}  // namespace velmora
