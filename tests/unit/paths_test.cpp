/*
 * Unit tests that fix how text, environment variables and folder names become paths. Unicode
 * trimming and UTF-8 checks underlie env_nonempty, which feeds the user folders, the base folder,
 * the desktop file locations and the control socket name. Tests that change the environment hold
 * an EnvGuard so each variable is restored when it goes out of scope. The DesktopLocations fixture
 * supplies a temporary home whose data() and config() folders the location helpers resolve to. The
 * last test checks that dev-build waits can only be shortened, and only by a plain number.
 */
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "env_guard.h"
#include "home/desktop_paths.h"
#include "home/paths.h"
#include "ipc/socket_path.h"
#include "private_home.h"
#include "util/dev_timing.h"
#include "util/utf8.h"

namespace velmora::paths_test {
namespace {

// Both ends lose every listed space, including no-break, ideographic and NEL, while inner spaces
// survive; a string made only of spaces trims to empty.
TEST(Utf8, TrimsEveryUnicodeWhiteSpaceButNotOtherMarks) {
    EXPECT_EQ(trim_unicode_space(" \t\n\v\f\r x \u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000\u0085"), "x");
    // U+200B (zero width space) and U+FEFF are not White_Space.
    EXPECT_EQ(trim_unicode_space("\u200bx\ufeff"), "\u200bx\ufeff");
    EXPECT_EQ(trim_unicode_space(" \u3000 "), "");
    EXPECT_EQ(trim_unicode_space("a b"), "a b");
}

TEST(Utf8, ValidatesAndReplacesLikeALossyDecoder) {
    EXPECT_TRUE(is_valid_utf8("h\u00e9\u4e16\U0001F600"));
    // Each input breaks a different UTF-8 rule, including a cut-off sequence and a continuation
    // byte with no lead byte.
    for (std::string bad : {"\xff", "\xc0\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe4\xb8", "a\x80"})
        EXPECT_FALSE(is_valid_utf8(bad)) << bad;
    EXPECT_EQ(utf8_lossy("a\xffz"), "a\uFFFDz");
    // A truncated three-byte sequence is one replacement, not two.
    EXPECT_EQ(utf8_lossy("\xe4\xb8z"), "\uFFFDz");
    // Here each of the three bytes becomes its own U+FFFD, unlike the truncated sequence above,
    // whose valid prefix collapses into one.
    EXPECT_EQ(utf8_lossy("\xed\xa0\x80"), "\uFFFD\uFFFD\uFFFD");
}

TEST(Paths, JoinsWithoutNormalising) {
    EXPECT_EQ(join_path("/a", "b").native(), "/a/b");
    EXPECT_EQ(join_path("/a/", "b").native(), "/a/b");
    EXPECT_EQ(join_path("", "b").native(), "b");
    // An absolute second part replaces the first, as std::filesystem::path's operator/ does, and
    // dot segments are kept as written.
    EXPECT_EQ(join_path("/a", "/b").native(), "/b");
    EXPECT_EQ(join_path("/a", "../b/./c").native(), "/a/../b/./c");
}

// Blank, invalid UTF-8 and unset all give nullopt, so callers can treat any of them as "not
// configured".
TEST(Paths, EnvNonemptyTrimsAndRefusesBlankOrInvalid) {
    EnvGuard env;
    env.set("VELMORA_T", "  value \u3000");
    EXPECT_EQ(env_nonempty("VELMORA_T"), "value");
    env.set("VELMORA_T", " \t ");
    EXPECT_EQ(env_nonempty("VELMORA_T"), std::nullopt);
    env.set("VELMORA_T", "bad\xff");
    EXPECT_EQ(env_nonempty("VELMORA_T"), std::nullopt);
    env.unset("VELMORA_T");
    EXPECT_EQ(env_nonempty("VELMORA_T"), std::nullopt);
}

TEST(Paths, UserFolders) {
    EnvGuard env;
    env.set("HOME", "/home/u");
    env.unset("XDG_CONFIG_HOME");
    // A blank XDG_DATA_HOME counts as unset and falls back to HOME/.local/share; a relative
    // XDG_CONFIG_HOME is taken verbatim, and a blank HOME gives "/".
    env.set("XDG_DATA_HOME", " ");
    EXPECT_EQ(config_dir().native(), "/home/u/.config");
    EXPECT_EQ(data_dir().native(), "/home/u/.local/share");
    env.set("XDG_CONFIG_HOME", "rel/conf");
    EXPECT_EQ(config_dir().native(), "rel/conf");
    env.set("HOME", "   ");
    EXPECT_EQ(home_dir().native(), "/");
}

// Only trailing slashes are stripped before a plain text comparison, so "/" and "" both reduce to
// empty and match, while "." and ".." segments are never resolved.
TEST(Paths, SamePathComparesTextsWithoutTrailingSlashes) {
    EXPECT_TRUE(same_path("/a/b//", "/a/b"));
    EXPECT_TRUE(same_path("/", ""));
    EXPECT_FALSE(same_path("/a/./b", "/a/b"));
    EXPECT_FALSE(same_path("/a/x/../b", "/a/b"));
}

// One row of the base-folder table: option is the command-line value, env_home the
// VELMORA_SYNC_HOME value or nullopt to unset it, and is_default the expected flag.
struct BaseCase {
    const char* name;
    std::optional<std::string> option;
    std::optional<std::string> env_home;
    std::string expected;
    bool is_default;
};

TEST(Paths, ResolveBaseDir) {
    const std::string cwd = std::filesystem::current_path().native();
    // The option beats the variable; the variable is trimmed but the option is not; only a "~/"
    // prefix expands to HOME, and anything else relative is joined to the working folder.
    // is_default follows same_path: a trailing slash still matches the default, a "./" segment
    // does not.
    const std::vector<BaseCase> cases = {
        {"no option, no variable", std::nullopt, std::nullopt, "/home/u/.velmora", true},
        {"blank variable", std::nullopt, " \t", "/home/u/.velmora", true},
        {"variable trimmed", std::nullopt, "  /srv/agent ", "/srv/agent", false},
        {"option beats variable", "/opt/x", "/srv/agent", "/opt/x", false},
        {"tilde slash", "~/state", std::nullopt, "/home/u/state", false},
        {"lone tilde is relative", "~", std::nullopt, cwd + "/~", false},
        {"tilde user is relative", "~bob/x", std::nullopt, cwd + "/~bob/x", false},
        {"relative", "state", std::nullopt, cwd + "/state", false},
        {"option not trimmed", " /x", std::nullopt, cwd + "/ /x", false},
        {"empty option", "", std::nullopt, cwd + "/", false},
        {"default with trailing slash", "/home/u/.velmora/", std::nullopt, "/home/u/.velmora/", true},
        {"default through dot", "/home/u/./.velmora", std::nullopt, "/home/u/./.velmora", false},
    };
    for (const auto& c : cases) {
        // A fresh guard per case, so one case's VELMORA_SYNC_HOME can't leak into the next.
        EnvGuard env;
        env.set("HOME", "/home/u");
        if (c.env_home)
            env.set("VELMORA_SYNC_HOME", *c.env_home);
        else
            env.unset("VELMORA_SYNC_HOME");
        const BaseDir base = resolve_base_dir(c.option);
        EXPECT_EQ(base.path.native(), c.expected) << c.name;
        EXPECT_EQ(base.is_default, c.is_default) << c.name;
    }
}

TEST(Paths, RuntimePathsAndAddresses) {
    EnvGuard env;
    EXPECT_EQ(node_binary("/b").native(), "/b/runtime/node-v26.13.1-linux-x64/bin/node");
    EXPECT_EQ(installed_dist_entry("/b").native(), "/b/app/node_modules/velmora-sync/dist/bin.mjs");
    EXPECT_EQ(sync_cli_script("/b/app-staging").native(),
              "/b/app-staging/node_modules/velmora-sync/bin/velmora-sync.mjs");
    EXPECT_EQ(update_dir("/b").native(), "/b/runtime/update");
    // With no override there are two built-in addresses, the first ending in the given suffix; an
    // override replaces both rather than adding to them.
    const auto builtin = manifest_urls(std::nullopt, "/sync.json");
    ASSERT_EQ(builtin.size(), 2u);
    EXPECT_TRUE(builtin[0].ends_with("/sync.json"));
    EXPECT_EQ(manifest_urls(std::string("https://x/m.json"), "/sync.json"),
              std::vector<std::string>{"https://x/m.json"});
    // The package URL from the environment is trimmed like other variables; once unset, the
    // built-in address is used.
    env.set("VELMORA_SYNC_PACKAGE_URL", " https://pkg.example/p.tgz ");
    EXPECT_EQ(sync_package_url(), "https://pkg.example/p.tgz");
    env.unset("VELMORA_SYNC_PACKAGE_URL");
    EXPECT_TRUE(sync_package_url().ends_with("/sync.tgz"));
}

// ---- Desktop files in the user's folders ------------------------------------

TEST(DesktopNames, LoginItemSlug) {
    // Lower-case ASCII letters and digits are kept, each run of anything else becomes one dash,
    // edge dashes are dropped, and an empty result becomes "custom". E.g. "a..b" gives "a-b", and
    // "bad\xff" leaves no trailing dash.
    const std::pair<std::string, std::string> cases[] = {
        {"My Agent_2", "my-agent-2"},
        {"ABC123", "abc123"},
        {"---", "custom"},
        {"", "custom"},
        {".", "custom"},
        {"a..b", "a-b"},
        {"  \u00dcber  Caf\u00e9 ", "ber-caf"},  // letters outside a-z become dashes
        {"\u212Aelvin", "kelvin"},               // the Kelvin sign lower-cases to "k"
        {"\u0130stanbul", "i-stanbul"},          // "i" and a combining dot
        {"bad\xff", "bad"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(login_item_slug(in), out) << in;
}

TEST(DesktopNames, LoginItemNameFromBaseFolder) {
    // The default base keeps the plain name; any other base appends the slug of its last
    // component, ignoring trailing slashes, so "/" falls back to "custom".
    const std::pair<BaseDir, std::string> cases[] = {
        {{"/home/u/.velmora", true}, "velmora-sync"},
        {{"/home/u/.velmora", false}, "velmora-sync-velmora"},
        {{"/srv/My Agent_2", false}, "velmora-sync-my-agent-2"},
        {{"/srv/x//", false}, "velmora-sync-x"},
        {{"/srv/---", false}, "velmora-sync-custom"},
        {{"/", false}, "velmora-sync-custom"},
    };
    for (const auto& [base, out] : cases) EXPECT_EQ(login_item_name(base), out) << base.path;
}

using DesktopLocations = PrivateHome;

// Menu, icon and program files live under the data folder; autostart and the user service unit
// live under the config folder.
TEST_F(DesktopLocations, Locations) {
    EXPECT_EQ(installed_appimage_path(), data() / "velmora-sync/velmora-sync.AppImage");
    EXPECT_EQ(app_menu_entry_path(), data() / "applications/org.velmora.Sync.desktop");
    EXPECT_EQ(icon_theme_dir(), data() / "icons/hicolor");
    EXPECT_EQ(autostart_entry_path(), config() / "autostart/velmora-sync-app.desktop");
    EXPECT_EQ(service_unit_path(), config() / "systemd/user/velmora-sync-cli.service");
}

TEST_F(DesktopLocations, OlderSetupPresent) {
    struct Case {
        const char* name;
        const char* base;  // below the temp folder; empty for the default base
        const char* file;  // below the temp folder; empty for none
        bool expected;
    };
    // An older setup is found from unit or autostart files named plainly or with the base's slug,
    // or from a pid or state file. The current "-cli" unit and "-app" autostart entry don't count,
    // but a base slugged "cli" or "app" still counts for the other file kind.
    const Case cases[] = {
        {"nothing", "", "", false},
        {"default unit", "", "config/systemd/user/velmora-sync.service", true},
        {"default autostart", "", "config/autostart/velmora-sync.desktop", true},
        {"pid file", "", "home/.velmora/sync-service.pid", true},
        {"state file", "", "home/.velmora/sync-service.json", true},
        {"own autostart entry", "", "config/autostart/velmora-sync-app.desktop", false},
        {"slugged unit", "My Agent_2", "config/systemd/user/velmora-sync-my-agent-2.service", true},
        {"slugged autostart", "My Agent_2", "config/autostart/velmora-sync-my-agent-2.desktop", true},
        {"custom slug", "---", "config/systemd/user/velmora-sync-custom.service", true},
        {"other base's files", "My Agent_2", "config/systemd/user/velmora-sync.service", false},
        {"own unit for a base named cli", "cli", "config/systemd/user/velmora-sync-cli.service", false},
        {"autostart for a base named cli", "cli", "config/autostart/velmora-sync-cli.desktop", true},
        {"own autostart for a base named app", "app", "config/autostart/velmora-sync-app.desktop", false},
        {"unit for a base named app", "app", "config/systemd/user/velmora-sync-app.service", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both folders are cleared each round so a file written by an earlier case can't change
        // this case's answer.
        fs::remove_all(config());
        fs::remove_all(tmp.path() / "home");
        // An empty base name selects default_base(), whose files carry no slug.
        const BaseDir base = *c.base ? BaseDir{tmp.path() / c.base, false} : default_base();
        if (*c.file) write_file(tmp.path() / c.file, "");
        EXPECT_EQ(older_setup_present(base), c.expected);
        if (*c.file) fs::remove(tmp.path() / c.file);
    }
    // A dangling link counts as absent: the status is read through links.
    fs::create_directories(config() / "systemd/user");
    // Expected false: the link's target doesn't exist.
    fs::create_symlink(tmp.path() / "missing", config() / "systemd/user/velmora-sync.service");
    EXPECT_FALSE(older_setup_present(default_base()));
}

TEST_F(DesktopLocations, RunningInstalledAppImage) {
    const std::string installed = installed_appimage_path().native();
    EXPECT_EQ(running_installed_appimage(), std::nullopt);
    // Trailing slashes still match the installed path, and the file need not exist yet.
    for (const std::string& value : {installed, installed + "/", installed + "//"}) {
        env.set("APPIMAGE", value);
        EXPECT_EQ(running_installed_appimage(), fs::path(value)) << "not even created yet";
    }
    env.set("APPIMAGE", (tmp.path() / "Downloads/Velmora.AppImage").native());
    EXPECT_EQ(running_installed_appimage(), std::nullopt);
    // An empty APPIMAGE counts as not running from an AppImage.
    env.set("APPIMAGE", "");
    EXPECT_EQ(running_installed_appimage(), std::nullopt);

    // The data folder reached through a link: the runtime reports the real path.
    write_file(installed_appimage_path(), "x");
    // With XDG_DATA_HOME pointing through a link, APPIMAGE holding the link path is still expected
    // to match the installed file.
    fs::create_symlink(data(), tmp.path() / "data-link");
    env.set("XDG_DATA_HOME", (tmp.path() / "data-link").native());
    env.set("APPIMAGE", installed);
    EXPECT_EQ(running_installed_appimage(), fs::path(installed));
    // Another file through the same link is still another file.
    write_file(data() / "copy.AppImage", "x");
    env.set("APPIMAGE", (data() / "copy.AppImage").native());
    EXPECT_EQ(running_installed_appimage(), std::nullopt);
}

TEST(SocketPath, Fnv1aVectors) {
    // The empty input returns the 64-bit FNV offset basis, since no byte is mixed in; the last two
    // vectors show that a trailing slash changes the hash.
    EXPECT_EQ(fnv1a_64(""), 0xcbf29ce484222325ULL);
    EXPECT_EQ(fnv1a_64("a"), 0xaf63dc4c8601ec8cULL);
    EXPECT_EQ(fnv1a_64("/home/alex/work"), 0x1ef86cd5f1584fcaULL);
    EXPECT_EQ(fnv1a_64("/home/alex/work/"), 0xf870d489190fc21fULL);
}

TEST(SocketPath, NameAndFolder) {
    EnvGuard env;
    const auto tmp = std::filesystem::temp_directory_path();
    // The runtime folder is trimmed; a non-default base gets its path's hash in the socket name,
    // while the default base gets the plain name.
    env.set("XDG_RUNTIME_DIR", " " + tmp.native() + " ");
    EXPECT_EQ(control_socket_path(BaseDir{"/home/alex/work", false}).native(),
              tmp.native() + "/velmora-sync-1ef86cd5f1584fca.sock");
    EXPECT_EQ(control_socket_path(BaseDir{"/home/u/.velmora", true}).native(), tmp.native() + "/velmora-sync.sock");
    // An empty, blank or missing runtime folder, or one that is a regular file, moves the socket
    // into the base folder itself.
    for (const char* runtime : {"", "  ", "/nonexistent/runtime", "/etc/hostname"}) {
        env.set("XDG_RUNTIME_DIR", runtime);
        EXPECT_EQ(control_socket_path(BaseDir{"/b", false}).parent_path().native(), "/b") << runtime;
    }
    env.unset("XDG_RUNTIME_DIR");
    // Invalid UTF-8 in the path hashes as U+FFFD.
    EXPECT_EQ(control_socket_path(BaseDir{"/b\xff", false}).filename(),
              control_socket_path(BaseDir{"/b\uFFFD", false}).filename());
}

}  // namespace
}  // namespace velmora::paths_test

// The tests of this (dev) build may shorten two waits through the
// environment, never lengthen them, and only with a plain number.
TEST(DevTiming, ShortensOnlyWithinTheValue) {
    using std::chrono::milliseconds;
    // Only 1 to 2000 written as bare digits shortens the two-second wait; zero, negatives, larger
    // values, spaces, units and exponents all keep the full 2000 ms.
    const char* name = "VELMORA_SYNC_TEST_WAIT_MS";
    const struct {
        std::optional<std::string> text;
        long long expected_ms;
    } cases[] = {
        {std::nullopt, 2000}, {"150", 150}, {"2000", 2000}, {"1", 1},        {"0", 2000},   {"-5", 2000},
        {"2001", 2000},       {"", 2000},   {" 150", 2000}, {"150ms", 2000}, {"1e3", 2000},
    };
    for (const auto& c : cases) {
        EnvGuard env;
        if (c.text)
            env.set(name, *c.text);
        else
            env.unset(name);
        EXPECT_EQ(velmora::dev_shortened(std::chrono::seconds(2), name), milliseconds(c.expected_ms))
            << (c.text ? *c.text : "unset");
    }
    // With both variables unset, the child poll wait and the stop grace fall back to 2000 ms and
    // 10000 ms.
    EnvGuard env;
    env.unset("VELMORA_SYNC_DEV_CHILD_POLL_MS");
    env.unset("VELMORA_SYNC_DEV_STOP_GRACE_MS");
    EXPECT_EQ(velmora::child_poll_wait(), milliseconds(2000));
    EXPECT_EQ(velmora::app_stop_grace(), milliseconds(10000));
}
