#include "gui/window/window_main.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <imgui.h>
#include <nlohmann/json.hpp>

#include "gui/assets.h"
#include "gui/window/a11y/a11y_bridge.h"
#include "gui/window/platform/shell.h"
#include "gui/window/poller.h"
#include "gui/window/theme.h"
#include "gui/window/views/bidi.h"
#include "gui/window/views/font_fallback.h"
#include "gui/window/views/fonts.h"
#include "gui/window/views/frame.h"
#include "gui/window/window_app.h"
#include "gui/window/window_settings.h"
#include "ipc/control_client.h"
#include "ipc/socket_path.h"
#include "log/log.h"
#include "util/file_io.h"
#include "util/std_output.h"
#include "util/thread_start.h"
#include "util/user_paths.h"
#include "util/utf8.h"

namespace velmora {

namespace {

constexpr std::string_view could_not_open = "Velmora Sync could not open its window on this display.";
constexpr const char* dejavu_path = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// The variable's value when it is set to valid UTF-8, untrimmed.
std::optional<std::string> env_utf8(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

// Under a Wayland desktop GLFW's X11 build runs through XWayland; a
// WAYLAND_DISPLAY naming no socket is dropped so nothing else tries it.
void leave_missing_wayland() {
    const auto wayland = env_utf8("WAYLAND_DISPLAY");
    if (!wayland) return;
    std::filesystem::path socket;
    if (wayland->starts_with('/')) {
        socket = *wayland;
    } else if (const char* runtime = std::getenv("XDG_RUNTIME_DIR")) {
        socket = join_path(runtime, *wayland);
    } else {
        socket = *wayland;
    }
    std::error_code ec;
    (void)std::filesystem::status(socket, ec);
    if (!ec || std::getenv("DISPLAY") == nullptr) return;
    log_app(fmt::format("No Wayland compositor at {}; using X11", path_text(socket)));
    ::unsetenv("WAYLAND_DISPLAY");
}

void announce_test_hooks() {
    for (const char* hook : {"VELMORA_SYNC_SCREENSHOT", "VELMORA_SYNC_FAKE_VIEW", "VELMORA_SYNC_FAKE_UI"})
        if (const auto value = env_utf8(hook)) log_app(fmt::format("Test hook {} is set: {}", hook, *value));
}

// A View file is read only when it is a regular file of at most 1 MiB (a
// View is a few kilobytes): a FIFO would hold the window before it opens, and
// /dev/zero would never end. Opened without blocking, checked, and read
// through that same descriptor.
[[nodiscard]] Result<View> read_fake_view(const std::string& path) {
    constexpr std::size_t most = std::size_t{1} << 20;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) return fail_errno("open " + path, errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail_errno("stat " + path, errno);
    if (!S_ISREG(st.st_mode)) return fail(path + " is not a regular file");
    auto text = read_file(fmt::format("/proc/self/fd/{}", fd.get()), most);
    if (!text) return fail(fmt::format("read {}: {}", path, text.error().message));
    if (text->size() > most) return fail(fmt::format("{} holds more than {} bytes", path, most));
    return view_from_file_text(*text);
}

// The window state and the fonts it draws with, as the shell runs them.
class WindowShellApp final : public ShellApp {
public:
    void update(const FrameInput& input, Viewport& viewport) override { window_update(app, input, viewport); }
    std::array<float, 4> clear_color() const override { return window_clear_color(app); }
    bool before_frame() override;
    // The window first shows its first View; without an agent to send one
    // (the fake View's file, or no agent answering the first connection),
    // what it has.
    bool ready_to_show() const override {
        if (!polling || agent_absent->load()) return true;
        std::lock_guard lock(app.view->mutex);
        return app.view->view.has_value();
    }
    // Which View the frame drew: a test waits for it before it sends keys,
    // which act on what the window shows.
    std::string frame_note() const override { return fmt::format("view {}", app.drawn_serial); }
    void window_moved(int x, int y) override {
        if (app.a11y) app.a11y->exchange().move_window(x, y);
    }

    std::vector<unsigned char> dejavu;  // read by every bake of `fonts`
    std::unique_ptr<WindowFonts> fonts;
    // Said once: without FriBidi every right-to-left text is drawn in
    // logical order, and each new one would say the same.
    bool told_no_bidi = false;
    WindowApp app;
    bool polling = false;  // a poller brings the Views
    // The first connection to the agent failed: no View comes soon.
    std::shared_ptr<std::atomic<bool>> agent_absent = std::make_shared<std::atomic<bool>>(false);
    // Declared after `app`, so the theme thread stops before the rest goes.
    std::unique_ptr<ThemeWatcher> theme;
};

bool WindowShellApp::before_frame() {
    // The View is read again by the frame itself; should the poller replace
    // it in between, it also asks for the repaint whose before_frame bakes
    // what the newer View brings.
    std::optional<View> view;
    {
        std::lock_guard lock(app.view->mutex);
        view = app.view->view;
    }
    GlyphSet glyphs = fonts->glyphs();
    if (!view || !add_view_glyphs(glyphs, *view)) return false;
    if (auto forms = add_visual_forms(glyphs); !forms && !told_no_bidi) {
        log_app(fmt::format("Right-to-left texts show in logical order, unjoined: {}", forms.error().message));
        told_no_bidi = true;
    }
    if (auto rebuilt = fonts->rebuild(glyphs); !rebuilt) log_app(rebuilt.error().message);
    return true;
}

// The system's fonts for characters that the window's fonts and DejaVu
// lack. A search that cannot run leaves them as boxes, and says why.
std::vector<FontFace> find_system_fonts(std::span<const char32_t> characters) {
    auto found = find_fonts_with(characters);
    if (found) return std::move(*found);
    log_app(fmt::format("No font found for {} characters: {}", characters.size(), found.error().message));
    return {};
}

[[nodiscard]] Result<void> register_fonts(WindowShellApp& shell_app, ImGuiIO& io, float content_scale) {
    // DejaVu is read from the system (fonts-dejavu-core); without it the
    // window's own fonts still cover its texts.
    if (std::ifstream in{dejavu_path, std::ios::binary}) {
        shell_app.dejavu.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } else {
        log_app(fmt::format("No fallback font at {}: glyphs the window's fonts lack show as boxes", dejavu_path));
    }
    const FontFiles files{.outfit = embedded_asset("outfit"),
                          .instrument = embedded_asset("instrument"),
                          .instrument_semibold = embedded_asset("instrument-semibold"),
                          .fallback = shell_app.dejavu,
                          .find_fonts = find_system_fonts};
    auto fonts = build_window_fonts(io, files, content_scale);
    if (!fonts) return tl::unexpected(fonts.error());
    shell_app.fonts = std::move(*fonts);
    return {};
}

// The window process's state for `kind`, built while the shell makes its
// window and drawing context: fonts, the View source, the dark flag and its
// thread, and the accessibility bridge.
[[nodiscard]] Result<std::unique_ptr<WindowShellApp>> window_app_new(const ShellContext& context, WindowKind kind,
                                                                     const BaseDir& base) {
    auto shell_app = std::make_unique<WindowShellApp>();
    if (context.font_io == nullptr) return fail("no ImGuiIO for the fonts");
    if (auto fonts = register_fonts(*shell_app, *context.font_io, context.content_scale); !fonts)
        return tl::unexpected(fonts.error());

    WindowApp& app = shell_app->app;
    app.base = base;
    app.kind = kind;
    app.dark->store(detect_dark_mode());
    const auto socket = control_socket_path(base);

    if (const auto fake_view = env_utf8("VELMORA_SYNC_FAKE_VIEW")) {
        // A file that is missing or holds no valid View leaves the window in
        // its opening state; no poller runs.
        auto view = read_fake_view(*fake_view);
        if (view)
            app.view->view = std::move(*view);
        else
            log_app(fmt::format("Test hook VELMORA_SYNC_FAKE_VIEW not used: {}", view.error().message));
    } else {
        // The poller thread: owns its own control connection; touches only
        // `view` (under its lock) and `lost`, and asks for repaints. Ends
        // once it has set `lost`.
        auto started = start_detached([socket, view = app.view, lost = app.lost, repaint = context.repaint] {
            poll_state_for_window(socket, view, lost, repaint);
        });
        if (!started) return fail("start the state poller: " + started.error().message);
        shell_app->polling = true;
    }
    // The theme thread: writes `dark` and asks for repaints; stopped with
    // the window.
    auto theme = ThemeWatcher::start(app.dark, context.repaint);
    if (!theme) return fail("start the theme thread: " + theme.error().message);
    shell_app->theme = std::move(*theme);

    app.a11y = A11yBridge::start(context.repaint);

    // The agent looks for agents again as the window opens; the answer does
    // not matter and the window does not wait for it (a new list comes with
    // the next View), so an agent slow to answer does not slow the start.
    // The actions connect when the first one is sent. A connection refused
    // here tells the window not to wait for a View before it shows.
    auto refreshed = start_detached([socket, absent = shell_app->agent_absent, repaint = context.repaint] {
        run_logging_escapes("The window's ask to look for agents", [&] {
            if (auto control = connect_control_socket(socket)) {
                (void)control_request(**control, Json{{"cmd", "refresh-agents"}});
            } else {
                // A window still hidden for want of a View shows without one.
                absent->store(true);
                repaint();
            }
        });
    });
    if (!refreshed) log_app("The window could not ask the agent to look for agents: " + refreshed.error().message);
    app.opened_at = std::chrono::steady_clock::now();
    app.screenshot_path = env_utf8("VELMORA_SYNC_SCREENSHOT");
    const WindowSettings settings = window_settings(kind, std::nullopt);
    app.width = settings.width;
    app.last_height = settings.height;
    return shell_app;
}

}  // namespace

int run_window(WindowKind kind, std::optional<std::pair<int, int>> at, const BaseDir& base) {
    leave_missing_wayland();
    announce_test_hooks();
    ShellWindow window{.title = std::string(window_title),
                       .app_id = std::string(window_app_id),
                       .settings = window_settings(kind, at),
                       .icon = decode_window_icon(embedded_asset("mark"))};
    // create_window_app: the shell's hook, run beside its making of the window.
    auto create_window_app = [&](const ShellContext& context) -> Result<std::unique_ptr<ShellApp>> {
        auto app = window_app_new(context, kind, base);
        if (!app) return tl::unexpected(app.error());
        return std::unique_ptr<ShellApp>(std::move(*app));
    };
    if (auto ran = run_shell(window, create_window_app); !ran) {
        log_app(fmt::format("{} ({})", could_not_open, ran.error().message));
        write_stderr(fmt::format("{}: {}\n", could_not_open, ran.error().message));
        return exit_failed;
    }
    return exit_ok;
}

}  // namespace velmora
