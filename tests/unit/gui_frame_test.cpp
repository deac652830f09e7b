// The window's per-frame driver on a real ImGui context, with a Viewport that
// records what each frame asked of the window.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <string>
#include <vector>

#include "env_guard.h"
#include "gui/image_codec.h"
#include "gui/window/views/frame.h"
#include "gui_frame_fixture.h"
#include "small_tmpfs.h"
#include "temp_dir.h"
#include "waiting.h"

namespace velmora::gui_frame_test {
namespace {

using namespace std::chrono_literals;
using fixtures::GuiContext;
using fixtures::RecordingViewport;

// A window state as the shell builds it, with its textures already loaded
// (the built-in images are tested on their own below).
WindowApp make_app(WindowKind kind) {
    // Builds the window state a shell would hand to window_update. The Setup window is 640 wide
    // and 316 high and every other kind is 340 by 420. That matches GuiContext's default display,
    // so the panel background check can expect the fill to reach 340, 420, and apply_height_rule
    // measures from these starting heights.
    WindowApp app;
    app.kind = kind;
    app.width = kind == WindowKind::Setup ? 640 : 340;
    app.last_height = kind == WindowKind::Setup ? 316 : 420;
    app.icons = WindowIcons{};
    // Tests that care about how long the window has been open move this back. The focus test
    // subtracts its case's age from now.
    app.opened_at = std::chrono::steady_clock::now();
    return app;
}

// Each helper builds a FrameInput with one field set and the rest defaulted, so a frame sees only
// the key presses, focus report or screenshot that the test names.
FrameInput with_keys(KeyPresses keys) {
    FrameInput input;
    input.keys = keys;
    return input;
}

FrameInput with_focus(std::optional<bool> focused) {
    FrameInput input;
    input.focused = focused;
    return input;
}

FrameInput with_screenshot(Screenshot shot) {
    FrameInput input;
    input.screenshot = std::move(shot);
    return input;
}

// Runs one complete frame: NewFrame, window_update, then Render. It needs a GuiContext to be
// current. Because Render has ended the frame, the caller can then look up "##central" and read
// its draw list and the viewport's recorded requests.
void frame(WindowApp& app, RecordingViewport& viewport, const FrameInput& input = {}) {
    ImGui::NewFrame();
    window_update(app, input, viewport);
    ImGui::Render();
}

// ImGui keeps a window object after it stops being submitted, so checking Active, not just finding
// the window, tells whether this frame drew the panel.
bool central_panel_drawn() {
    const ImGuiWindow* window = ImGui::FindWindowByName("##central");
    return window != nullptr && window->Active;
}

View connected_view() {
    View view;
    view.phase = Phase::Connected;
    view.installed = true;
    view.version = "1.0.5";
    view.computer = "desk";
    view.can_start_at_login = true;
    return view;
}

// A lost agent makes the frame close the window once and return early. Escape is not handled, no
// icons are loaded, frame_count stays 0, no repaint is requested, and nothing is drawn, even
// though a screenshot path is set.
TEST(GuiFrame, LostAgentClosesAndDrawsNothing) {
    GuiContext gui;
    WindowApp app = make_app(WindowKind::Home);
    // With the icons cleared, a frame that went on would load them, so has_value staying false
    // shows the frame stopped before that step.
    app.icons.reset();  // would otherwise load on this frame
    app.lost->store(true);
    app.screenshot_path = "/nonexistent/shot.png";
    RecordingViewport viewport;
    frame(app, viewport, with_keys(KeyPresses{.escape = 1}));
    EXPECT_EQ(viewport.closes, 1);
    EXPECT_FALSE(central_panel_drawn());
    EXPECT_FALSE(app.icons.has_value());
    EXPECT_EQ(app.frame_count, 0);
    EXPECT_TRUE(viewport.repaints.empty());
}

TEST(GuiFrame, StockVisualsAndBackgroundFollowTheDarkFlag) {
    GuiContext gui;
    // Dark, then light, then dark again, so the style has to switch back each time and not keep
    // whichever flag it saw first.
    for (bool dark : {true, false, true}) {
        for (WindowKind kind : {WindowKind::Setup, WindowKind::Panel}) {
            WindowApp app = make_app(kind);
            app.dark->store(dark);
            RecordingViewport viewport;
            frame(app, viewport);
            // The expected colours are built into a separate ImGuiStyle so the context's own style
            // is compared without being touched.
            ImGuiStyle stock;
            if (dark)
                ImGui::StyleColorsDark(&stock);
            else
                ImGui::StyleColorsLight(&stock);
            for (int i = 0; i < ImGuiCol_COUNT; ++i) {
                const ImVec4 got = ImGui::GetStyle().Colors[i];
                const ImVec4 want = stock.Colors[i];
                // Exact float equality: a colour worked out any other way than the stock table
                // fails, and the streamed index names which entry differs.
                ASSERT_TRUE(got.x == want.x && got.y == want.y && got.z == want.z && got.w == want.w) << i;
            }
            const Palette& palette = palette_for(dark);
            const ImU32 background = window_background(kind, palette).u32();
            const ImDrawList& list = *ImGui::FindWindowByName("##central")->DrawList;
            // With anti-aliased fill off, a filled rectangle is exactly four vertices. For a
            // rectangle, vertex 0 is the top-left corner and vertex 2 the bottom-right, so the
            // checks below show a 0,0 to 340,420 fill in the kind's background colour.
            ASSERT_GE(list.VtxBuffer.Size, 4);
            // The panel's own background comes first and fills the display.
            EXPECT_EQ(list.VtxBuffer[0].col, background);
            EXPECT_EQ(list.VtxBuffer[0].pos.x, 0);
            EXPECT_EQ(list.VtxBuffer[2].pos.x, 340);
            EXPECT_EQ(list.VtxBuffer[2].pos.y, 420);
        }
    }
}

// The panel closes on lost focus only if all of these hold: it is a Panel, some earlier frame
// reported focus, it has been open past the threshold, and no confirm dialog is showing. A focus
// report of nullopt means unknown and is not treated as lost.
TEST(GuiFrame, PanelClosesOnLostFocusOnlyAfterFocusPastThreeHundredMsWithoutDialog) {
    GuiContext gui;
    struct Case {
        const char* name;
        WindowKind kind;
        std::vector<std::optional<bool>> focus;
        std::chrono::milliseconds age;
        bool dialog;
        int closes;
    };
    for (const Case& c : {
             Case{"focus then lost", WindowKind::Panel, {true, false}, 1000ms, false, 1},
             Case{"never focused", WindowKind::Panel, {false, false}, 1000ms, false, 0},
             Case{"too soon", WindowKind::Panel, {true, false}, 250ms, false, 0},
             Case{"dialog open", WindowKind::Panel, {true, false}, 1000ms, true, 0},
             Case{"unknown focus", WindowKind::Panel, {true, std::nullopt}, 1000ms, false, 0},
             Case{"home window", WindowKind::Home, {true, false}, 1000ms, false, 0},
             Case{"setup window", WindowKind::Setup, {true, false}, 1000ms, false, 0},
         }) {
        WindowApp app = make_app(c.kind);
        // Backdating opened_at makes the window look this old. With 250 ms the lost focus falls
        // inside the waiting time, and with 1000 ms it falls after it.
        app.opened_at = std::chrono::steady_clock::now() - c.age;
        if (c.dialog) app.dialog = ConfirmDialog::Remove;
        RecordingViewport viewport;
        // Each entry of focus is one frame in order, so "focus then lost" gives a frame that
        // reports true followed by one that reports false.
        for (const auto& focused : c.focus) frame(app, viewport, with_focus(focused));
        EXPECT_EQ(viewport.closes, c.closes) << c.name;
        const bool had_focus = std::find(c.focus.begin(), c.focus.end(), std::optional<bool>(true)) != c.focus.end();
        // focus_seen is recorded only for Panel windows and only after some frame reported true.
        // Home and Setup never set it.
        EXPECT_EQ(app.focus_seen, c.kind == WindowKind::Panel && had_focus) << c.name;
    }
}

// Each Escape removes one layer per frame: the dialog first, then settings, then the window
// itself. Only a Panel closes on the third press; Home stays open.
TEST(GuiFrame, EscapeClosesDialogThenSettingsThenOnlyThePanel) {
    GuiContext gui;
    for (WindowKind kind : {WindowKind::Panel, WindowKind::Home}) {
        WindowApp app = make_app(kind);
        app.settings_open = true;
        app.dialog = ConfirmDialog::Disconnect;
        RecordingViewport viewport;
        const FrameInput escape = with_keys(KeyPresses{.escape = 1});
        frame(app, viewport, escape);
        EXPECT_FALSE(app.dialog.has_value());
        EXPECT_TRUE(app.settings_open);
        EXPECT_EQ(viewport.closes, 0);
        frame(app, viewport, escape);
        EXPECT_FALSE(app.settings_open);
        EXPECT_EQ(viewport.closes, 0);
        frame(app, viewport, escape);
        EXPECT_EQ(viewport.closes, kind == WindowKind::Panel ? 1 : 0);
    }
}

// apply_height_rule is called directly with a content height, so no ImGui context is needed. With
// last_height 420, content 419.3 rounds up to 420 and asks nothing. Content 420.2 rounds up to 421
// and asks for 340 by 421. A Setup content of 351.5 becomes 640 by 352.
TEST(GuiFrame, HeightFollowsContentRoundedUpWhenItMovesMoreThanHalfAPoint) {
    struct Case {
        WindowKind kind;
        float content;
        std::optional<std::pair<float, float>> inner_size;
    };
    for (const Case& c : {
             Case{WindowKind::Panel, 419.3f, std::nullopt},
             Case{WindowKind::Panel, 420.0f, std::nullopt},
             Case{WindowKind::Panel, 420.2f, std::pair{340.0f, 421.0f}},
             Case{WindowKind::Home, 380.0f, std::pair{340.0f, 380.0f}},
             Case{WindowKind::Setup, 316.0f, std::nullopt},
             Case{WindowKind::Setup, 351.5f, std::pair{640.0f, 352.0f}},
         }) {
        WindowApp app = make_app(c.kind);
        RecordingViewport viewport;
        apply_height_rule(app, viewport, c.content);
        if (c.inner_size) {
            // A change makes exactly one request, at the kind's fixed width, and stores the new
            // height in last_height. That is why the same content on a later frame asks nothing.
            ASSERT_EQ(viewport.inner_sizes.size(), 1u) << c.content;
            EXPECT_EQ(viewport.inner_sizes[0], *c.inner_size);
            EXPECT_EQ(app.last_height, c.inner_size->second);
        } else {
            EXPECT_TRUE(viewport.inner_sizes.empty()) << c.content;
        }
    }
}

// Two frames before any View arrives must not resize. The first frame with a Connected View asks
// once at width 340, and a repeat frame with the same content asks nothing more.
TEST(GuiFrame, OpeningStateNeverResizesAndAViewDoes) {
    GuiContext gui;
    WindowApp app = make_app(WindowKind::Home);
    RecordingViewport viewport;
    frame(app, viewport);
    frame(app, viewport);
    EXPECT_TRUE(viewport.inner_sizes.empty());
    // Setting the View between frames is how the test moves the window out of its opening state.
    app.view->view = connected_view();
    frame(app, viewport);
    ASSERT_EQ(viewport.inner_sizes.size(), 1u);
    EXPECT_EQ(viewport.inner_sizes[0].first, 340);
    frame(app, viewport);
    EXPECT_EQ(viewport.inner_sizes.size(), 1u);  // the same content asks nothing more
}

// Each pixel's channels come from its position: red is x*40, green is y*40, blue is 200, and alpha
// is 128 in column 0 and 255 elsewhere. A 4 by 3 image has 48 bytes with red values 0, 40, 80,
// 120, so a save that drops or premultiplies alpha no longer compares equal.
Screenshot test_image(int width, int height) {
    Screenshot shot{width, height, {}};
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            shot.rgba.insert(shot.rgba.end(), {static_cast<std::uint8_t>(x * 40), static_cast<std::uint8_t>(y * 40),
                                               200, static_cast<std::uint8_t>(x == 0 ? 128 : 255)});
        }
    }
    return shot;
}

