// The sync package archive's entry rules and extraction, the folder moves of
// an install, and the small package rules (version line, npm's failures,
// the download address).
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "archive_maker.h"
#include "engine/engine.h"
#include "engine/package_folders.h"
#include "engine/sync_archive.h"
#include "engine/sync_package.h"
#include "failing_calls.h"
#include "home/paths.h"
#include "log/log.h"
#include "small_tmpfs.h"
#include "status/setup_errors.h"

namespace velmora::sync_package_test {
namespace {

namespace fs = std::filesystem;
using fixtures::read_text;
using fixtures::TarItem;
using fixtures::write_tar;
using fixtures::write_text;

// A real package's entries, which every hostile archive below also holds, so
// that a one-pass extractor would have written these before it met the bad
// entry at the end.
std::vector<TarItem> package_items() {
    // Four entries in archive order: the top folder, package.json, the dist folder, and
    // dist/bin.mjs with mode 0755. Once the "package/" prefix is stripped they give exactly the
    // listing that HostileArchivesAreRefusedBeforeAnythingIsWritten expects to find after a failed
    // extraction.
    return {TarItem::dir("package/"), TarItem::file("package/package.json", "{}"), TarItem::dir("package/dist/"),
            TarItem::file("package/dist/bin.mjs", "// entry\n", 0755)};
}

// The whole detail that both the check and the extraction give for a refused entry. It holds the
// entry's path as it stands in the archive, before any prefix is stripped, so each case compares
// the full text.
std::string rule_detail(const std::string& path) {
    return "sync.tgz holds something besides the package's own files and folders (" + path + ")";
}

// Every file and folder under `root`, as relative paths.
std::vector<std::string> listing(const fs::path& root) {
    std::vector<std::string> out;
    std::error_code ec;
    // The walk is built and advanced with an error_code, so a missing root ends it quietly and
    // gives an empty list, and a folder that cannot be read cuts the walk short without throwing.
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
        out.push_back(fs::relative(it->path(), root).native());
    // Directory iteration order is unspecified, so the list is sorted, and two listings can then
    // be compared with == as the copy test does.
    std::sort(out.begin(), out.end());
    return out;
}

TEST(SyncPackageArchive, HostileArchivesAreRefusedBeforeAnythingIsWritten) {
    TempDir dir("velmora-sync-hostile");
    const fs::path escaped = dir / "escaped";
    struct Case {
        std::string name;
        TarItem bad;
    };
    // Each case breaks one rule: a climb with "..", a colon or a backslash in a name, a top folder
    // other than "package", the bare name "package" with no slash, an absolute path joined on
    // (which leaves an empty component), an empty inner component, or an entry that is neither a
    // file nor a folder.
    const std::vector<Case> cases = {
        {"dot-dot", TarItem::file("package/../../escaped")},
        {"colon", TarItem::file("package/a:b")},
        {"backslash", TarItem::file("package/a\\b")},
        {"other top folder", TarItem::file("pkg/x")},
        {"seven bytes", TarItem::file("package")},
        {"empty component", TarItem::file("package/" + escaped.native())},  // "package//tmp/..."
        {"empty inner component", TarItem::file("package/dist//x")},
        {"symbolic link", TarItem::symlink("package/link", "/etc")},
        {"hard link", TarItem::hardlink("package/hard", "package/package.json")},
        {"fifo", TarItem::fifo("package/fifo")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto items = package_items();
        items.push_back(c.bad);
        // The same archive path and stage folder are used for every case, so each write_tar
        // replaces the last archive, and the stage is removed at the end of each pass.
        const fs::path archive = dir / "sync.tgz";
        write_tar(archive, items);
        const fs::path target = dir / "stage" / "package-folder";
        fs::create_directories(target);

        auto checked = check_sync_tgz(archive);
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().detail, rule_detail(c.bad.path));
        EXPECT_EQ(checked.error().plain, sentence::setup_generic);
        EXPECT_FALSE(checked.error().offline);
        // The check only reads the archive, so the target folder is still empty after it refuses
        // the bad entry.
        EXPECT_TRUE(fs::is_empty(target));

        // The extraction pass holds every entry to the same rules, so even
        // called on its own it writes nothing outside the target.
        auto extracted = extract_sync_tgz(archive, target);
        ASSERT_FALSE(extracted);
        EXPECT_EQ(extracted.error().detail, rule_detail(c.bad.path));
        EXPECT_FALSE(fs::exists(escaped));
        // The extraction goes entry by entry: the three good entries that came before the bad one
        // were written, with "package/" stripped, and nothing else was. The target folder shows up
        // here because the listing is taken from its parent.
        EXPECT_EQ(listing(dir / "stage"),
                  (std::vector<std::string>{"package-folder", "package-folder/dist", "package-folder/dist/bin.mjs",
                                            "package-folder/package.json"}));
        // Removing the stage lets the next case start from an empty target, so the listing never
        // holds files from an earlier case.
        fs::remove_all(dir / "stage");
    }
}

TEST(SyncPackageArchive, EmptyUnreadableAndFolderOnlyArchives) {
    TempDir dir("velmora-sync-empty");
    const fs::path archive = dir / "sync.tgz";

    // A gzipped tar with no entries at all gives the "sync.tgz is empty" detail, not a read error.
    write_tar(archive, {});
    auto empty = check_sync_tgz(archive);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().detail, "sync.tgz is empty");

