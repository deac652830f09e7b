/*
 * Tests the desktop integration: how paths are quoted for desktop entries and systemd units, and
 * the exact texts of the entries and the unit. It also checks that control characters are refused
 * and that the entries and icons are written, updated and removed correctly under a private home.
 * The self-install tests copy a fake AppImage into the data folder while holding the app lock.
 * They check when the installed copy is started, with which arguments and environment, and that
 * the lock is released only then. The PrivateHome fixture provides the env, tmp, data() and
 * write_file members used throughout.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "main/desktop.h"
#include "main/desktop_files.h"
#include "main/self_install.h"
#include "private_home.h"
#include "procs/capture.h"
#include "procs/search_path.h"
#include "waiting.h"

namespace velmora::desktop_test {
namespace {

namespace fs = std::filesystem;

// ---- Quoting and names -----------------------------------------------------

TEST(DesktopQuoting, ExecArgument) {
    // The expected texts are C++ literals, so "\\\\" in them stands for two backslash characters.
    // Letters, digits and + _ - . / stay bare, and any other character puts quotes around the
    // whole word. Inside the quotes, a dollar, double quote or backtick gets two backslashes
    // before it, one backslash becomes four and % becomes %%. Non-ASCII text is kept as it is but
    // still forces quotes.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"/home/u/.local/share/velmora-sync/velmora-sync.AppImage",
         "/home/u/.local/share/velmora-sync/velmora-sync.AppImage"},
        {"a+b_c-d.e/F9", "a+b_c-d.e/F9"},
        {"/opt/My Apps/v", "\"/opt/My Apps/v\""},
        {"a$b", "\"a\\\\$b\""},
        {"a\"b", "\"a\\\\\"b\""},
        {"a`b", "\"a\\\\`b\""},
        {"a\\b", "\"a\\\\\\\\b\""},  // one backslash becomes four
        {"100%", "\"100%%\""},
        {"it's", "\"it's\""},
        {"~/x", "\"~/x\""},
        {"/h/caf\u00e9", "\"/h/caf\u00e9\""},  // non-ASCII stands unchanged, but quoted
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(quote_exec_arg(in), out) << in;
}

TEST(DesktopQuoting, SystemdWord) {
    // A systemd word is always quoted, even when empty. % doubles and $ becomes $$, a double quote
    // or backslash gets one backslash, and backticks and single quotes stay as they are.
    const std::pair<std::string, std::string> cases[] = {
        {"", "\"\""},
        {"/usr/bin/velmora-sync", "\"/usr/bin/velmora-sync\""},
        {"/srv/my agent", "\"/srv/my agent\""},
        {"/srv/100% $HOME", "\"/srv/100%% $$HOME\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"a`b'c", "\"a`b'c\""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(quote_systemd_arg(in), out) << in;
}

TEST(DesktopQuoting, SystemdProgramKeepsDollarSigns) {
    // In the program path a dollar sign is kept as it is, while % is still doubled.
    const std::pair<std::string, std::string> cases[] = {
        {"/usr/bin/velmora-sync", "\"/usr/bin/velmora-sync\""},
        {"/opt/My $ync/100%/v", "\"/opt/My $ync/100%%/v\""},
        {"/opt/a\"b\\c", "\"/opt/a\\\"b\\\\c\""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(quote_systemd_program(in), out) << in;
}

// ---- File texts ------------------------------------------------------------

TEST(DesktopTexts, AppMenuEntry) {
    // A path made of plain characters goes into Exec without quotes.
    EXPECT_EQ(app_menu_entry_text("/home/u/.local/share/velmora-sync/velmora-sync.AppImage").value(),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=Velmora Sync\n"
              "Comment=Connects the agents on this computer to Velmora\n"
              "Exec=/home/u/.local/share/velmora-sync/velmora-sync.AppImage\n"
              "Icon=org.velmora.Sync\n"
              "Terminal=false\n"
              "Categories=Network;Utility;\n"
              "StartupWMClass=org.velmora.Sync\n"
              "X-AppImage-Integrate=false\n");
}

TEST(DesktopTexts, AutostartEntryQuotesExecButNotTryExec) {
    // In a desktop entry, Exec follows quoting rules while TryExec is a literal path, so only Exec
    // is quoted. The quotes keep the spaced path one argument, ahead of --autostart.
    EXPECT_EQ(autostart_entry_text("/opt/My Apps/velmora-sync").value(),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=Velmora Sync\n"
              "Comment=Connects the agents on this computer to Velmora\n"
              "Exec=\"/opt/My Apps/velmora-sync\" --autostart\n"
              "TryExec=/opt/My Apps/velmora-sync\n"
              "Icon=org.velmora.Sync\n"
              "Terminal=false\n"
              "NoDisplay=true\n"
              "X-GNOME-Autostart-enabled=true\n"
              "X-KDE-autostart-after=panel\n");
}

TEST(DesktopTexts, ServiceUnitCarriesBaseFolderOnlyWhenNotDefault) {
    const std::string head =
        "[Unit]\n"
        "Description=Velmora Sync: connects this computer's agents to Velmora\n"
        "After=network-online.target\n"
        "\n"
        "[Service]\n";
    const std::string tail =
        "Restart=on-failure\n"
        "RestartSec=10\n"
        "\n"
        "[Install]\n"
        "WantedBy=default.target\n";
    // With the default base folder, ExecStart has no --base-dir.
    EXPECT_EQ(service_unit_text("/opt/v/velmora-sync", BaseDir{"/home/u/.velmora", true}).value(),
              head + "ExecStart=\"/opt/v/velmora-sync\" run --autostart\n" + tail);
    // The program keeps its $ but doubles %, while the base-folder word doubles both: "/srv/100%
    // $HOME" becomes "/srv/100%% $$HOME".
    EXPECT_EQ(service_unit_text("/opt/$v%/velmora-sync", BaseDir{"/srv/100% $HOME", false}).value(),
              head + "ExecStart=\"/opt/$v%%/velmora-sync\" run --autostart --base-dir \"/srv/100%% $$HOME\"\n" + tail);
}

TEST(DesktopTexts, RefuseControlCharactersInPaths) {
    // Newline, carriage return, tab, NUL, DEL and the C1 code U+0085 are each placed inside a
    // path.
    const std::string controls[] = {"\n", "\r", "\t", std::string(1, '\0'), "\x7f", "\u0085"};
    for (const std::string& bad : controls) {
        const std::string path = "/tmp/a" + bad + "b";
        SCOPED_TRACE(testing::PrintToString(path));
        EXPECT_FALSE(app_menu_entry_text(path));
        EXPECT_FALSE(autostart_entry_text(path));
        EXPECT_FALSE(service_unit_text(path, BaseDir{"/b", true}));
        // A base folder that is not the default is checked too, because it is written into the
        // unit.
        EXPECT_FALSE(service_unit_text("/ok", BaseDir{path, false}));
    }
    // The message stays on one line.
    EXPECT_EQ(autostart_entry_text("/tmp/a\nb").error().message, "/tmp/a\\x0ab holds a control character");
    // A control character in a default base folder's path never reaches the unit.
    EXPECT_TRUE(service_unit_text("/ok", BaseDir{"/home/a\nb/.velmora", true}));
}

// ---- Files in the user's folders ----------------------------------------------

std::string read_file(const fs::path& p) {
    // Reads in binary mode so the bytes come back exactly as written.
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

ino_t inode_of(const fs::path& p) {
    struct stat st {};
    // Gives 0 when stat fails, so a missing file never matches a recorded inode.
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

Settings start_at_login(std::optional<bool> on) {
    Settings settings;
    // An empty optional stands for a user who never chose, which a default Settings also gives.
    settings.start_at_login = on;
    return settings;
}

using DesktopFiles = PrivateHome;

TEST_F(DesktopFiles, WriteIfChangedReplacesOnlyChangedFiles) {
    // The target's folders do not exist yet, so the first write has to create them.
    const fs::path target = data() / "new/folder/org.velmora.Sync.desktop";
    ASSERT_TRUE(write_if_changed(target, "one\n"));
    EXPECT_EQ(read_file(target), "one\n");
    // The write goes through the sibling "<stem>.tmp", which must be gone after the rename.
    EXPECT_FALSE(fs::exists(target.parent_path() / "org.velmora.Sync.tmp"));

    // Same bytes: the file is left alone (a rename would give a new inode).
    const ino_t before = inode_of(target);
    ASSERT_TRUE(write_if_changed(target, "one\n"));
    EXPECT_EQ(inode_of(target), before);

    // A longer file that starts with the text is still a change.
    ASSERT_TRUE(write_if_changed(target, "one"));
    EXPECT_EQ(read_file(target), "one");
    // Changed content is written afresh and renamed into place, so the inode changes.
    EXPECT_NE(inode_of(target), before);

    ASSERT_TRUE(write_if_changed(target, "two\n"));
    EXPECT_EQ(read_file(target), "two\n");
}

TEST_F(DesktopFiles, WriteIfChangedReportsFirstError) {
    // The sibling it writes through is "<stem>.tmp": a folder there stops it.
    const fs::path target = data() / "applications/org.velmora.Sync.desktop";
    // The temporary file cannot be created over this folder, which gives EISDIR before the target
    // ever exists.
    fs::create_directories(data() / "applications/org.velmora.Sync.tmp");
    auto blocked = write_if_changed(target, "x");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().code, EISDIR);
    EXPECT_FALSE(fs::exists(target));

    // A file where a folder must be made.
    write_file(data() / "plain", "");
    // plain is a regular file, so creating plain/sub fails with ENOTDIR.
    auto no_folder = write_if_changed(data() / "plain/sub/x.desktop", "x");
    ASSERT_FALSE(no_folder);
    EXPECT_EQ(no_folder.error().code, ENOTDIR);

    // The rename over a folder fails and is reported.
    fs::create_directories(data() / "dir.desktop/inner");
    // Renaming a file over a non-empty folder fails, and the message names the rename step.
    auto over_folder = write_if_changed(data() / "dir.desktop", "x");
    ASSERT_FALSE(over_folder);
    EXPECT_NE(over_folder.error().message.find("rename"), std::string::npos);
}

TEST_F(DesktopFiles, AutostartFollowsTheSettingForTheDefaultBaseOnly) {
    // The entry's path is taken from APPIMAGE when it is set, so the expected text is built from
    // the same path.
    env.set("APPIMAGE", "/opt/My Apps/Velmora.AppImage");
    const fs::path entry = autostart_entry_path();
    const std::string text = autostart_entry_text("/opt/My Apps/Velmora.AppImage").value();

    update_autostart(default_base(), Settings{});  // never chosen counts as on
    EXPECT_EQ(read_file(entry), text);

    // Turning the setting off deletes the entry, and deleting an entry that is already gone is no
    // failure.
    update_autostart(default_base(), start_at_login(false));
    EXPECT_FALSE(fs::exists(entry));
    update_autostart(default_base(), start_at_login(false));  // already gone
    EXPECT_FALSE(fs::exists(entry));

    update_autostart(default_base(), start_at_login(true));
    EXPECT_EQ(read_file(entry), text);
    const ino_t written = inode_of(entry);
    update_autostart(default_base(), start_at_login(true));
    // An unchanged entry is not rewritten, so its inode stays the same.
    EXPECT_EQ(inode_of(entry), written);

    // Another base folder neither deletes nor writes it.
    const BaseDir other{tmp.path() / "other", false};
    update_autostart(other, start_at_login(false));
    EXPECT_EQ(inode_of(entry), written);
    fs::remove(entry);
    update_autostart(other, start_at_login(true));
    // With another base folder, a missing entry is not created either.
    EXPECT_FALSE(fs::exists(entry));
}

TEST_F(DesktopFiles, AutostartWithoutAppImageStartsThisExecutable) {
    update_autostart(default_base(), Settings{});
    // APPIMAGE is not set here, so the entry points at the running test binary as /proc/self/exe
    // names it.
    const std::string exe = fs::read_symlink("/proc/self/exe").native();
    EXPECT_EQ(read_file(autostart_entry_path()), autostart_entry_text(exe).value());
}

TEST_F(DesktopFiles, AutostartRefusesAControlCharacter) {
    env.set("APPIMAGE", "/tmp/a\nX-Evil=1");
    update_autostart(default_base(), Settings{});
    // The newline would start another key in the entry, so the text is refused and no entry is
    // written at all.
    EXPECT_FALSE(fs::exists(autostart_entry_path()));
}

TEST_F(DesktopFiles, RemoveDesktopIntegrationKeepsUnitAndForeignFiles) {
    write_file(autostart_entry_path(), "a");
    write_file(app_menu_entry_path(), "m");
    write_file(service_unit_path(), "u");
    // Creates every listed icon in every listed size, plus an unlisted icon, the installed copy
    // and a leftover .new file.
    for (std::string_view size : icon_size_folders)
        for (std::string_view name : icon_file_names) write_file(icon_theme_dir() / size / "apps" / name, "i");
    write_file(icon_theme_dir() / "48x48/apps/other.png", "o");
    write_file(installed_appimage_path(), "#!/bin/sh\n", fs::perms(0755));
    write_file(app_data_dir() / "velmora-sync.AppImage.new", "n");

    remove_desktop_integration();

    EXPECT_FALSE(fs::exists(autostart_entry_path()));
    EXPECT_FALSE(fs::exists(app_menu_entry_path()));
    for (std::string_view size : icon_size_folders)
        for (std::string_view name : icon_file_names) EXPECT_FALSE(fs::exists(icon_theme_dir() / size / "apps" / name));
    // The whole app data folder goes, the .new file with it, while the unlisted icon and the
    // systemd unit remain.
    EXPECT_FALSE(fs::exists(app_data_dir()));
    EXPECT_TRUE(fs::exists(icon_theme_dir() / "48x48/apps/other.png"));
    EXPECT_EQ(read_file(service_unit_path()), "u");

    remove_desktop_integration();  // nothing left: no failure shows
}

// Both desktop entries, with the awkward characters a path can hold, must
// pass the freedesktop validator (no error, no warning) where it is installed.
TEST_F(DesktopFiles, EntriesPassDesktopFileValidate) {
    const char* path_var = std::getenv("PATH");
    // The test is skipped rather than failed when the validator cannot be found on PATH.
    if (!find_in_path(path_var ? path_var : "", "desktop-file-validate"))
        GTEST_SKIP() << "desktop-file-validate is not installed";
    // One path holding quotes, $, %, a backtick, a backslash and a non-ASCII letter, each of which
    // needs its own escaping.
    const std::string awkward = "/opt/My \"Apps\" $HOME 100% `x` \\y/caf\u00e9/velmora-sync";
    const std::pair<fs::path, std::string> entries[] = {
        {tmp.path() / "org.velmora.Sync.desktop", app_menu_entry_text(awkward).value()},
        {tmp.path() / "velmora-sync-app.desktop", autostart_entry_text(awkward).value()},
        {tmp.path() / "plain.desktop", autostart_entry_text("/usr/bin/velmora-sync").value()},
    };
    for (const auto& [file, text] : entries) {
        write_file(file, text);
        Command command;
        // The shell captures the validator's output and exit status, drops hint lines and empty
        // lines, prints what remains and then "exit <code>". So "exit 0" alone means no error and
        // no warning.
        command.program = "/bin/sh";
        // Hints are advice only: two main categories are what the menu entry asks for.
        command.args = {"-c",
                        "out=$(desktop-file-validate \"$1\" 2>&1); code=$?\n"
                        "printf '%s\\n' \"$out\" | grep -v -e ': hint: ' -e '^$'; echo \"exit $code\"",
                        "sh", file.native()};
        EXPECT_EQ(run_capture(command, waiting::scaled(std::chrono::seconds(20))), "exit 0\n") << text;
    }
}

// ---- Self-install --------------------------------------------------------------

class DesktopSelfInstall : public DesktopFiles {
protected:
    // Builds an icon theme inside a fake app folder: a 48x48 icon with mode 0640, two scalable
    // icons and an unlisted 99x99 size. It then takes an exclusive lock on the lock file, as the
    // running app holds it.
    void SetUp() override {
        DesktopFiles::SetUp();
        appdir = tmp.path() / "appdir";
        theme = appdir / "usr/share/icons/hicolor";
        write_file(theme / "48x48/apps/org.velmora.Sync.png", "png48", fs::perms(0640));
        write_file(theme / "scalable/apps/org.velmora.Sync.svg", "<svg/>");
        write_file(theme / "scalable/apps/extra.svg", "<svg id='x'/>");
        write_file(theme / "99x99/apps/org.velmora.Sync.png", "not a listed size");
        lock_file = tmp.path() / "sync-app.lock";
        lock = UniqueFd(::open(lock_file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        // LOCK_NB makes a failed lock show at once instead of blocking the test.
        ASSERT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);
    }
    // The expected menu entry points at the installed copy, not at the source.
    std::string menu_entry() const { return app_menu_entry_text(installed_appimage_path().native()).value(); }
    // True while another open of the lock file cannot take the lock.
    bool lock_held() const {
        // flock locks belong to an open file description, so this second open cannot take the lock
        // while lock still holds it.
        UniqueFd other(::open(lock_file.c_str(), O_WRONLY | O_CLOEXEC));
        return ::flock(other.get(), LOCK_EX | LOCK_NB) != 0;
    }

    fs::path appdir, theme, lock_file;
    UniqueFd lock;
    // The arguments a relaunch would be given.
    const std::vector<std::string> args{"--autostart"};
};

TEST_F(DesktopSelfInstall, AddToAppMenuCopiesListedIconFoldersAndWritesEntry) {
    // APPDIR names the fake app folder whose icons are copied.
    env.set("APPDIR", appdir.native());
    ASSERT_TRUE(add_to_app_menu());
    EXPECT_EQ(read_file(icon_theme_dir() / "48x48/apps/org.velmora.Sync.png"), "png48");
    // Copied icons keep the source's permissions.
    EXPECT_EQ(fs::status(icon_theme_dir() / "48x48/apps/org.velmora.Sync.png").permissions(), fs::perms(0640));
    EXPECT_EQ(read_file(icon_theme_dir() / "scalable/apps/extra.svg"), "<svg id='x'/>");
    // Only listed size folders are copied, so 99x99 is skipped, and a listed size with nothing to
    // copy makes no folder.
    EXPECT_FALSE(fs::exists(icon_theme_dir() / "99x99"));
    EXPECT_FALSE(fs::exists(icon_theme_dir() / "16x16"));  // nothing to copy, no folder made
    EXPECT_EQ(read_file(app_menu_entry_path()), menu_entry());

    // Icons are copied again at every start, over what is there.
    write_file(icon_theme_dir() / "48x48/apps/org.velmora.Sync.png", "stale", fs::perms(0444));
    // The read-only stale icon is replaced rather than causing a failure.
    ASSERT_TRUE(add_to_app_menu());
    EXPECT_EQ(read_file(icon_theme_dir() / "48x48/apps/org.velmora.Sync.png"), "png48");
}

TEST_F(DesktopSelfInstall, AddToAppMenuWithoutAppDirWritesOnlyTheEntry) {
    ASSERT_TRUE(add_to_app_menu());
    EXPECT_EQ(read_file(app_menu_entry_path()), menu_entry());
    // Without APPDIR there are no icons to copy, so no icons folder is made.
    EXPECT_FALSE(fs::exists(data() / "icons"));
}

TEST_F(DesktopSelfInstall, AddToAppMenuStopsAtTheFirstIconFailure) {
    env.set("APPDIR", appdir.native());
    // A file where the 48x48 folder must go makes copying that size fail.
    write_file(icon_theme_dir() / "48x48", "a file where the folder must be");
    ASSERT_FALSE(add_to_app_menu());
    // scalable, which comes after 48x48, is never reached, and no menu entry is written.
    EXPECT_FALSE(fs::exists(icon_theme_dir() / "scalable"));
    EXPECT_FALSE(fs::exists(app_menu_entry_path()));

    // An entry that is no file cannot be copied either, and leaves nothing behind.
    fs::remove(icon_theme_dir() / "48x48");
    fs::create_directories(theme / "32x32/apps/nested");
    // 48x48 is not created either, so 32x32 is handled before it, and nothing from the nested
    // folder is copied.
    ASSERT_FALSE(add_to_app_menu());
    EXPECT_FALSE(fs::exists(icon_theme_dir() / "32x32/apps/nested"));
    EXPECT_FALSE(fs::exists(icon_theme_dir() / "48x48"));
    EXPECT_FALSE(fs::exists(app_menu_entry_path()));
}

TEST_F(DesktopSelfInstall, NothingHappensForAnotherBaseOrWithoutAppImage) {
    // No APPIMAGE is set, so there is nothing to install, and nullopt tells the caller to keep
    // running with its lock.
    EXPECT_EQ(self_install(default_base(), lock, args), std::nullopt);
    env.set("APPIMAGE", (tmp.path() / "Velmora.AppImage").native());
    write_file(tmp.path() / "Velmora.AppImage", "#!/bin/sh\n", fs::perms(0755));
    // A base folder other than the default never installs, even when a runnable AppImage is given.
    EXPECT_EQ(self_install(BaseDir{tmp.path() / "other", false}, lock, args), std::nullopt);
    EXPECT_FALSE(fs::exists(data()));
    EXPECT_TRUE(lock_held());
}

TEST_F(DesktopSelfInstall, FromTheInstalledCopyOnlyRefreshesTheDesktopStep) {
    write_file(installed_appimage_path(), "installed", fs::perms(0755));
    // The trailing "/" still counts as the installed copy. Nothing is copied or staged, and only
    // the menu entry and icons are refreshed.
    env.set("APPIMAGE", installed_appimage_path().native() + "/");
    env.set("APPDIR", appdir.native());
    EXPECT_EQ(self_install(default_base(), lock, args), std::nullopt);
    EXPECT_TRUE(lock_held());
    EXPECT_EQ(read_file(installed_appimage_path()), "installed");
    EXPECT_FALSE(fs::exists(app_data_dir() / "velmora-sync.AppImage.new"));
    EXPECT_EQ(read_file(app_menu_entry_path()), menu_entry());
    EXPECT_TRUE(fs::exists(icon_theme_dir() / "48x48/apps/org.velmora.Sync.png"));
}

TEST_F(DesktopSelfInstall, FailuresKeepTheLockAndRunOn) {
    // The AppImage cannot be read: nothing is installed.
    env.set("APPIMAGE", (tmp.path() / "gone.AppImage").native());
    // A source that cannot be read stops the install before any copy, and the lock stays held.
    EXPECT_EQ(self_install(default_base(), lock, args), std::nullopt);
    EXPECT_TRUE(lock_held());
    EXPECT_FALSE(fs::exists(installed_appimage_path()));
    EXPECT_FALSE(fs::exists(app_menu_entry_path()));

    // Copied, but the app-menu entry cannot be written: no hand-over. (A
    // hand-over would start this script, which only exits.)
    write_file(tmp.path() / "Velmora.AppImage", "#!/bin/sh\nexit 0\n", fs::perms(0700));
    env.set("APPIMAGE", (tmp.path() / "Velmora.AppImage").native());
    write_file(data() / "applications", "a file where the folder must be");
    // The copy is in place, but applications is a file, so writing the entry fails and the current
    // process runs on.
    EXPECT_EQ(self_install(default_base(), lock, args), std::nullopt);
    EXPECT_TRUE(lock_held());
    EXPECT_EQ(read_file(installed_appimage_path()), "#!/bin/sh\nexit 0\n");
}

TEST_F(DesktopSelfInstall, FreshCopyIsStartedWithSameArgumentsAndCleanEnvironment) {
    const fs::path out = tmp.path() / "relaunch.txt";
    // Records what the installed copy was started with; the rename makes the
    // record appear whole.
    write_file(tmp.path() / "Velmora.AppImage",
               "#!/bin/sh\n"
               "{ printf 'exe=%s\\n' \"$0\"; for a in \"$@\"; do printf 'arg=[%s]\\n' \"$a\"; done\n"
               "  env | grep -E '^(APPIMAGE|APPDIR|ARGV0|OWD|VELMORA_KEEP)=' | sort; } > '" +
                   out.native() +
                   ".tmp'\n"
                   "mv '" +
                   out.native() + ".tmp' '" + out.native() + "'\n",
               fs::perms(0600));
    // A read-only stale .new file must not stop the staging copy.
    write_file(app_data_dir() / "velmora-sync.AppImage.new", "stale", fs::perms(0444));
    env.set("APPIMAGE", (tmp.path() / "Velmora.AppImage").native());
    env.set("APPDIR", appdir.native());
    env.set("ARGV0", "Velmora.AppImage");
    env.set("OWD", tmp.path().native());
    // ARGV0, OWD, APPIMAGE and APPDIR must not reach the started copy, while other variables such
    // as VELMORA_KEEP pass through.
    env.set("VELMORA_KEEP", "kept");

    // A word with a space, an empty word and a trailing flag must all be passed on unchanged.
    const std::vector<std::string> relaunch_args{"--autostart", "a b", "", "--base-dir"};
    // 0 means the installed copy was started, and lock has been released so the new process can
    // take it.
    EXPECT_EQ(self_install(default_base(), lock, relaunch_args), 0);
    EXPECT_FALSE(lock);
    EXPECT_FALSE(lock_held());

    // The installed copy is 0755 even though the source is 0600.
    EXPECT_EQ(fs::status(installed_appimage_path()).permissions(), fs::perms(0755));
    // The staging file has been renamed into place, so .new is gone.
    EXPECT_FALSE(fs::exists(app_data_dir() / "velmora-sync.AppImage.new"));
    EXPECT_EQ(read_file(app_menu_entry_path()), menu_entry());
    EXPECT_EQ(read_file(icon_theme_dir() / "scalable/apps/org.velmora.Sync.svg"), "<svg/>");

    // The started copy runs on its own, so the test waits for its record to appear.
    waiting::eventually([&] { return fs::exists(out); });
    EXPECT_EQ(read_file(out), "exe=" + installed_appimage_path().native() +
                                  "\narg=[--autostart]\narg=[a b]\narg=[]\narg=[--base-dir]\nVELMORA_KEEP=kept\n");
}

TEST_F(DesktopSelfInstall, InstalledCopyThatCannotStartEndsWithCodeOne) {
    // Copied and registered, but not executable as a program.
    write_file(tmp.path() / "Velmora.AppImage", "not a program", fs::perms(0644));
    env.set("APPIMAGE", (tmp.path() / "Velmora.AppImage").native());
    // Copying and registering succeed, but starting a file without execute bits fails. That gives
    // 1, with the lock already released.
    EXPECT_EQ(self_install(default_base(), lock, args), 1);
    EXPECT_FALSE(lock);
}

}  // namespace
}  // namespace velmora::desktop_test