std::vector<unsigned char> file_bytes(const std::filesystem::path& path) { return fixtures::read_bytes(path.string()); }

// With a screenshot path set, frames 1 to 11 ask for nothing, frame 12 asks once, and later frames
// never ask again. Every frame requests a repaint after 100 ms so frames keep coming without
// input. The window stays open until a frame brings the picture, then saves it and closes.
TEST(GuiFrame, ScreenshotIsAskedAtFrameTwelveAndClosesOnceSaved) {
    GuiContext gui;
    TempDir dir;
    WindowApp app = make_app(WindowKind::Panel);
    app.screenshot_path = (dir / "shot.png").string();
    RecordingViewport viewport;
    for (int i = 1; i <= 20; ++i) {
        frame(app, viewport);
        EXPECT_EQ(viewport.screenshot_requests, i >= 12 ? 1 : 0) << i;
    }
    EXPECT_EQ(viewport.closes, 0);
    // One 100 ms repaint request per frame, twenty in all, none of them skipped or changed while
    // waiting.
    EXPECT_EQ(viewport.repaints, std::vector<std::chrono::milliseconds>(20, 100ms));
    frame(app, viewport, with_screenshot(test_image(4, 3)));
    EXPECT_EQ(viewport.closes, 1);
    // The frame that saves still counts, so twenty waiting frames plus the saving one give 21.
    EXPECT_EQ(app.frame_count, 21);
    auto decoded = decode_image(file_bytes(dir / "shot.png"));
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(decoded->width, 4);
    EXPECT_EQ(decoded->rgba, test_image(4, 3).rgba);  // alpha kept
}