    // A gzip stream with no bytes in it at all is empty too.
    ASSERT_EQ(std::system(("printf '' | gzip > " + archive.native()).c_str()), 0);
    auto no_bytes = check_sync_tgz(archive);
    ASSERT_FALSE(no_bytes);
    EXPECT_EQ(no_bytes.error().detail, "sync.tgz is empty");

    // The package folder alone is an entry: not empty, and nothing to write.
    write_tar(archive, {TarItem::dir("package/")});
    // On success the check returns the number of entries. The lone top folder counts as one entry,
    // so this archive is not empty.
    EXPECT_EQ(check_sync_tgz(archive), 1u);
    fs::create_directories(dir / "target");
    // "package/" maps to the empty relative path, which is the target itself, so the extraction
    // succeeds and writes nothing.
    EXPECT_TRUE(extract_sync_tgz(archive, dir / "target"));
    EXPECT_TRUE(fs::is_empty(dir / "target"));

    // Compression::none writes a plain tar with no gzip layer. The check refuses it when it opens
    // the archive, with "not gzip data", so a tar that is not gzipped is never accepted.
    write_tar(archive, package_items(), fixtures::Compression::none);
    auto plain_tar = check_sync_tgz(archive);
    ASSERT_FALSE(plain_tar);
    EXPECT_EQ(plain_tar.error().detail, "could not open sync.tgz: not gzip data");

    // Cut well past the first block, which libarchive reads when it opens.
    auto items = package_items();
    std::string noise;
    // Each step takes the top eight bits of a 32-bit state that wraps around, until there are
    // 400000 bytes. Such bytes hardly compress, so the archive stays large and halving it cuts
    // deep into the data.
    for (std::uint32_t x = 1; noise.size() < 400000; x = x * 1103515245u + 12345u) noise += static_cast<char>(x >> 24);
    items.push_back(TarItem::file("package/noise.bin", noise));
    write_tar(archive, items);
    // Half the file still starts as valid gzip, so the open succeeds and the failure shows up
    // later as a read error.
    fs::resize_file(archive, fs::file_size(archive) / 2);
    auto cut = check_sync_tgz(archive);
    ASSERT_FALSE(cut);
    EXPECT_TRUE(cut.error().detail.starts_with("could not read sync.tgz: ")) << cut.error().detail;

