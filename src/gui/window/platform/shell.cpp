#include "gui/window/platform/shell.h"

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <backends/imgui_impl_opengl3.h>
#include <fmt/format.h>

#include "build_config.h"
#include "gui/image_codec.h"
#include "gui/window/platform/gl_api.h"
#include "gui/window/platform/glfw_api.h"
#include "gui/window/platform/platform.h"
#include "gui/window/platform/x11_states.h"
#include "util/std_output.h"

namespace velmora {

namespace {

using Clock = std::chrono::steady_clock;

const libglfw::Api& glfw() { return libglfw::api(); }

// "{what}: {GLFW's description of its last error on this thread}".
tl::unexpected<Error> glfw_failure(std::string_view what) {
    const char* description = nullptr;
    glfw().glfwGetError(&description);
    return fail(fmt::format("{}: {}", what, description != nullptr ? description : "unknown GLFW error"));
}

// Repaint requests from other threads. glfwPostEmptyEvent may be called
// from any thread, but only while GLFW runs: `open` (guarded by `mutex`)
// keeps a late request from the poller or theme thread away from a
// terminated GLFW.
class Waker {
public:
    void request() {
        requested_.store(true);
        std::lock_guard lock(mutex_);
        if (open_) glfw().glfwPostEmptyEvent();
    }
    bool take() { return requested_.exchange(false); }
    bool pending() const { return requested_.load(); }
    void shut() {
        std::lock_guard lock(mutex_);
        open_ = false;
    }

private:
    std::atomic<bool> requested_{false};
    std::mutex mutex_;
    bool open_ = true;  // guarded by mutex_
};

// Every shared object loaded now stays mapped until the process exits.
// Unmapping the OpenGL driver just before the exit saves nothing, and what
// the driver still holds would then look like leaks of ours to a leak
// checker, from code that is no longer there to name.
void keep_libraries_mapped() {
    std::vector<std::string> names;
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* out) {
            if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0')
                static_cast<std::vector<std::string>*>(out)->emplace_back(info->dlpi_name);
            return 0;
        },
        &names);
    for (const std::string& name : names)
        if (void* handle = ::dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE)) ::dlclose(handle);
}

// The window process ends after its session: GLFW lets go of the display,
// the libraries it opened stay.
struct GlfwSession {
    ~GlfwSession() {
        keep_libraries_mapped();
        glfw().glfwTerminate();
    }
};

struct WindowDeleter {
    void operator()(GLFWwindow* window) const { glfw().glfwDestroyWindow(window); }
};
using WindowHandle = std::unique_ptr<GLFWwindow, WindowDeleter>;

// The ImGui context, whose font atlas (`fonts`) the caller owns.
struct ImGuiSession {
    explicit ImGuiSession(ImFontAtlas& fonts) {
        IMGUI_CHECKVERSION();
        ImGui::CreateContext(&fonts);
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;  // no window state is kept between runs
        io.LogFilename = nullptr;
    }
    ~ImGuiSession() { ImGui::DestroyContext(); }
    ImGuiSession(const ImGuiSession&) = delete;
};

struct RendererSession {
    bool started = false;
    ~RendererSession() {
        if (started) ImGui_ImplOpenGL3_Shutdown();
    }
};

// A font atlas of one white pixel, as if baked: what the renderer uploads
// while the window's own fonts are still being baked.
void make_stand_in_atlas(ImFontAtlas& atlas) {
    atlas.TexPixelsRGBA32 = static_cast<unsigned int*>(IM_ALLOC(sizeof(unsigned int)));
    *atlas.TexPixelsRGBA32 = 0xffffffffu;
    atlas.TexWidth = 1;
    atlas.TexHeight = 1;
}

