// The Node.js step of setup: the marker, the unpack of an XZ release with
// its link rules, and the whole install against the local release server
// with digests that only a test may pass.
#include <openssl/sha.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "archive_maker.h"
#include "build_config.h"
#include "engine/node_runtime.h"
#include "home/paths.h"
#include "procs/spawn.h"
#include "small_tmpfs.h"
#include "status/setup_errors.h"
#include "util/line_reader.h"

namespace velmora::setup_test {
namespace {

namespace fs = std::filesystem;
using fixtures::read_text;
using fixtures::TarItem;
using fixtures::write_tar;
using fixtures::write_text;

// Folder name every archive entry in these tests starts with. It also appears in the expected
// error details, so a change to node_release_text() changes both the archives and the messages.
const std::string release = "node-" + node_release_text();

// Reads the whole file into memory and hashes it in one SHA256 call. Each of the 32 digest bytes
// becomes two lowercase hex digits, giving 64 characters. The lowercase form matters:
// FailuresNameTheirStepAndCleanUp checks that an uppercased copy is still accepted.
std::string sha256_of(const fs::path& path) {
    const std::string data = read_text(path);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    std::string hex;
    for (unsigned char b : digest) hex += fmt::format("{:02x}", b);
    return hex;
}

// A release laid out like the real one: bin/node answers --version with
// `version`; npm is reached through a relative link.
std::vector<TarItem> release_items(const std::string& version = std::string(build::node_version),
                                   mode_t node_mode = 0755) {
    // Covers each entry kind the unpacker must handle: directories, an executable file, a file
    // with the set-user-id bit (04755), a relative symlink and a hard link. Passing node_mode 0644
    // gives a bin/node that cannot be run.
    return {
        TarItem::dir(release + "/"),
        TarItem::dir(release + "/bin/"),
        TarItem::file(release + "/bin/node", "#!/bin/sh\necho " + version + "\n", node_mode),
        TarItem::file(release + "/lib/node_modules/npm/bin/npm-cli.js", "// npm\n", 04755),
        TarItem::symlink(release + "/bin/npm", "../lib/node_modules/npm/bin/npm-cli.js"),
        TarItem::hardlink(release + "/bin/node-again", release + "/bin/node"),
    };
}

// node_ready needs both a marker and bin/node. The marker must equal node_release_text() byte for
// byte, so a trailing newline or a leading space makes it false again even with the binary
// present.
TEST(SetupNodeRuntime, TheMarkerMustMatchExactly) {
    TempDir dir("velmora-node-marker");
    const fs::path base = dir.path();
    const fs::path marker = base / "runtime/installed";
    EXPECT_FALSE(node_ready(base));
    write_text(marker, node_release_text());
    EXPECT_FALSE(node_ready(base));  // no bin/node
    write_text(node_binary(base), "");
    EXPECT_TRUE(node_ready(base));
    write_text(marker, node_release_text() + "\n");
    EXPECT_FALSE(node_ready(base));
    write_text(marker, " " + node_release_text());
    EXPECT_FALSE(node_ready(base));
}

// For symlinks, the target is resolved from the entry's own folder. For hard links, the target is
// an archive path from the root, so it must begin with the release folder and must not climb.
// "l1/.." is refused even though it looks inside, because l1 could be a link. An entry outside the
// release still passes if its target lands inside it.
TEST(SetupNodeRuntime, LinksMustStayInsideTheRelease) {
    const std::string r = "node-v1";
    struct Case {
        std::string entry, target;
        bool hard, inside;
    };
    const Case cases[] = {
        {"node-v1/bin/npm", "../lib/node_modules/npm/bin/npm-cli.js", false, true},
        {"node-v1/bin/self", ".", false, true},
        {"node-v1/top", ".", false, true},          // the release folder itself
        {"node-v1/bin/up", "../..", false, false},  // the unpack folder
        {"node-v1/bin/out", "../../../etc", false, false},
        {"node-v1/abs", "/etc/passwd", false, false},
        {"node-v1/empty", "", false, false},
        {"node-v1/l2", "l1/..", false, false},  // l1 may itself be a link
        {"node-v1/bin/x", "./../lib/./a", false, true},
        {"elsewhere/link", "../node-v1/bin/node", false, true},
        {"elsewhere/link", "../other", false, false},
        {"node-v1/h", "node-v1/bin/node", true, true},
        {"node-v1/h", "other/file", true, false},
        {"node-v1/h", "node-v1/../other", true, false},
        {"node-v1/h", "../node-v1/bin/node", true, false},
    };
    // Printing entry and target names the failing row, since the table has no case names.
    for (const Case& c : cases)
        EXPECT_EQ(node_link_stays_inside(c.entry, c.target, c.hard, r), c.inside) << c.entry << " -> " << c.target;
}

// After the unpack, the .xz is gone and a decompressed .tar sits in the unpack folder. The
// set-user-id bit is stripped (04755 becomes 0755). The symlink text is kept as written and
// resolves to npm-cli.js. The hard link shares the inode of bin/node, which is what fs::equivalent
// checks.
TEST(SetupNodeRuntime, UnpacksModesAndLinksAndDropsTheArchive) {
    TempDir dir("velmora-node-unpack");
    const fs::path archive = dir / "node.tar.xz";
    write_tar(archive, release_items(), fixtures::Compression::xz);
    const fs::path unpack = dir / ".unpack";
    fs::create_directories(unpack);

    ASSERT_TRUE(unpack_node_archive(archive, unpack, release));
    EXPECT_FALSE(fs::exists(archive));
    EXPECT_TRUE(fs::exists(unpack / (release + ".tar")));
    const fs::path r = unpack / release;
    EXPECT_EQ(fixtures::mode_of(r / "bin/node"), 0755u);
    EXPECT_EQ(fixtures::mode_of(r / "lib/node_modules/npm/bin/npm-cli.js"), 0755u);  // no set-id bit
    EXPECT_EQ(fs::read_symlink(r / "bin/npm"), "../lib/node_modules/npm/bin/npm-cli.js");
    EXPECT_EQ(read_text(r / "bin/npm"), "// npm\n");
    EXPECT_TRUE(fs::equivalent(r / "bin/node-again", r / "bin/node"));
}

// Each case appends its extra entries to a valid release, so the refusal comes from those entries
// alone. Cases whose expected prefix is only the outside text check the step, not the exact
// wording.
TEST(SetupNodeRuntime, HostileOrDamagedArchivesAreRefused) {
    TempDir dir("velmora-node-hostile");
    const fs::path escaped = dir / "escaped";
    struct Case {
        std::string name;
        std::vector<TarItem> extra;
        std::string detail_start;
        // Defaulted so only cases with a different plain sentence need to name one.
        std::string_view plain = sentence::setup_generic;
    };
    const std::string outside = "unpacking Node.js: ";
    const Case cases[] = {
        {"link out",
         {TarItem::symlink(release + "/bin/evil", "../../../escaped")},
         outside + release + "/bin/evil links to ../../../escaped outside " + release},
        {"absolute link",
         {TarItem::symlink(release + "/abs", "/etc/passwd")},
         outside + release + "/abs links to /etc/passwd outside " + release},
        {"climb through a link",
         {TarItem::symlink(release + "/l1", "."), TarItem::symlink(release + "/l2", "l1/../../escaped")},
         outside + release + "/l2 links to l1/../../escaped outside " + release},
        {"hard link out",
         {TarItem::file("other/file"), TarItem::hardlink(release + "/h", "other/file")},
         outside + release + "/h links to other/file outside " + release},
        {"dot-dot path", {TarItem::file(release + "/../../escaped")}, outside},
        {"absolute path", {TarItem::file(escaped.native())}, outside},
        {"write through a link",
         {TarItem::symlink(release + "/lib2", "bin"), TarItem::file(release + "/lib2/x")},
         outside},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto items = release_items();
        items.insert(items.end(), c.extra.begin(), c.extra.end());
        const fs::path archive = dir / "node.tar.xz";
        write_tar(archive, items, fixtures::Compression::xz);
        const fs::path unpack = dir / "work/.unpack";
        fs::create_directories(unpack);
        // Worked example: unpack is dir/work/.unpack, and bin/evil -> ../../../escaped from
        // .unpack/node-…/bin climbs to dir/work/escaped. That is why both escaped paths are
        // checked below.
        auto unpacked = unpack_node_archive(archive, unpack, release);
        ASSERT_FALSE(unpacked);
        EXPECT_TRUE(unpacked.error().detail.starts_with(c.detail_start)) << unpacked.error().detail;
        EXPECT_EQ(unpacked.error().plain, c.plain);
        EXPECT_FALSE(fs::exists(escaped));
        EXPECT_FALSE(fs::exists(dir / "work/escaped"));
        // Case "write through a link": lib2 points to bin, so a write to lib2/x would have landed
        // at bin/x.
        EXPECT_FALSE(fs::exists(unpack / release / "bin/x"));
        // Removing the work folder each round keeps one case's leftovers from deciding the next
        // case.
        fs::remove_all(dir / "work");
    }
}

// The large text file makes the compressed stream long, so the byte flipped at the file's midpoint
// lies well past the headers.
TEST(SetupNodeRuntime, DamagedOrForeignDownloadsWouldNotUnpack) {
    TempDir dir("velmora-node-damaged");
    const fs::path archive = dir / "node.tar.xz";
    const fs::path unpack = dir / ".unpack";
    fs::create_directories(unpack);
    auto items = release_items();
    std::string big;
    for (int i = 0; i < 20000; ++i) big += fmt::format("line {} of a file large enough to span blocks\n", i * 7919);
    items.push_back(TarItem::file(release + "/big.txt", big));

    write_tar(archive, items, fixtures::Compression::xz);
    {
        std::fstream f(archive, std::ios::in | std::ios::out | std::ios::binary);
        const auto middle = static_cast<std::streamoff>(fs::file_size(archive) / 2);
        f.seekg(middle);
        const char c = static_cast<char>(f.get());
        f.seekp(middle);
        // XOR with a nonzero mask always changes the byte, whatever it held.
        f.put(static_cast<char>(c ^ 0x5a));
    }
    auto damaged = unpack_node_archive(archive, unpack, release);
    ASSERT_FALSE(damaged);
    EXPECT_TRUE(damaged.error().detail.starts_with("Node.js would not unpack: ")) << damaged.error().detail;
    EXPECT_EQ(damaged.error().plain, sentence::damaged);

    // Same path rewritten uncompressed. The check for XZ data refuses it with an exact detail, not
    // just a prefix.
    write_tar(archive, items, fixtures::Compression::none);
    auto plain_tar = unpack_node_archive(archive, unpack, release);
    ASSERT_FALSE(plain_tar);
    EXPECT_EQ(plain_tar.error().detail, "Node.js would not unpack: not XZ data");
    EXPECT_EQ(plain_tar.error().plain, sentence::damaged);

    // A file that does not exist fails at the opening step, with the generic sentence rather than
    // the damaged one.
    auto missing = unpack_node_archive(dir / "missing.tar.xz", unpack, release);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().detail.starts_with("opening Node.js: ")) << missing.error().detail;
    EXPECT_EQ(missing.error().plain, sentence::setup_generic);
}

// tests/fixtures/release_server.py serving one folder on 127.0.0.1 for as
// long as the object lives (it ends when its standard input closes).
class ReleaseServer {
public:
    // The script path is found from this source file: tests/unit goes up to tests, then
    // fixtures/release_server.py. The server's first stdout line must be the port number; a
    // missing line throws, and std::stoi throws on text that is not a number.
    explicit ReleaseServer(const fs::path& root) {
        const fs::path script = fs::path(__FILE__).parent_path().parent_path() / "fixtures/release_server.py";
        Command command;
        command.program = "python3";
        command.args = {script.native(), "--root", root.native(), "--until-stdin-closes"};
        command.stdin_mode = Stdio::pipe;
        command.stdout_mode = Stdio::pipe;
        auto started = spawn(command);
        if (!started) throw std::runtime_error(started.error().message);
        child_.emplace(std::move(*started));
        // The stdin pipe is kept open for the object's lifetime, because the server runs until
        // that pipe closes.
        stdin_ = child_->take_stdin();
        UniqueFd out = child_->take_stdout();
        LineReader reader(out.get());
        std::string line;
        int err = 0;
        if (reader.read_line(line, err) != LineReader::Status::line)
            throw std::runtime_error("no port from the server");
        port_ = std::stoi(line);
    }
    // The order is required: stdin must close before wait(), or wait() would block forever on a
    // server that is still listening.
    ~ReleaseServer() {
        stdin_.reset();
        child_->wait();
    }
    // path must begin with "/", since it is appended directly after the port.
    std::string url(const std::string& path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

private:
    // Held in an optional because the Child exists only once spawn has succeeded.
    std::optional<Child> child_;
    UniqueFd stdin_;
    int port_ = 0;
};

// One release server for the suite, started once (a Python start-up per
// test would cost more than the tests); each test serves from a folder of
// its own under the server's root, so no test sees another's files.
class SetupInstallNode : public ::testing::Test {
protected:
    // The root folder is made before the server that serves it. Teardown reverses the order,
    // stopping the server before its folder is deleted.
    static void SetUpTestSuite() {
        www_root_ = std::make_unique<TempDir>("velmora-install-node-www");
        server_ = std::make_unique<ReleaseServer>(www_root_->path());
    }
    static void TearDownTestSuite() {
        server_.reset();
        www_root_.reset();
    }