    // The file that is missing is missing.tgz, yet the detail still says "sync.tgz", so the detail
    // does not name the real file.
    auto missing = check_sync_tgz(dir / "missing.tgz");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().detail.starts_with("could not open sync.tgz: ")) << missing.error().detail;
}

TEST(SyncPackageArchive, ExtractionStripsThePackagePrefixAndMasksModes) {
    TempDir dir("velmora-sync-extract");
    const fs::path archive = dir / "sync.tgz";
    // "package/package/index.js" tests how the prefix is stripped, and lib/deep/file.js has no
    // folder entries before it, so extraction must make its parent folders itself.
    write_tar(archive, {
                           TarItem::dir("package/"),
                           TarItem::file("package/package/index.js", "index"),
                           TarItem::file("package/lib/deep/file.js", "deep"),  // no folder entries before it
                           TarItem::file("package/m0777", "", 0777),
                           TarItem::file("package/m0664", "", 0664),
                           TarItem::file("package/m4755", "", 04755),
                           TarItem::file("package/m0700", "", 0700),
                           TarItem::file("package/m0000", "", 0000),
                           TarItem::file("package/m2775", "", 02775),
                       });
    const fs::path target = dir / "target";
    fs::create_directories(target);
    // The count is nine: the top folder entry and the eight files.
    ASSERT_EQ(check_sync_tgz(archive), 9u);
    ASSERT_TRUE(extract_sync_tgz(archive, target));

    EXPECT_EQ(read_text(target / "index.js"), "index");
    EXPECT_EQ(read_text(target / "lib/deep/file.js"), "deep");
    EXPECT_FALSE(fs::exists(target / "package"));
    // Each expected mode equals (mode & 0755) | 0600. For example 0664 gives 0644, 0000 gives
    // 0600, and 04755 gives 0755, so setuid, setgid and group or other write bits are dropped, and
    // the owner always gets read and write.
    const std::pair<const char*, mode_t> modes[] = {{"m0777", 0755}, {"m0664", 0644}, {"m4755", 0755},
                                                    {"m0700", 0700}, {"m0000", 0600}, {"m2775", 0755}};
    for (auto [name, mode] : modes) EXPECT_EQ(fixtures::mode_of(target / name), mode) << name;
}

// Text that compresses to almost nothing in sync.tgz but fills the disk it
// is extracted to.
std::string large_text(std::size_t bytes) {
    std::string text;
    // Lines are added whole, so the text can run past `bytes` by up to one line. Its repeats are
    // what let the archive stay small.
    for (int i = 0; text.size() < bytes; ++i) text += "line " + std::to_string(i) + " of a bundled module\n";
    return text;
}