// A first draw with the renderer's program, made before the first frame:
// a software rasteriser compiles the program's code for the state of the
// draw at the first draw that uses it, a first frame's worth of work. One
// triangle with the font texture and one with a texture set as the app's
// are (clamped edges). Its lists are filled before the fonts thread starts
// and freed after it ends: ImGui counts allocations in its context.
class WarmDraw {
public:
    WarmDraw() {
        for (ImDrawList& list : lists_) {
            const ImU32 white = 0xffffffffu;
            list.VtxBuffer.push_back(ImDrawVert{ImVec2(0, 0), ImVec2(0, 0), white});
            list.VtxBuffer.push_back(ImDrawVert{ImVec2(4, 0), ImVec2(1, 0), white});
            list.VtxBuffer.push_back(ImDrawVert{ImVec2(0, 4), ImVec2(0, 1), white});
            for (ImDrawIdx i = 0; i < 3; ++i) list.IdxBuffer.push_back(i);
            ImDrawCmd command;
            command.ClipRect = ImVec4(0, 0, 4, 4);
            command.ElemCount = 3;
            list.CmdBuffer.push_back(command);
        }
    }
    // Draws into the hidden window's back buffer, which the first frame
    // clears; `font` and `image` are texture ids.
    void draw(const GlApi& gl, ImTextureID font, GLuint image) {
        lists_[0].CmdBuffer[0].TextureId = font;
        lists_[1].CmdBuffer[0].TextureId = reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(image));
        ImDrawList* pointers[2] = {&lists_[0], &lists_[1]};
        ImDrawData data;
        data.Valid = true;
        data.CmdListsCount = 2;
        data.TotalVtxCount = 6;
        data.TotalIdxCount = 6;
        data.CmdLists = pointers;
        data.DisplaySize = ImVec2(4, 4);
        data.FramebufferScale = ImVec2(1, 1);
        ImGui_ImplOpenGL3_RenderDrawData(&data);
        // The draw is compiled and run now, not at the first frame's swap.
        gl.glFinish();
    }

private:
    ImDrawList lists_[2] = {ImDrawList(nullptr), ImDrawList(nullptr)};
};

// Textures the app uploaded; deleted while the context is still current.
struct Textures {
    const GlApi& gl;
    std::vector<GLuint> ids;
    ~Textures() {
        if (!ids.empty()) gl.glDeleteTextures(static_cast<GLsizei>(ids.size()), ids.data());
    }
};

int to_pixels(float points, float scale) { return std::max(1, static_cast<int>(std::lround(points * scale))); }

// The requests of one frame, applied by the loop once the frame is drawn.
class FrameViewport final : public Viewport {
public:
    FrameViewport(const GlApi& gl, Textures& textures) : gl_(gl), textures_(textures) {}

    void close() override { close_ = true; }
    void set_inner_size(float width, float height) override { inner_size_ = Point{width, height}; }
    void request_screenshot() override { screenshot_ = true; }
    void request_repaint_after(std::chrono::milliseconds delay) override {
        const auto at = Clock::now() + std::max(delay, std::chrono::milliseconds(0));
        repaint_at_ = repaint_at_ ? std::min(*repaint_at_, at) : at;
    }
    std::optional<Texture> upload_texture(int width, int height, const std::uint8_t* rgba) override;

    bool close_ = false;
    std::optional<Point> inner_size_;
    bool screenshot_ = false;
    std::optional<Clock::time_point> repaint_at_;

private:
    const GlApi& gl_;
    Textures& textures_;
};

std::optional<Texture> FrameViewport::upload_texture(int width, int height, const std::uint8_t* rgba) {
    if (width <= 0 || height <= 0 || rgba == nullptr) return std::nullopt;
    GLint previous = 0;
    gl_.glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
    while (gl_.glGetError() != GL_NO_ERROR) {}
    GLuint id = 0;
    gl_.glGenTextures(1, &id);
    gl_.glBindTexture(GL_TEXTURE_2D, id);
    gl_.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    gl_.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    gl_.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    gl_.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    gl_.glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    gl_.glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    gl_.glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
    const bool failed = gl_.glGetError() != GL_NO_ERROR || id == 0;
    gl_.glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous));
    if (failed) {
        if (id != 0) gl_.glDeleteTextures(1, &id);
        return std::nullopt;
    }
    textures_.ids.push_back(id);
    return Texture{
        .id = reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(id)), .width = width, .height = height};
}