// The format comes from the extension without regard to case: png gives PNG, and jpg or jpeg gives
// JPEG. An unknown extension, a bare "png" with no dot, pixels one byte short, or an empty
// Screenshot all write nothing and print one line. The window closes in every case.
TEST(GuiFrame, ScreenshotFormatFollowsTheExtensionAndNeverLeavesAnEmptyFile) {
    GuiContext gui;
    TempDir dir;
    struct Case {
        std::string name;
        Screenshot shot;
        std::vector<unsigned char> magic;  // empty: no file
        bool message;
    };
    // Leading bytes of each format. Only this prefix of the written file is compared before the
    // whole file is decoded.
    const std::vector<unsigned char> png{0x89, 'P', 'N', 'G'};
    const std::vector<unsigned char> jpeg{0xff, 0xd8, 0xff};
    Screenshot short_of_pixels = test_image(4, 3);
    // 47 bytes instead of the 48 that 4 by 3 by 4 needs, so the buffer no longer matches its
    // stated size.
    short_of_pixels.rgba.resize(short_of_pixels.rgba.size() - 1);
    for (const Case& c : {
             Case{"a.png", test_image(4, 3), png, false},
             Case{"B.PNG", test_image(4, 3), png, false},
             Case{"c.jpg", test_image(4, 3), jpeg, false},
             Case{"d.JPEG", test_image(4, 3), jpeg, false},
             Case{"e.Jpg", test_image(4, 3), jpeg, false},
             Case{"f.bmp", test_image(4, 3), {}, true},
             Case{"noextension", test_image(4, 3), {}, true},
             Case{"png", test_image(4, 3), {}, true},
             Case{"g.png", short_of_pixels, {}, true},
             Case{"h.png", Screenshot{}, {}, true},
         }) {
        WindowApp app = make_app(WindowKind::Home);
        app.screenshot_path = (dir / c.name).string();
        RecordingViewport viewport;
        ::testing::internal::CaptureStderr();
        frame(app, viewport, with_screenshot(c.shot));
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(viewport.closes, 1) << c.name;
        // Counting newlines checks one message line for a refusal and silence for a written file.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), c.message ? 1 : 0) << c.name << ": " << err;
        if (c.magic.empty()) {
            // A refused save must not leave even an empty file under the name.
            EXPECT_FALSE(std::filesystem::exists(dir / c.name)) << c.name;
            continue;
        }
        const auto bytes = file_bytes(dir / c.name);
        ASSERT_GE(bytes.size(), c.magic.size()) << c.name;
        EXPECT_TRUE(std::equal(c.magic.begin(), c.magic.end(), bytes.begin())) << c.name;
        auto decoded = decode_image(bytes);
        ASSERT_TRUE(decoded) << c.name;
        EXPECT_EQ(decoded->width, 4);
        EXPECT_EQ(decoded->height, 3);
    }
}