TEST(SyncPackageArchive, AFullDiskIsToldAsSuch) {
    struct Case {
        std::string name;
        std::string mount_options;  // besides a size of 256 KiB
        std::vector<TarItem> extra;
        std::string detail_start;  // after the target folder's path
    };
    // On a 256 KiB disk, the first case needs 512 KiB for one file's data. The second case caps
    // the disk at six inodes, which runs out while the folders are made, and the expected detail
    // names the first extra folder, "a".
    const Case cases[] = {
        {"no room for a file's data",
         "",
         {TarItem::file("package/dist/large.js", large_text(512 * 1024))},
         "could not write {}/dist/large.js: "},
        // tmpfs also runs out of room when it has no inode left for a folder.
        {"no room for a folder",
         ",nr_inodes=6",
         {TarItem::dir("package/a/"), TarItem::dir("package/a/b/"), TarItem::dir("package/a/b/c/"),
          TarItem::dir("package/a/b/c/d/")},
         "could not make {}/a"},
    };
    // The archive is written to a normal temporary folder outside the tmpfs, so it never uses up
    // the small disk's room itself.
    TempDir dir("velmora-sync-disk-full");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case mounts a fresh tmpfs with its own options. GTEST_SKIP returns from the test
        // body, so if the first mount fails the whole test is skipped.
        SmallTmpfs disk(256 * 1024, c.mount_options);
        SKIP_WITHOUT_TMPFS(disk);
        auto items = package_items();
        items.insert(items.end(), c.extra.begin(), c.extra.end());
        const fs::path archive = dir / "sync.tgz";
        write_tar(archive, items);
        const fs::path target = disk / "package-folder";
        fs::create_directories(target);

        // The archive itself is sound and passes the check; only writing it out fails.
        ASSERT_TRUE(check_sync_tgz(archive));
        auto extracted = extract_sync_tgz(archive, target);
        ASSERT_FALSE(extracted);
        // fmt::runtime is needed because the format string comes from the case table at run time.
        // The target's path is put in where {} stands.
        const std::string start = fmt::format(fmt::runtime(c.detail_start), target.native());
        EXPECT_TRUE(extracted.error().detail.starts_with(start)) << extracted.error().detail;
        // The system's own ENOSPC text must appear in the detail, while the plain sentence given
        // is disk_full.
        EXPECT_NE(extracted.error().detail.find("No space left on device"), std::string::npos)
            << extracted.error().detail;
        EXPECT_EQ(extracted.error().plain, sentence::disk_full);
        EXPECT_FALSE(extracted.error().offline);
    }
}

TEST(SyncPackageArchive, RelativePathsAndRules) {
    // The bare top folder maps to "", which means the target folder itself.
    EXPECT_EQ(sync_relative_path("package/"), "");
    // Every leading "package" part is stripped, not only the first one, and the trailing slash
    // goes with it.
    EXPECT_EQ(sync_relative_path("package/package/package/a/"), "a");
    // Empty trailing parts collapse, so "dist//" gives "dist".
    EXPECT_EQ(sync_relative_path("package/dist//"), "dist");
    // Rules that the archive table cannot show: only the kind decides for
    // an otherwise fine path, and an invalid byte is just text.
    EXPECT_TRUE(sync_entry_allowed("package/", SyncEntryKind::directory));
    // The path here is fine, but an entry of kind other is still refused.
    EXPECT_FALSE(sync_entry_allowed("package/x", SyncEntryKind::other));
    // Bytes outside ASCII in a file name are allowed as they are.
    EXPECT_TRUE(sync_entry_allowed("package/\xef\xbf\xbd", SyncEntryKind::file));
    // A path that climbs out of the package is refused even for a folder.
    EXPECT_FALSE(sync_entry_allowed("package/a/../../x", SyncEntryKind::directory));
}

TEST(SyncPackageFolders, CopyTreeKeepsLinksModesAndContent) {
    TempDir dir("velmora-copy-tree");
    const fs::path source = dir / "app";
    write_text(source / "node_modules/velmora-sync/dist/bin.mjs", "entry");
    write_text(source / "node_modules/.bin/tool", "#!/bin/sh\n");
    fs::permissions(source / "node_modules/.bin/tool", static_cast<fs::perms>(0750));
    fs::create_directories(source / "empty");
    fs::create_symlink("../velmora-sync/dist/bin.mjs", source / "node_modules/.bin/sync");
    fs::create_symlink("nowhere/at/all", source / "dangling");

    // Neither "copy" nor "copy/nested" exists yet, so copy_tree has to make the missing folders
    // above the destination.
    ASSERT_TRUE(copy_tree(source, dir / "copy/nested"));
    const fs::path copy = dir / "copy/nested";
    // The same relative listing as the source, including the empty folder, both links and the
    // hidden .bin folder.
    EXPECT_EQ(listing(copy), listing(source));
    EXPECT_EQ(read_text(copy / "node_modules/velmora-sync/dist/bin.mjs"), "entry");
    EXPECT_EQ(fixtures::mode_of(copy / "node_modules/.bin/tool"), 0750u);
    // The links are copied as links with their target text unchanged, and the copy does not follow
    // them, so even the dangling link is kept.
    EXPECT_EQ(fs::read_symlink(copy / "node_modules/.bin/sync"), "../velmora-sync/dist/bin.mjs");
    EXPECT_EQ(fs::read_symlink(copy / "dangling"), "nowhere/at/all");

    // Something that is neither a file, a folder nor a link ends the copy.
    ASSERT_EQ(::mkfifo((source / "pipe").c_str(), 0600), 0);
    // The fifo added above ends the copy, and the message names the fifo's full source path.
    auto failed = copy_tree(source, dir / "copy2");
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().message.find((source / "pipe").native()), std::string::npos) << failed.error().message;
}