// The back buffer as drawn, top row first.
Screenshot read_back_buffer(const GlApi& gl, int width, int height) {
    Screenshot shot{.width = width, .height = height, .rgba = {}};
    const size_t row = static_cast<size_t>(width) * 4;
    std::vector<std::uint8_t> bottom_first(row * static_cast<size_t>(height));
    gl.glReadBuffer(GL_BACK);
    gl.glPixelStorei(GL_PACK_ALIGNMENT, 1);
    gl.glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, bottom_first.data());
    shot.rgba.resize(bottom_first.size());
    for (int y = 0; y < height; ++y)
        std::copy_n(bottom_first.data() + row * static_cast<size_t>(height - 1 - y), row,
                    shot.rgba.data() + row * static_cast<size_t>(y));
    return shot;
}

// A dev build counts drawn frames on standard error when asked, for the
// benchmark of a window at rest.
bool frames_logged() { return build::config == "dev" && std::getenv("VELMORA_SYNC_DEV_LOG_FRAMES") != nullptr; }

// The window's top-left corner in pixels for its inner height in points,
// when its settings place it: against the click (at every height), or
// centred on the work area (`first`: only when it is first shown).
std::optional<std::pair<int, int>> window_place(const WindowSettings& settings, GLFWmonitor* monitor, float scale,
                                                float height, bool first) {
    if (settings.click) {
        const Point p = panel_position(*settings.click, height);
        return std::pair{static_cast<int>(std::lround(p.x * scale)), static_cast<int>(std::lround(p.y * scale))};
    }
    if (settings.centred && first && monitor != nullptr) {
        int x = 0, y = 0, w = 0, h = 0;
        glfw().glfwGetMonitorWorkarea(monitor, &x, &y, &w, &h);
        if (w > 0 && h > 0)
            return std::pair{x + (w - to_pixels(settings.width, scale)) / 2, y + (h - to_pixels(height, scale)) / 2};
    }
    return std::nullopt;
}

// The monitor's content scale (points to pixels), 1 when it has none.
float content_scale(GLFWmonitor* monitor) {
    float sx = 1, sy = 1;
    if (monitor != nullptr) glfw().glfwGetMonitorContentScale(monitor, &sx, &sy);
    return sx > 0 && std::isfinite(sx) ? sx : 1.0f;
}

// The window, hidden, with its OpenGL context, window-manager states and
// icon: shown once its first frame is drawn and its place set.
[[nodiscard]] Result<WindowHandle> make_window(const ShellWindow& shell_window, int width, int height) {
    const auto& g = glfw();
    const WindowSettings& settings = shell_window.settings;
    g.glfwDefaultWindowHints();
    g.glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    g.glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
    g.glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    g.glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
    g.glfwWindowHint(GLFW_DECORATED, settings.decorated ? GLFW_TRUE : GLFW_FALSE);
    g.glfwWindowHint(GLFW_FLOATING, settings.always_on_top ? GLFW_TRUE : GLFW_FALSE);
    g.glfwWindowHintString(GLFW_X11_CLASS_NAME, shell_window.app_id.c_str());
    g.glfwWindowHintString(GLFW_X11_INSTANCE_NAME, shell_window.app_id.c_str());
    WindowHandle window(g.glfwCreateWindow(width, height, shell_window.title.c_str(), nullptr, nullptr));
    if (!window) return glfw_failure("create the window");

    if (!settings.taskbar) {
        if (auto set = set_panel_states(window.get()); !set)
            return fail("set the window's states: " + set.error().message);
    }
    GLFWimage icon{shell_window.icon.width, shell_window.icon.height,
                   const_cast<unsigned char*>(shell_window.icon.rgba.data())};
    const bool has_icon = icon.width > 0 && icon.height > 0 &&
                          shell_window.icon.rgba.size() == static_cast<size_t>(icon.width) * icon.height * 4;
    g.glfwSetWindowIcon(window.get(), has_icon ? 1 : 0, has_icon ? &icon : nullptr);
    return window;
}