// Truncates or creates the file and writes exactly these bytes, used to put an earlier picture in
// place.
void put(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Names in `dir` that a screenshot's temporary file would have.
std::vector<std::string> leftovers(const std::filesystem::path& dir) {
    // Every write case ends by checking this list is empty, so a save leaves no temporary file
    // behind, whether it succeeded or was refused.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        if (entry.path().filename().string().find(".tmp") != std::string::npos)
            names.push_back(entry.path().filename().string());
    return names;
}

// Each case prepares its own path. A written case expects empty stderr and a file that decodes to
// the test image. A refused case expects one stderr line starting "Screenshot not written: " that
// contains the system's reason. The optional check then inspects what remains at the path.
TEST(GuiFrame, AScreenshotPathOfEveryKindIsWrittenWholeOrRefusedWithItsReason) {
    GuiContext gui;
    TempDir dir;
    const std::string before = "an earlier picture";
    struct Case {
        std::string name;
        std::function<std::filesystem::path()> prepare;  // makes the path; returns it
        std::string reason;                              // in the message; empty: written
        std::function<void(const std::filesystem::path&)> check = {};
    };
    // The returned lambda keeps the name by value and dir by reference, so the path is built when
    // the case runs, inside the live temporary folder.
    auto in_dir = [&](const std::string& name) { return [&dir, name] { return dir / name; }; };
    const std::vector<Case> cases{
        {"a new file", in_dir("new.png"), ""},
        {"an earlier picture, replaced whole",
         [&] {
             put(dir / "old.png", before);
             return dir / "old.png";
         },
         ""},
        {"a link, replaced and its target kept",
         [&] {
             put(dir / "target.txt", before);
             // The saved file must replace the link itself with a regular file, leaving the link's
             // target holding the earlier text.
             std::filesystem::create_symlink(dir / "target.txt", dir / "link.png");
             return dir / "link.png";
         },
         "",
         [&](const std::filesystem::path& path) {
             EXPECT_FALSE(std::filesystem::is_symlink(path));
             EXPECT_EQ(fixtures::read_bytes((dir / "target.txt").string()),
                       std::vector<unsigned char>(before.begin(), before.end()));
         }},
        {"a dangling link, replaced",
         [&] {
             // The link points into a folder that does not exist. Saving replaces the link, and
             // the check shows that folder was never created.
             std::filesystem::create_symlink(dir / "nowhere" / "x.png", dir / "dangling.png");
             return dir / "dangling.png";
         },
         "", [&](const std::filesystem::path&) { EXPECT_FALSE(std::filesystem::exists(dir / "nowhere")); }},
        {"a FIFO",
         [&] {
             ::mkfifo((dir / "fifo.png").c_str(), 0600);
             // A FIFO must be refused. Opening it for writing would block until a reader appears,
             // which is why the save below runs on another thread.
             return dir / "fifo.png";
         },
         "is not a regular file",
         [](const std::filesystem::path& path) { EXPECT_TRUE(std::filesystem::is_fifo(path)); }},
        {"a folder",
         [&] {
             // A folder with a picture's name is refused, and the check shows nothing was written
             // into it.
             std::filesystem::create_directory(dir / "folder.png");
             return dir / "folder.png";
         },
         "is not a regular file",
         [](const std::filesystem::path& path) { EXPECT_TRUE(std::filesystem::is_empty(path)); }},
        {"a missing folder", in_dir("missing/shot.png"), "No such file or directory"},
        {"a name too long", in_dir(std::string(300, 'n') + ".png"), "File name too long"},
        {"a read-only folder",
         [&] {
             // Mode 0555 removes write permission for everyone. Root ignores that, which the
             // access check below detects.
             std::filesystem::create_directory(dir / "read-only");
             ::chmod((dir / "read-only").c_str(), 0555);
             return dir / "read-only" / "shot.png";
         },
         "Permission denied"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path path = c.prepare();
        // If access still grants write permission, this user bypasses the mode bits. The case is
        // reported as skipped in gtest's own format instead of failing.
        if (c.name == "a read-only folder" && ::access(path.parent_path().c_str(), W_OK) == 0) {
            std::cout << "[ SKIPPED  ] " << c.name << ": this user may write there all the same (root)\n";
            continue;
        }
        WindowApp app = make_app(WindowKind::Home);
        app.screenshot_path = path.string();
        RecordingViewport viewport;
        // Bounded: an open that waits for a FIFO's reader is the fault sought.
        ::testing::internal::CaptureStderr();
        // The frame runs on its own thread so a save that blocks shows up as a timeout. The main
        // thread waits at most 30 seconds as scaled by waiting::scaled.
        auto saving = std::async(std::launch::async, [&] { frame(app, viewport, with_screenshot(test_image(4, 3))); });
        const bool ended = saving.wait_for(waiting::scaled(30s)) == std::future_status::ready;
        // If the frame has not ended, opening the path for reading gives a writer blocked on the
        // FIFO its other end, so the worker can finish and get() returns instead of hanging.
        if (!ended) std::ifstream unblock(path);  // opens the FIFO's other end
        // Joining before stderr capture ends makes sure the worker's message is captured and any
        // exception it threw is raised here.
        saving.get();
        const std::string err = ::testing::internal::GetCapturedStderr();
        // Asserted only after the worker is joined and capture is released, so a failed case
        // leaves neither a running thread nor stderr captured.
        ASSERT_TRUE(ended);
        EXPECT_EQ(viewport.closes, 1);
        if (c.reason.empty()) {
            EXPECT_EQ(err, "");
            auto decoded = decode_image(file_bytes(path));
            ASSERT_TRUE(decoded);
            EXPECT_EQ(decoded->rgba, test_image(4, 3).rgba);
        } else {
            EXPECT_TRUE(err.starts_with("Screenshot not written: ")) << err;
            EXPECT_NE(err.find(c.reason), std::string::npos) << err;
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        }
        if (c.check) c.check(path);
        EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
    }
}

TEST(GuiFrame, AScreenshotOnAFullDiskKeepsTheEarlierPicture) {
    // Noise does not compress: its PNG is larger than the disk's room.
    SmallTmpfs disk(64 * 1024);
    // Without a mounted tmpfs the test is skipped, with the reason SmallTmpfs reports.
    if (!disk.mounted()) GTEST_SKIP() << disk.failure();
    GuiContext gui;
    const std::string before(40 * 1024, 'p');
    put(disk / "shot.png", before);
    Screenshot noise{200, 200, std::vector<std::uint8_t>(200 * 200 * 4)};
    std::uint32_t state = 1;
    // A fixed-seed linear congruential step fills each byte from the top 8 bits of the state, so
    // every run draws the same noise.
    for (auto& byte : noise.rgba) byte = static_cast<std::uint8_t>((state = state * 1664525u + 1013904223u) >> 24);
    WindowApp app = make_app(WindowKind::Home);
    app.screenshot_path = (disk / "shot.png").string();
    RecordingViewport viewport;
    ::testing::internal::CaptureStderr();
    frame(app, viewport, with_screenshot(noise));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(viewport.closes, 1);
    EXPECT_NE(err.find("No space left on device"), std::string::npos) << err;
    // The earlier picture is still byte for byte what it was, so the failed save did not truncate
    // or overwrite it.
    EXPECT_EQ(fixtures::read_bytes((disk / "shot.png").string()),
              std::vector<unsigned char>(before.begin(), before.end()));
    EXPECT_EQ(leftovers(disk.path()), std::vector<std::string>{});
}

// VELMORA_SYNC_FAKE_UI changes the state only on the first frame of a screenshot run. "settings"
// opens settings with no dialog, and "confirm" shows the Disconnect dialog with settings closed.
// Any other value, including empty, clears both. A value that is not valid Unicode, an unset
// variable, or a run without a screenshot path leaves the state as it started.
TEST(GuiFrame, FakeUiAppliesOnTheFirstScreenshotFrameOnly) {
    GuiContext gui;
    struct Case {
        std::optional<std::string> value;
        bool screenshot;
        bool settings_open;
        std::optional<ConfirmDialog> dialog;
    };
    for (const Case& c : {
             Case{"settings", true, true, std::nullopt},
             Case{"confirm", true, false, ConfirmDialog::Disconnect},
             Case{"other", true, false, std::nullopt},
             Case{"", true, false, std::nullopt},
             Case{std::string("\xff\xfe"), true, true, ConfirmDialog::Remove},  // not Unicode: untouched
             Case{std::nullopt, true, true, ConfirmDialog::Remove},
             Case{"confirm", false, true, ConfirmDialog::Remove},
         }) {
        EnvGuard env;
        if (c.value)
            env.set("VELMORA_SYNC_FAKE_UI", *c.value);
        else
            env.unset("VELMORA_SYNC_FAKE_UI");
        WindowApp app = make_app(WindowKind::Home);
        // Each case starts with settings open and the Remove dialog up, so the expectations show
        // exactly what the variable changed.
        app.settings_open = true;
        app.dialog = ConfirmDialog::Remove;
        // No screenshot arrives in these frames, so nothing is written. The path only marks this
        // as a screenshot run.
        if (c.screenshot) app.screenshot_path = "/nonexistent/shot.png";
        RecordingViewport viewport;
        frame(app, viewport);
        EXPECT_EQ(app.settings_open, c.settings_open) << c.value.value_or("(unset)");
        EXPECT_EQ(app.dialog, c.dialog) << c.value.value_or("(unset)");
    }
    // Later frames leave the state to the user.
    EnvGuard env;
    env.set("VELMORA_SYNC_FAKE_UI", "settings");
    WindowApp app = make_app(WindowKind::Home);
    app.screenshot_path = "/nonexistent/shot.png";
    RecordingViewport viewport;
    frame(app, viewport);
    ASSERT_TRUE(app.settings_open);
    // Escape closes settings on the second frame, and the third frame shows the variable is not
    // applied again.
    frame(app, viewport, with_keys(KeyPresses{.escape = 1}));
    EXPECT_FALSE(app.settings_open);
    frame(app, viewport);
    EXPECT_FALSE(app.settings_open);
}

TEST(GuiFrame, KeyboardDrivesTheViews) {
    // The display is the Setup window's own 640 by 316 size.
    GuiContext gui(ImVec2(640, 316));
    // Setup window, connected: Tab reaches "Done", Enter closes the window.
    WindowApp setup = make_app(WindowKind::Setup);
    setup.view->view = connected_view();
    RecordingViewport viewport;
    // A first frame with no keys builds the control records that Tab then moves through. Done
    // comes first, followed by a checkbox.
    frame(setup, viewport);
    frame(setup, viewport, with_keys(KeyPresses{.tab = 1}));
    ASSERT_FALSE(setup.controls.records.empty());
    EXPECT_EQ(setup.controls.records[0].label, "Done");
    EXPECT_TRUE(setup.controls.records[0].focused);
    EXPECT_EQ(setup.controls.records[1].role, ControlRole::CheckBox);
    EXPECT_EQ(viewport.closes, 0);
    // Enter on the focused Done control closes the window; before that, Tab alone closed nothing.
    frame(setup, viewport, with_keys(KeyPresses{.enter = 1}));
    EXPECT_EQ(viewport.closes, 1);
}

// On a connected Home window, two Tabs focus "Settings", the second control, and Space activates
// it. The frame after that lists the settings controls, and Escape leaves settings again.
TEST(GuiFrame, SettingsLinkOpensTheListAndEscapeReturns) {
    GuiContext gui;
    WindowApp app = make_app(WindowKind::Home);
    app.view->view = connected_view();
    RecordingViewport viewport;
    frame(app, viewport);
    std::vector<std::string> labels;
    for (const ControlRecord& r : app.controls.records) labels.push_back(r.label);
    EXPECT_EQ(labels, (std::vector<std::string>{"Open Velmora", "Settings", "Quit", "Check for updates"}));
    frame(app, viewport, with_keys(KeyPresses{.tab = 2}));
    frame(app, viewport, with_keys(KeyPresses{.space = 1}));
    EXPECT_TRUE(app.settings_open);
    // The records describe the frame just drawn, so one more frame is needed before they show the
    // settings list.
    frame(app, viewport);
    labels.clear();
    for (const ControlRecord& r : app.controls.records) labels.push_back(r.label);
    EXPECT_EQ(labels,
              (std::vector<std::string>{"Start when I log in", "Check for updates", "Show technical log",
                                        "Disconnect this computer\u2026", "Back", "Quit", "Check for updates"}));
    // Both "Check for updates" records, the one in settings and the one in the footer, share a
    // label but must have different ids so focus and activation stay apart.
    EXPECT_NE(app.controls.records[1].id, app.controls.records[6].id);
    frame(app, viewport, with_keys(KeyPresses{.escape = 1}));
    EXPECT_FALSE(app.settings_open);
}

// A 3 by 2 test image saved as PNG is loaded twice. The plain load uploads the source pixels
// unchanged. The whitened load sets red, green and blue to 255 and keeps each alpha. A JPEG also
// loads at its own size.
TEST(GuiImages, EmbeddedTexturesKeepStraightAlphaAndWhitenKeepsIt) {
    TempDir dir;
    const Screenshot source = test_image(3, 2);
    ASSERT_TRUE(save_screenshot(source, (dir / "icon.png").string()));
    const auto png = file_bytes(dir / "icon.png");
    RecordingViewport viewport;
    const Texture plain = load_embedded_texture(viewport, "claude", png, false);
    const Texture white = load_embedded_texture(viewport, "codex", png, true);
    EXPECT_EQ(plain.width, 3);
    EXPECT_EQ(plain.height, 2);
    // RecordingViewport hands out the upload count as the texture id, so two loads get different
    // ids.
    EXPECT_NE(plain.id, white.id);
    ASSERT_EQ(viewport.uploads.size(), 2u);
    EXPECT_EQ(viewport.uploads[0].rgba, source.rgba);
    for (std::size_t i = 0; i < source.rgba.size(); i += 4) {
        EXPECT_EQ(viewport.uploads[1].rgba[i], 255);
        EXPECT_EQ(viewport.uploads[1].rgba[i + 1], 255);
        EXPECT_EQ(viewport.uploads[1].rgba[i + 2], 255);
        EXPECT_EQ(viewport.uploads[1].rgba[i + 3], source.rgba[i + 3]);
    }

    ASSERT_TRUE(save_screenshot(test_image(6, 5), (dir / "photo.jpg").string()));
    const Texture photo = load_embedded_texture(viewport, "photo", file_bytes(dir / "photo.jpg"), false);
    EXPECT_EQ(photo.width, 6);
    EXPECT_EQ(photo.height, 5);
}

TEST(GuiImagesDeathTest, AnEmbeddedImageThatDoesNotDecodeEndsTheProcess) {
    // The threadsafe style re-runs the test program for the death statement, not forking the
    // current process with its state.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // PNG's leading bytes followed by junk, so the data claims to be a PNG but cannot be decoded.
    const std::vector<unsigned char> garbage{0x89, 'P', 'N', 'G', 1, 2, 3};
    EXPECT_EXIT(
        {
            RecordingViewport viewport;
            load_embedded_texture(viewport, "mark", garbage, false);
        },
        ::testing::ExitedWithCode(1), "embedded image mark");
}

// The first frame with no icons uploads the six built-in images and the second frame uploads
// nothing more. Of the four agents, only "claude" is left untinted.
TEST(GuiImages, FirstFrameLoadsTheSixBuiltInImagesOnce) {
    GuiContext gui;
    WindowApp app = make_app(WindowKind::Home);
    app.icons.reset();
    RecordingViewport viewport;
    frame(app, viewport);
    frame(app, viewport);
    // Six uploads after two frames shows the second frame reused the loaded images and did not
    // upload them again.
    ASSERT_EQ(viewport.uploads.size(), 6u);
    ASSERT_TRUE(app.icons);
    EXPECT_EQ(app.icons->mark.width, 128);
    EXPECT_EQ(app.icons->photo.width, 562);
    EXPECT_EQ(app.icons->photo.height, 1000);
    for (const auto& [name, tinted] :
         {std::pair{"claude", false}, std::pair{"codex", true}, std::pair{"cursor", true}, std::pair{"grok", true}}) {
        ASSERT_TRUE(app.icons->agents.count(name)) << name;
        EXPECT_EQ(app.icons->agents.at(name).tinted, tinted) << name;
    }
}

// Every text of a View counts; a View whose characters are all baked asks
// for no new atlas, one with a character the atlas lacks does, once.
TEST(ViewGlyphs, EveryTextOfTheViewIsCollected) {
    // Each setter puts the text into one View field. Agent names and ids each add an agent, and
    // the link and log path embed the text inside a longer string.
    const std::pair<const char*, std::function<void(View&, const std::string&)>> fields[] = {
        {"detail", [](View& v, const std::string& t) { v.detail = t; }},
        {"computer", [](View& v, const std::string& t) { v.computer = t; }},
        {"agent name",
         [](View& v, const std::string& t) {
             v.agents.push_back(Agent{"claude", t, true});
         }},
        {"agent id",
         [](View& v, const std::string& t) {
             v.agents.push_back(Agent{t, "Claude", true});
         }},
        {"approval link", [](View& v, const std::string& t) { v.approval_url = "https://v.example/" + t; }},
        {"version", [](View& v, const std::string& t) { v.version = t; }},
        {"update version", [](View& v, const std::string& t) { v.update_version = t; }},
        {"log path", [](View& v, const std::string& t) { v.log_path = "/home/" + t + "/sync.log"; }},
    };
    // For each field, a Latin text with an ellipsis needs nothing new and returns false. Four
    // Cyrillic letters return true and are then held in the set. Adding the same View again
    // returns false because nothing is new.
    for (const auto& [name, set] : fields) {
        SCOPED_TRACE(name);
        GlyphSet glyphs;
        View latin;
        set(latin, "studio-desk\u2026");
        EXPECT_FALSE(add_view_glyphs(glyphs, latin));
        View cyrillic;
        set(cyrillic, "\u0441\u0442\u043e\u043b");
        EXPECT_TRUE(add_view_glyphs(glyphs, cyrillic));
        for (char32_t c : {0x441, 0x442, 0x43E, 0x43B}) EXPECT_TRUE(glyphs.has(c)) << std::hex << unsigned(c);
        EXPECT_FALSE(add_view_glyphs(glyphs, cyrillic));
    }
    // A View that draws in the window's own characters needs no new atlas.
    GlyphSet glyphs;
    View connected;
    connected.phase = Phase::Connected;
    connected.computer = "studio-desk";
    connected.agents = {Agent{"claude", "Claude Code", true}, Agent{"codex", "Codex", false}};
    connected.version = "1.0.5";
    connected.log_path = "/home/user/.velmora/logs/sync.log";
    EXPECT_FALSE(add_view_glyphs(glyphs, connected));
    // Not only is no new atlas asked for, the set stays equal to an empty GlyphSet: characters the
    // atlas already has are never recorded.
    EXPECT_EQ(glyphs, GlyphSet{});
}

}  // namespace
}  // namespace velmora::gui_frame_test