class SwapInStaging : public ::testing::Test {
protected:
    // The prefix of the folder carries the current test's name, and each test gets its own folder,
    // so what one swap leaves behind never meets another test.
    TempDir dir_{std::string("velmora-swap-") + ::testing::UnitTest::GetInstance()->current_test_info()->name()};
    // swap_in_staging takes only the base folder and works on these three sibling folders under
    // it.
    fs::path app() const { return dir_ / "app"; }
    fs::path staging() const { return dir_ / "app-staging"; }
    fs::path previous() const { return dir_ / "app-previous"; }
};

TEST_F(SwapInStaging, PutsStagingInPlaceAndDropsTheOldFolder) {
    write_text(app() / "version", "old");
    write_text(staging() / "version", "new");
    // An app-previous left over from an earlier failed swap is present before the call, and it is
    // gone afterwards.
    write_text(previous() / "leftover", "from a failed swap");
    ASSERT_TRUE(swap_in_staging(dir_.path()));
    EXPECT_EQ(read_text(app() / "version"), "new");
    EXPECT_FALSE(fs::exists(staging()));
    EXPECT_FALSE(fs::exists(previous()));

    // Without an installed package the staging folder just moves.
    fs::remove_all(app());
    write_text(staging() / "version", "first");
    ASSERT_TRUE(swap_in_staging(dir_.path()));
    EXPECT_EQ(read_text(app() / "version"), "first");
}

TEST_F(SwapInStaging, AFailedSecondRenameMovesTheOldFolderBack) {
    write_text(app() / "version", "old");
    // No staging folder: the old one is set aside, then the second rename fails.
    auto swapped = swap_in_staging(dir_.path());
    ASSERT_FALSE(swapped);
    EXPECT_TRUE(swapped.error().detail.starts_with("putting the new package in place: rename "))
        << swapped.error().detail;
    EXPECT_EQ(swapped.error().plain, sentence::setup_generic);
    EXPECT_EQ(read_text(app() / "version"), "old");
    EXPECT_FALSE(fs::exists(previous()));

    // With nothing installed there is nothing to move back.
    fs::remove_all(app());
    // With neither app nor staging present the swap still fails, and it creates neither folder.
    ASSERT_FALSE(swap_in_staging(dir_.path()));
    EXPECT_FALSE(fs::exists(app()));
    EXPECT_FALSE(fs::exists(previous()));
}