    void SetUp() override {
        // If the ReleaseServer constructor throws, server_ stays empty. This assert turns that
        // into a failure for each test instead of a null dereference in url().
        ASSERT_TRUE(server_) << "the release server did not start";
        // The folder is named after the test, matching the path that install() asks the server
        // for.
        www_ = *www_root_ / test_name;
        fs::create_directories(www_);
    }

    // Serves a release archive made of `items`; returns its digest.
    std::string serve(const std::vector<TarItem>& items) {
        // Overwrites any earlier archive in this test's folder, so the returned digest is always
        // for the bytes now being served.
        write_tar(www_ / "node.tar.xz", items, fixtures::Compression::xz);
        return sha256_of(www_ / "node.tar.xz");
    }

    SetupResult<void> install(std::optional<std::string> sha256, std::function<bool()> cancelled = {}) {
        // Cleared per call, so the progress checks see only this install's reports.
        progress_.clear();
        return install_node(NodeInstall{
            .base = base_,
            .url = server_->url("/" + test_name + "/node.tar.xz"),
            .sha256 = std::move(sha256),
            .cancelled = std::move(cancelled),
            .progress = [this](std::string_view text,
                               std::optional<std::uint8_t> percent) { progress_.emplace_back(text, percent); },
        });
    }

    // Checked after both successes and failures: the download and unpack folders must never
    // outlive an install.
    void expect_work_folders_gone() {
        EXPECT_FALSE(fs::exists(base_ / "runtime/downloads"));
        EXPECT_FALSE(fs::exists(base_ / "runtime/.unpack"));
    }