// The longest a window stays hidden after its first frame or a resize,
// waiting for what it first shows and the size that takes: an agent that
// does not answer, or a window manager that does not resize it, does not keep
// it off the screen.
constexpr auto max_hidden = std::chrono::seconds(3);

}  // namespace

std::uint8_t srgb_byte(float linear) {
    const float v = std::clamp(linear, 0.0f, 1.0f);
    const float srgb = v <= 0.0031308f ? v * 12.92f : 1.055f * std::pow(v, 1.0f / 2.4f) - 0.055f;
    return static_cast<std::uint8_t>(std::lround(srgb * 255.0f));
}

std::array<float, 4> framebuffer_clear(const std::array<float, 4>& linear) {
    return {static_cast<float>(srgb_byte(linear[0])) / 255.0f, static_cast<float>(srgb_byte(linear[1])) / 255.0f,
            static_cast<float>(srgb_byte(linear[2])) / 255.0f, linear[3]};
}

WindowIcon decode_window_icon(std::span<const unsigned char> image) {
    auto decoded = decode_image(image);
    if (!decoded) return {};
    return WindowIcon{.width = decoded->width, .height = decoded->height, .rgba = std::move(decoded->rgba)};
}

Result<void> run_shell(const ShellWindow& shell_window, const CreateApp& create) {
    // What the start costs, stage by stage, for the start benchmark: "start
    // <stage> <ms since the shell began>" with the frame log.
    const bool log_frames = frames_logged();
    const auto shell_began = Clock::now();
    auto stage = [&](std::string_view name) {
        if (log_frames)
            write_stderr(fmt::format("start {} {:.1f}\n", name,
                                     std::chrono::duration<double, std::milli>(Clock::now() - shell_began).count()));
    };
    if (auto loaded = libglfw::load(); !loaded) return tl::unexpected(loaded.error());
    const auto& g = glfw();
    if (g.glfwInit() != GLFW_TRUE) return glfw_failure("start GLFW");
    stage("glfw");
    GlfwSession session;

    const WindowSettings& settings = shell_window.settings;
    GLFWmonitor* monitor = g.glfwGetPrimaryMonitor();
    const float scale = content_scale(monitor);
    const int width = to_pixels(settings.width, scale);
    const int height = to_pixels(settings.height, scale);

    // The app is built and its fonts baked on a thread of its own while this
    // one makes the window and its OpenGL context, the longest part of a
    // start, and then starts the renderer: its shaders compiled and a first
    // draw made, with a stand-in atlas as the context's. The fonts are baked
    // into an atlas of their own, through an ImGuiIO of their own, which the
    // context takes over once that thread has ended; until then neither
    // thread touches what the other uses of ImGui, but for the count of
    // allocations ImGui keeps in its context (a statistic nothing reads), and
    // of GLFW that thread may only ask for repaints.
    ImFontAtlas stand_in_fonts;
    make_stand_in_atlas(stand_in_fonts);
    ImFontAtlas window_fonts;
    ImGuiIO font_io;
    font_io.Fonts = &window_fonts;
    ImGuiSession imgui(stand_in_fonts);
    std::optional<WarmDraw> warm_draw;
    warm_draw.emplace();
    auto waker = std::make_shared<Waker>();
    struct ShutWaker {
        Waker& waker;
        ~ShutWaker() { waker.shut(); }
    } shut_waker{*waker};
    std::optional<Result<std::unique_ptr<ShellApp>>> built;
    auto build = [&]() noexcept {
        // Nothing may leave the builder's thread (it would end the process
        // through std::terminate): an exception is a failure to build the
        // app, and the window does not open.
        try {
            built = create(
                ShellContext{.repaint = [waker] { waker->request(); }, .content_scale = scale, .font_io = &font_io});
            stage("app");
            if (*built) {
                unsigned char* pixels = nullptr;
                int atlas_width = 0, atlas_height = 0;
                window_fonts.GetTexDataAsRGBA32(&pixels, &atlas_width, &atlas_height);
                stage("atlas");
            }
        } catch (...) {
            built = tl::unexpected(error_from_current_exception("build the window's content"));
        }
    };
    // Joined on every way out, before what it uses goes.
    std::jthread builder;
    try {
        builder = std::jthread(build);
    } catch (const std::system_error&) {
        // No thread to be had: the same work, one after the other.
        build();
    }

    auto made = make_window(shell_window, width, height);
    if (!made) return tl::unexpected(made.error());
    WindowHandle window = std::move(*made);

    g.glfwMakeContextCurrent(window.get());
    g.glfwSwapInterval(1);
    auto gl_loaded = load_gl();
    if (!gl_loaded) return tl::unexpected(gl_loaded.error());
    const GlApi& gl = *gl_loaded;
    stage("context");

    RendererSession renderer;
    if (!ImGui_ImplOpenGL3_Init("#version 130")) return fail("start the OpenGL 3 renderer: no usable OpenGL 3");
    renderer.started = true;
    stage("renderer");
    ImGuiIO& io = ImGui::GetIO();
    if (!ImGui_ImplOpenGL3_CreateDeviceObjects()) return fail("start the OpenGL 3 renderer: its shaders failed");
    stage("shaders");
    Textures textures{gl, {}};
    {
        Textures warm_textures{gl, {}};
        const std::uint8_t white[4] = {255, 255, 255, 255};
        const auto image = FrameViewport(gl, warm_textures).upload_texture(1, 1, white);
        warm_draw->draw(gl, io.Fonts->TexID,
                        image ? static_cast<GLuint>(reinterpret_cast<std::uintptr_t>(image->id)) : 0);
        stage("warmed");
    }

    if (builder.joinable()) builder.join();
    warm_draw.reset();
    if (!*built) return tl::unexpected(built->error());
    // The window's fonts become the context's, and their atlas is uploaded
    // in place of the stand-in.
    ImGui_ImplOpenGL3_DestroyFontsTexture();
    io.Fonts = &window_fonts;
    io.FontDefault = font_io.FontDefault;
    io.FontGlobalScale = font_io.FontGlobalScale;
    io.UserData = font_io.UserData;
    if (!ImGui_ImplOpenGL3_CreateFontsTexture()) return fail("upload the window's fonts");
    stage("fonts");
    Platform platform(window.get(), scale);

    std::unique_ptr<ShellApp> owned_app = std::move(**built);
    ShellApp& shell_app = *owned_app;
    // The app (and what it registered with ImGui) goes before the renderer
    // and the context it used.
    struct DropApp {
        std::unique_ptr<ShellApp>& app;
        ~DropApp() {
            app.reset();
            ImGui::GetIO().UserData = nullptr;  // what the app installed there went with it
        }
    } drop_app{owned_app};

    std::int64_t frames_drawn = 0;
    int frames_owed = 0;
    std::optional<Clock::time_point> repaint_at;
    std::optional<Screenshot> screenshot;
    const auto started = Clock::now();
    // The window stays hidden until it has drawn what it first shows (the
    // first View, not the opening state before it) at the height that takes,
    // with the X server holding the window at that size. That frame then
    // becomes the window's X background, and the window is placed and
    // mapped: its first picture on screen is the settled one, not a blank
    // window until the next frame, nor a frame drawn for the starting size.
    bool shown = false;
    bool painted = false;
    float height_points = settings.height;
    std::optional<std::array<float, 4>> background;
    // While hidden: the size in pixels last asked for, until the X server
    // has the window at it (a window manager applies it in its own time).
    std::optional<std::pair<int, int>> size_asked;
    // The longest the window stays hidden waiting, after its first frame or
    // a request for a new size: it then shows what it has, should the View
    // or the size never come.
    std::optional<Clock::time_point> hidden_until;
    auto waited_enough = [&](Clock::time_point now) { return hidden_until && now >= *hidden_until; };
    auto window_pixels = [&] {
        std::pair<int, int> size;
        g.glfwGetWindowSize(window.get(), &size.first, &size.second);
        return size;
    };
    // The first hidden frame is drawn at once (it loads what the window
    // draws with); the next ones once the app has what it first shows and
    // the window the size the last one asked for.
    auto hidden_may_draw = [&](Clock::time_point now) {
        return frames_drawn == 0 || waited_enough(now) || (shell_app.ready_to_show() && !size_asked);
    };

    while (g.glfwWindowShouldClose(window.get()) != GLFW_TRUE) {
        // At rest the thread sleeps here until input, a repaint request or
        // the delayed repaint that a frame asked for; while hidden, until
        // it may draw again.
        if (!shown) {
            const double wait = hidden_until ? std::chrono::duration<double>(*hidden_until - Clock::now()).count() : 0;
            if (wait > 0 && !hidden_may_draw(Clock::now())) {
                g.glfwWaitEventsTimeout(wait);
            } else {
                g.glfwPollEvents();
            }
        } else if (frames_owed > 0 || screenshot) {
            g.glfwPollEvents();
        } else if (repaint_at) {
            const double wait = std::chrono::duration<double>(*repaint_at - Clock::now()).count();
            if (wait > 0) {
                g.glfwWaitEventsTimeout(wait);
            } else {
                g.glfwPollEvents();
            }
        } else {
            g.glfwWaitEvents();
        }
        if (g.glfwWindowShouldClose(window.get()) == GLFW_TRUE) break;
        const auto now = Clock::now();
        // Input gets its frame and two settle frames: a press and release
        // that arrive together need a second frame, hover a third.
        if (platform.take_input()) frames_owed = std::max(frames_owed, 3);
        if (waker->take()) frames_owed = std::max(frames_owed, 1);
        // The place is read back from the X server, as each frame reads it:
        // both then agree on where the window is.
        if (platform.take_moved()) {
            int x = 0, y = 0;
            g.glfwGetWindowPos(window.get(), &x, &y);
            shell_app.window_moved(x, y);
        }
        if (repaint_at && now >= *repaint_at) {
            repaint_at.reset();
            frames_owed = std::max(frames_owed, 1);
        }
        if (screenshot) frames_owed = std::max(frames_owed, 1);
        if (!shown) {
            if (size_asked && window_pixels() == *size_asked) size_asked.reset();
            if (!hidden_may_draw(now)) continue;
            // Drawn (again) at the size it now has, with what it waited for.
            frames_owed = std::max(frames_owed, 1);
        }
        if (frames_owed == 0) continue;
        --frames_owed;

        FrameInput input;
        input.focused = platform.focused();
        input.keys = platform.take_keys();
        input.screenshot = std::move(screenshot);
        screenshot.reset();
        g.glfwGetWindowPos(window.get(), &input.window_x, &input.window_y);
        input.content_scale = scale;

        // Fonts baked again for a new View are uploaded in place of the
        // ones before (baking drops the atlas's texture id).
        if (shell_app.before_frame()) {
            ImGui_ImplOpenGL3_DestroyFontsTexture();
            ImGui_ImplOpenGL3_CreateFontsTexture();
            io.Fonts->ClearTexData();
        }
        ImGui_ImplOpenGL3_NewFrame();
        platform.new_frame(io, std::chrono::duration<double>(now - started).count());
        ImGui::NewFrame();
        FrameViewport viewport(gl, textures);
        shell_app.update(input, viewport);
        platform.update_cursor(ImGui::GetMouseCursor());
        ImGui::Render();

        int fb_width = 0, fb_height = 0;
        g.glfwGetFramebufferSize(window.get(), &fb_width, &fb_height);
        gl.glViewport(0, 0, fb_width, fb_height);
        const auto clear = shell_app.clear_color();
        const auto stored = framebuffer_clear(clear);
        gl.glClearColor(stored[0], stored[1], stored[2], stored[3]);
        gl.glClear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
        if (viewport.screenshot_ && fb_width > 0 && fb_height > 0)
            screenshot = read_back_buffer(gl, fb_width, fb_height);
        // A hidden frame is what the window first shows when it asks for no
        // other size and nothing newer came while it was drawn.
        const bool show_now = !shown && !viewport.close_ && !viewport.inner_size_ && !waker->pending() &&
                              (shell_app.ready_to_show() || waited_enough(now));
        std::optional<Screenshot> first_picture;
        if (show_now && fb_width > 0 && fb_height > 0) first_picture = read_back_buffer(gl, fb_width, fb_height);
        // A hidden frame has nothing on screen to go to, but one drawn before
        // a resize is swapped all the same: the swap is when the driver takes
        // the window's size again for the frames after it.
        if (shown || viewport.inner_size_) g.glfwSwapBuffers(window.get());
        ++frames_drawn;
        if (frames_drawn == 1) {
            stage("frame");
            // Counted from the end of the frame: a first frame can take
            // seconds on a busy machine with a software renderer.
            hidden_until = Clock::now() + max_hidden;
        }
        if (shown && !painted) {
            painted = true;
            stage("painted");
            // The frame is on screen: the X background goes back to the
            // clear colour, for what a later resize uncovers.
            background.reset();
        }
        // The renderer uploaded the font atlas in the first frame; ImGui's
        // copies of its pixels (one byte, then four per pixel) are not used
        // again.
        if (frames_drawn == 1) io.Fonts->ClearTexData();
        if (log_frames) {
            std::string line = fmt::format("frame {}", frames_drawn);
            if (std::string note = shell_app.frame_note(); !note.empty()) line += " " + note;
            const KeyPresses& k = input.keys;
            if (k.escape + k.enter + k.space + k.tab + k.shift_tab > 0)
                line += fmt::format(" keys escape {} enter {} space {} tab {} shift-tab {}", k.escape, k.enter, k.space,
                                    k.tab, k.shift_tab);
            write_stderr(line + "\n");
        }

        if (viewport.close_) break;
        if (viewport.inner_size_) {
            height_points = viewport.inner_size_->y;
            const int new_width = to_pixels(viewport.inner_size_->x, scale);
            const int new_height = to_pixels(height_points, scale);
            // A panel above the click keeps its bottom edge there: moved and
            // resized in one request (a windowed "monitor" change), so that
            // no frame shows it at the new height in the old place.
            if (auto place = shown ? window_place(settings, monitor, scale, height_points, false) : std::nullopt) {
                g.glfwSetWindowMonitor(window.get(), nullptr, place->first, place->second, new_width, new_height,
                                       GLFW_DONT_CARE);
            } else {
                g.glfwSetWindowSize(window.get(), new_width, new_height);
            }
            if (!shown) {
                size_asked = std::pair{new_width, new_height};
                hidden_until = Clock::now() + max_hidden;
            }
        }
        if (viewport.repaint_at_)
            repaint_at = repaint_at ? std::min(*repaint_at, *viewport.repaint_at_) : *viewport.repaint_at_;
        // What the X server shows where nothing is drawn yet (in what a
        // resize uncovers, and on the first map should the picture below be
        // missing) follows the clear colour.
        if (clear != background) {
            background = clear;
            (void)set_window_background(window.get(), srgb_byte(clear[0]), srgb_byte(clear[1]), srgb_byte(clear[2]));
        }
        if (show_now) {
            // Until its first frame after the map arrives, the X server
            // shows this one.
            if (first_picture)
                (void)set_window_background_picture(window.get(), first_picture->width, first_picture->height,
                                                    first_picture->rgba);
            if (auto place = window_place(settings, monitor, scale, height_points, true))
                g.glfwSetWindowPos(window.get(), place->first, place->second);
            g.glfwShowWindow(window.get());
            shown = true;
            stage("shown");
            // Mapped, the window's pixels are drawn again at once.
            frames_owed = std::max(frames_owed, 1);
        }
    }
    return {};
}

}  // namespace velmora