// When the old folder cannot be moved back either, the log says so: the
// next start's repair (restore_interrupted_swap) is what puts it back.
TEST_F(SwapInStaging, AFailedMoveBackIsLoggedAndTheNextStartRepairsIt) {
    const fs::path log = dir_ / "logs" / "sync.log";
    // Sends the log to a file inside the test's folder, so the line about the failed move back can
    // be read from it.
    set_log_file(log);
    // The old package's entry file under app, which restore_interrupted_swap must bring back
    // below.
    write_text(dist_entry(app()), "old");
    SetupResult<void> swapped;
    {
        // The old folder is set aside, there is no staging folder to put in
        // its place, and the third rename, the move back, fails.
        FailingRenames failing(3, EIO);
        // The call sits in its own scope, so the FailingRenames guard has ended before
        // restore_interrupted_swap runs below and renames for real.
        swapped = swap_in_staging(dir_.path());
    }
    ASSERT_FALSE(swapped);
    EXPECT_TRUE(swapped.error().detail.starts_with("putting the new package in place: rename "))
        << swapped.error().detail;
    // App is gone because the old folder is stuck at app-previous; only the log line and the next
    // start's repair recover it.
    EXPECT_FALSE(fs::exists(app()));
    const std::string text = read_text(log);
    EXPECT_NE(text.find("] app: Could not move " + previous().native() + " back to " + app().native() +
                        ": Input/output error\n"),
              std::string::npos)
        << text;

    // The next start finds app-previous holding a package and no app, and renames it back.
    restore_interrupted_swap(dir_.path());
    EXPECT_EQ(read_text(dist_entry(app())), "old");
}