    // Member order matters here: dir_ is built from test_name, and base_ from dir_. Each must be
    // declared after the member it uses.
    const std::string test_name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    TempDir dir_{"velmora-install-node-" + test_name};
    fs::path www_;  // under the suite's server root
    fs::path base_ = dir_ / "base";
    std::vector<std::pair<std::string, std::optional<std::uint8_t>>> progress_;

    static std::unique_ptr<TempDir> www_root_;
    static std::unique_ptr<ReleaseServer> server_;
};

// Out-of-class definitions for the suite-wide statics; they stay empty until SetUpTestSuite runs.
std::unique_ptr<TempDir> SetupInstallNode::www_root_;
std::unique_ptr<ReleaseServer> SetupInstallNode::server_;

TEST_F(SetupInstallNode, InstallsChecksAndRemovesOlderReleases) {
    const std::string digest = serve(release_items());
    // An older release folder, a plain file and a stale bin/node. Only the older folder should be
    // removed, and bin/node is replaced by the new release's script.
    write_text(base_ / "runtime/node-v20.0.0-linux-x64/bin/node", "old");
    write_text(base_ / "runtime/node-notes", "a plain file stays");
    write_text(node_binary(base_), "a half-installed release is replaced");

    ASSERT_TRUE(install(digest));
    EXPECT_EQ(read_text(base_ / "runtime/installed"), node_release_text());
    EXPECT_EQ(read_text(node_binary(base_)), "#!/bin/sh\necho " + std::string(build::node_version) + "\n");
    EXPECT_TRUE(node_ready(base_));
    EXPECT_FALSE(fs::exists(base_ / "runtime/node-v20.0.0-linux-x64"));
    EXPECT_EQ(read_text(base_ / "runtime/node-notes"), "a plain file stays");
    expect_work_folders_gone();

    const std::string downloading = "Downloading what Velmora Sync needs\u2026";
    // At least four reports are needed: the 0% report, the 100% report, checking and unpacking.
    // The last three are read from the end, so any number of download reports may come between.
    ASSERT_GE(progress_.size(), 4u);
    EXPECT_EQ(progress_.front(), std::make_pair(downloading, std::optional<std::uint8_t>(0)));
    EXPECT_EQ(progress_[progress_.size() - 3], std::make_pair(downloading, std::optional<std::uint8_t>(100)));
    EXPECT_EQ(progress_[progress_.size() - 2].first, "Checking the download\u2026");
    EXPECT_EQ(progress_.back().first, "Unpacking\u2026");
}

TEST_F(SetupInstallNode, FailuresNameTheirStepAndCleanUp) {
    const std::string digest = serve(release_items());
    struct Case {
        std::string name;
        std::optional<std::string> sha256;
        std::string detail;
        std::string_view plain;
    };
    const Case cases[] = {
        {"digest differs", std::string(64, '0'), "Node.js checksum mismatch", sentence::damaged},
        {"digest in capitals",
         [&] {
             std::string upper = digest;
             for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             return upper;
         }(),
         "",
         {}},
        {"no release for this architecture", std::nullopt, "no Node.js for " + std::string(build::arch),
         sentence::setup_generic},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Reset for each case, because the capitals case installs successfully and would otherwise
        // leave node_dir for the next case.
        fs::remove_all(base_);
        auto installed = install(c.sha256);
        // An empty detail marks a case that must succeed: an uppercase copy of the right digest is
        // accepted.
        if (c.detail.empty()) {
            EXPECT_TRUE(installed);
        } else {
            ASSERT_FALSE(installed);
            EXPECT_EQ(installed.error().detail, c.detail);
            EXPECT_EQ(installed.error().plain, c.plain);
            // Every failure must leave no release folder behind.
            EXPECT_FALSE(fs::exists(node_dir(base_)));
        }
        expect_work_folders_gone();
    }
}

TEST_F(SetupInstallNode, AReleaseThatDoesNotRunKeepsNoMarker) {
    write_text(base_ / "runtime/installed", "an older marker is not removed");
    // The script prints "v20.0.0", which differs from build::node_version, so the run check fails
    // after the move into place.
    auto installed = install(serve(release_items("v20.0.0")));
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().detail, "Node.js was unpacked but does not run (printed \"v20.0.0\")");
    EXPECT_EQ(installed.error().plain, sentence::setup_generic);
    EXPECT_TRUE(fs::exists(node_binary(base_)));  // moved into place, then found wanting
    EXPECT_EQ(read_text(base_ / "runtime/installed"), "an older marker is not removed");
    expect_work_folders_gone();