TEST_F(SwapInStaging, AnInterruptedSwapIsUndoneAtStart) {
    // A dist entry under app-previous is what marks that folder as holding a package.
    const fs::path package_entry = dist_entry(previous());
    struct Case {
        std::string name;
        bool app, previous_package, previous_other;
        std::string app_after;  // the dist entry's text in app afterwards, "" for none
        bool previous_stays;
    };
    // The cases: app-previous alone with a package moves back to app; when app also exists the
    // swap had finished, so app is kept and app-previous is left in place; an app-previous without
    // a dist entry is left alone; with neither folder nothing happens.
    const Case cases[] = {
        {"only app-previous, holding a package", false, true, false, "old", false},
        {"both folders: the swap got past its second rename", true, true, false, "new", true},
        {"app-previous without a package", false, false, true, "", true},
        {"neither", false, false, false, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture's folder is shared by every case, so both folders are cleared before each
        // case sets up its own.
        fs::remove_all(app());
        fs::remove_all(previous());
        if (c.app) write_text(dist_entry(app()), "new");
        if (c.previous_package) write_text(package_entry, "old");
        if (c.previous_other) write_text(previous() / "node_modules/velmora-sync/package.json", "{}");

        restore_interrupted_swap(dir_.path());
        if (c.app_after.empty())
            EXPECT_FALSE(fs::exists(app()));
        else
            EXPECT_EQ(read_text(dist_entry(app())), c.app_after);
        EXPECT_EQ(fs::exists(previous()), c.previous_stays);
    }
}

TEST(SyncPackageFolders, AFailedReplacementOnAFullDiskLeavesNoStagingFolder) {
    // The disk is 512 KiB and the installed entry is 300 KiB. Copying it needs another 300 KiB but
    // only about 212 KiB is left, so the copy into staging runs out of room.
    SmallTmpfs disk(512 * 1024);
    SKIP_WITHOUT_TMPFS(disk);
    const fs::path base = disk.path();
    std::string large(300 * 1024, 'p');
    write_text(installed_dist_entry(base), large);
    auto [sender, receiver] = EngineChannel::make();
    auto shared = std::make_shared<SharedStatus>(BaseDir{base, false}, View{}, sender);
    EngineState state(std::move(receiver), sender, BaseDir{base, false}, Settings{}, shared);

    // replace_older_setup first copies the installed package, and the detail begins "copying the
    // installed package: ". The disk_full sentence shows that the ENOSPC failure was recognised
    // through the copy.
    auto replaced = replace_older_setup(state);
    ASSERT_FALSE(replaced);
    EXPECT_TRUE(replaced.error().detail.starts_with("copying the installed package: ")) << replaced.error().detail;
    EXPECT_EQ(replaced.error().plain, sentence::disk_full) << replaced.error().detail;
    // A failed replacement removes the half-made staging folder and leaves the installed entry as
    // it was.
    EXPECT_FALSE(fs::exists(base / "app-staging"));
    EXPECT_EQ(read_text(installed_dist_entry(base)), large);
}

TEST(SyncPackageRules, ReadSyncVersion) {
    TempDir dir("velmora-sync-version");
    const fs::path script = dir / "node_modules/velmora-sync/bin/velmora-sync.mjs";
    // The cases show that the first `const SYNC_VERSION = "..."` wins. Values that are empty, "__"
    // or "__SYNC_VERSION__" give none, while "_x" is accepted. An unclosed quote, single quotes or
    // `let` give none, and so does a byte that is not valid UTF-8 anywhere in the file, even in a
    // comment after the value.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"#!/usr/bin/env node\nconst SYNC_VERSION = \"0.9.3\";\n", "0.9.3"},
        {"const SYNC_VERSION = \"1.2.3 beta\"; const SYNC_VERSION = \"9\";", "1.2.3 beta"},
        {"const SYNC_VERSION = \"_x\";", "_x"},
        {"const SYNC_VERSION = \"__SYNC_VERSION__\";", std::nullopt},
        {"const SYNC_VERSION = \"__\";", std::nullopt},
        {"const SYNC_VERSION = \"\";", std::nullopt},
        {"const SYNC_VERSION = \"0.9.3", std::nullopt},
        {"const SYNC_VERSION = '0.9.3';", std::nullopt},
        {"let SYNC_VERSION = \"0.9.3\";", std::nullopt},
        {"const SYNC_VERSION = \"0.9.3\"; // \xff", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        write_text(script, text);
        EXPECT_EQ(read_sync_version(dir.path()), expected) << text;
    }
    // With the script gone there is no version at all, rather than an error.
    fs::remove(script);
    EXPECT_EQ(read_sync_version(dir.path()), std::nullopt);
}

TEST(SyncPackageRules, NpmFailureSentences) {
    struct Case {
        std::string output;
        std::string_view plain;
        bool offline;
    };
    // ENOSPC wins over a timeout and never counts as offline. Connection failures are no_internet,
    // while certificate and 403 failures are network_blocking; both are offline. Any other output,
    // including none, gives the generic sentence.
    const Case cases[] = {
        {"npm error code ENOSPC\nnpm error nospc no space left on device", sentence::disk_full, false},
        {"npm error code ETIMEDOUT", sentence::no_internet, true},
        {"npm error code ECONNREFUSED", sentence::no_internet, true},
        // Both texts: the disk comes first, and is not an offline failure.
        {"npm error code ETIMEDOUT\nnpm error ENOSPC while writing", sentence::disk_full, false},
        {"npm error code SELF_SIGNED_CERT_IN_CHAIN", sentence::network_blocking, true},
        {"npm error code E403\nnpm error 403 Forbidden", sentence::network_blocking, true},
        {"npm error code EUSAGE\nnpm ci can only install with an existing package-lock.json", sentence::setup_generic,
         false},
        {"", sentence::setup_generic, false},
    };
    for (const Case& c : cases) {
        const SetupError error = npm_failure(1, c.output);
        EXPECT_EQ(error.plain, c.plain) << c.output;
        EXPECT_EQ(error.offline, c.offline) << c.output;
        // The detail holds only the exit code; npm's output is used only to choose the sentence
        // and the offline flag.
        EXPECT_EQ(error.detail, "npm ended with exit code 1");
    }
    // A negative exit code is printed as it is.
    EXPECT_EQ(npm_failure(-1, "").detail, "npm ended with exit code -1");
}

TEST(SyncPackageRules, TailLinesAndDownloadAddress) {
    // The last n lines are joined with " | ", and a trailing newline adds no empty last line.
    EXPECT_EQ(tail_lines("a\nb\nc\n", 2), "b | c");
    // "\r\n" ends a line just as "\n" does, and asking for more lines than exist returns them all.
    EXPECT_EQ(tail_lines("a\r\nb", 5), "a | b");
    EXPECT_EQ(tail_lines("only", 1), "only");
    EXPECT_EQ(tail_lines("", 3), "");
    // An empty line in the middle is kept as an empty item, which gives the leading " | b".
    EXPECT_EQ(tail_lines("a\n\nb\n", 2), " | b");

    // The version is added as the query value v and percent-encoded, so the space becomes %20.
    EXPECT_EQ(package_download_url("https://h/sync.tgz", "1.2.3 beta"), "https://h/sync.tgz?v=1.2.3%20beta");
    // When the address already has a query, v is added after an "&".
    EXPECT_EQ(package_download_url("https://h/sync.tgz?c=stable", "1.0"), "https://h/sync.tgz?c=stable&v=1.0");
    // An empty version still adds "v=".
    EXPECT_EQ(package_download_url("https://h/sync.tgz", ""), "https://h/sync.tgz?v=");
    // "-", ".", "_" and "~" stay as they are, while "/" and "+" are encoded. Each byte beyond
    // ASCII is encoded on its own with uppercase hex.
    EXPECT_EQ(package_download_url("https://h/s", "a-b.c_d~e/f+\xc3\xbc"), "https://h/s?v=a-b.c_d~e%2Ff%2B%C3%BC");
}

// Manifests refused before the install touches the disk.
TEST(SyncPackageInstall, UnusableOrUnsignedManifestsTouchNothing) {
    TempDir dir("velmora-sync-manifest");
    auto [sender, receiver] = EngineChannel::make();
    auto shared = std::make_shared<SharedStatus>(BaseDir{dir.path(), false}, View{}, sender);
    EngineState state(std::move(receiver), sender, BaseDir{dir.path(), false}, Settings{}, shared);
    // The installed entry whose text must survive every refused manifest untouched.
    write_text(dir / "app/node_modules/velmora-sync/dist/bin.mjs", "installed");

    // A digest of the right length in uppercase; the first case's detail shows it repeated in
    // lowercase.
    const std::string digest(64, 'A');
    struct Case {
        Json manifest;
        std::string detail;
        std::string_view plain;
    };
    // An http address is refused even with a good digest, and so is a digest that is too short. A
    // manifest that looks well formed is still refused when it has no signature or when its key id
    // and signature do not check out.
    const Case cases[] = {
        {Json{{"version", "1.0"}, {"url", "http://example.test/sync.tgz"}, {"sha256", digest}},
         "sync.json names no usable download (url http://example.test/sync.tgz, sha256 " + std::string(64, 'a') + ")",
         sentence::not_available},
        {Json{{"version", "1.0"}, {"url", "https://example.test/sync.tgz"}, {"sha256", "abc"}},
         "sync.json names no usable download (url https://example.test/sync.tgz, sha256 abc)", sentence::not_available},
        {Json{{"version", "1.0"}, {"url", "https://example.test/sync.tgz"}, {"sha256", digest}},
         "sync.json for 1.0 is not signed with Velmora's release key; not installed", sentence::not_available},
        {Json{{"version", "1.0"},
              {"url", "https://example.test/sync.tgz"},
              {"sha256", digest},
              {"keyId", "d3e5a1c0f4b29e71"},
              {"signature", std::string(88, 'A')}},
         "sync.json for 1.0 is not signed with Velmora's release key; not installed", sentence::not_available},
    };
    for (const Case& c : cases) {
        auto installed = install_sync_package(state, c.manifest, false);
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error().detail, c.detail);
        EXPECT_EQ(installed.error().plain, c.plain);
        // A refused manifest makes no staging or runtime folder and leaves the installed package
        // as it was.
        EXPECT_FALSE(fs::exists(dir / "app-staging"));
        EXPECT_FALSE(fs::exists(dir / "runtime"));
        EXPECT_EQ(read_text(dir / "app/node_modules/velmora-sync/dist/bin.mjs"), "installed");
    }
}

}  // namespace
}  // namespace velmora::sync_package_test