    // Mode 0644 makes bin/node non-executable, so running it yields no output at all.
    installed = install(serve(release_items(std::string(build::node_version), 0644)));
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().detail, "Node.js was unpacked but does not run (nothing was captured)");
}

TEST_F(SetupInstallNode, AReleaseThatDoesNotRunIsNeverTakenForReady) {
    // A marker left from a release whose folder has since lost bin/node: it
    // must not vouch for the new folder, which has not passed its check.
    write_text(base_ / "runtime/installed", node_release_text());
    // The marker matches exactly, but bin/node is absent, so it is not ready before the install.
    ASSERT_FALSE(node_ready(base_));
    auto installed = install(serve(release_items("v20.0.0")));
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().detail, "Node.js was unpacked but does not run (printed \"v20.0.0\")");
    EXPECT_TRUE(fs::exists(node_binary(base_)));
    // bin/node now exists, yet the result is false, so the failed install did not leave the marker
    // as an exact match.
    EXPECT_FALSE(node_ready(base_));
    expect_work_folders_gone();
}

// The base folder on a tmpfs that holds the download and the tar file but
// not the unpacked release as well: the disk fills up in the middle of the
// release's last, largest file, after bin/node was written whole.
class SetupInstallNodeOnAFullDisk : public SetupInstallNode {
protected:
    void SetUp() override {
        SetupInstallNode::SetUp();
        // base_ is moved onto the small disk only after the skip check, so a skipped test never
        // touches disk_.
        SKIP_WITHOUT_TMPFS(disk_);
        base_ = disk_ / "base";
    }

    static std::vector<TarItem> release_with_a_large_file() {
        auto items = release_items();
        std::string text;
        // Text is appended until it reaches at least 614400 bytes (600 × 1024). Pushed last, it
        // becomes the archive's final entry.
        for (int i = 0; text.size() < 600 * 1024; ++i) text += fmt::format("line {} of the standard library\n", i);
        items.push_back(TarItem::file(release + "/lib/node_modules/npm/lib/large.js", text));
        return items;
    }

    // 1048576 bytes (1 MiB) in total.
    SmallTmpfs disk_{1024 * 1024};
};

TEST_F(SetupInstallNodeOnAFullDisk, TheUnpackFailsAndNothingIsMarked) {
    const std::string digest = serve(release_with_a_large_file());
    struct Case {
        std::string name;
        std::optional<std::string> marker;  // runtime/installed before the install
    };
    const Case cases[] = {
        {"no marker", std::nullopt},
        {"an older release's marker", "v20.0.0-linux-x64"},
        {"this release's marker, its folder gone", node_release_text()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(base_);
        // No marker is written for the first case, so that case must still end with no marker
        // file.
        if (c.marker) write_text(base_ / "runtime/installed", *c.marker);

        auto installed = install(digest);
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error().plain, sentence::disk_full);
        EXPECT_TRUE(installed.error().detail.starts_with("unpacking Node.js: ")) << installed.error().detail;
        EXPECT_NE(installed.error().detail.find("No space left on device"), std::string::npos)
            << installed.error().detail;
        // A full disk is not reported as being offline.
        EXPECT_FALSE(installed.error().offline);
        // Nothing half-written is kept, and the marker is as it was.
        EXPECT_FALSE(fs::exists(node_dir(base_)));
        EXPECT_FALSE(node_ready(base_));
        if (c.marker)
            EXPECT_EQ(read_text(base_ / "runtime/installed"), *c.marker);
        else
            EXPECT_FALSE(fs::exists(base_ / "runtime/installed"));
        expect_work_folders_gone();
    }
}

TEST_F(SetupInstallNode, ACancelledDownloadLeavesNoPartialFile) {
    const std::string digest = serve(release_items());
    // Cancelled as soon as the partial file exists, as a quit would.
    const fs::path partial = base_ / "runtime/downloads" / (release + ".tar.partial");
    bool saw_partial = false;
    // The flag is sticky: once the partial file has been seen, every later call reports cancelled,
    // even after that file is gone.
    auto installed = install(digest, [&] { return saw_partial = saw_partial || fs::exists(partial); });
    EXPECT_TRUE(saw_partial);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().detail, "downloading Node.js: cancelled");
    // The cancel must also remove the partial file and leave no release folder.
    EXPECT_FALSE(fs::exists(node_dir(base_)));
    expect_work_folders_gone();
}

}  // namespace
}  // namespace velmora::setup_test
