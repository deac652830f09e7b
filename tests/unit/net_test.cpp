// The network layer and the release signature check. Suites: "Net*" for the
// pure rules (addresses, digests, proxy choice, redaction), "Http*" for
// requests and downloads against tests/fixtures/release_server.py started on
// 127.0.0.1 by the suite, "Verify*" for signatures made here with the dev
// release keys of tests/fixtures/keys. Nothing here talks to another address
// and nothing asserts how long anything took.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <nlohmann/json.hpp>

#include "build_config.h"
#include "env_guard.h"
#include "net/digest.h"
#include "net/download.h"
#include "net/http.h"
#include "net/verify.h"
#include "procs/spawn.h"
#include "small_tmpfs.h"
#include "status/setup_errors.h"
#include "temp_dir.h"
#include "waiting.h"

namespace velmora::net_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path tests_dir = fs::path(__FILE__).parent_path().parent_path();

void write_file(const fs::path& path, std::string_view content) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << content;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// ---------------------------------------------------------------- rules

TEST(NetUrl, OnlyHttpsAndLoopbackWithAPortMayBeFetched) {
    const std::pair<const char*, bool> cases[] = {
        {"https://example.com/sync.json", true},
        {"https://", false},  // no host: not an address at all
        {"http://127.0.0.1:8080/sync.json", true},
        {"http://127.0.0.1:8080", true},
        {"http://127.0.0.1/sync.json", false},  // no port
        {"http://127.0.0.1", false},
        {"http://127.0.0.1:/sync.json", false},  // an empty port is no port
        {"http://127.0.0.1:99999/", false},      // nor is one past 65535
        {"http://example.com/sync.json", false},
        {"http://localhost:8080/", false},
        {"http://127.0.0.10:8080/", false},
        {"HTTPS://example.com/", false},  // exact and case-sensitive
        {"Https://example.com/", false},
        {" https://example.com/", false},
        {"ftp://example.com/", false},
        {"file:///etc/passwd", false},
        {"", false},
    };
    for (const auto& [url, allowed] : cases) EXPECT_EQ(url_allowed(url), allowed) << url;
}

// What counts is the address libcurl will use, not the text's start: after
// a user name and password (the part before "@") comes the host it connects
// to. Any user part is refused, even with the right host; an "@" after the
// host (in the path, query or fragment) is no user part.
TEST(NetUrl, AUserPartIsRefusedWhereverTheHostIs) {
    const std::pair<std::string, bool> cases[] = {
        {"http://127.0.0.1:1@127.0.0.2:8099/x.json", false},
        {"http://127.0.0.1:8080@example.com/sync.json", false},
        {"http://127.0.0.1:80;x@example.com/", false},
        {"http://127.0.0.1:8080\\@example.com/", false},
        {"http://127.0.0.1:8080%40@example.com/", false},
        {"https://user@example.com/sync.json", false},
        {"https://user:secret@example.com/sync.json", false},
        {"https://:secret@example.com/", false},
        {"https://@example.com/", false},
        {"https://example.com:443@elsewhere.example/", false},
        {"https://user@127.0.0.1:8080/", false},
        {"http://127.0.0.1:8080/a@b", true},
        {"http://127.0.0.1:8080/?to=a@b", true},
        {"http://127.0.0.1:8080#@example.com/", true},
        {"https://example.com/a@b/sync.json", true},
        // libcurl would read only up to the NUL.
        {std::string("http://127.0.0.1:8080/\0@example.com/", 36), false},
    };
    for (const auto& [url, allowed] : cases) EXPECT_EQ(url_allowed(url), allowed) << url;
}

TEST(NetDigest, Sha256HexIs64HexDigitsOfEitherCase) {
    const std::string lower(64, 'a');
    const std::pair<std::string, bool> cases[] = {
        {lower, true},
        {std::string(64, 'F'), true},
        {"0123456789abcdefABCDEF" + std::string(42, '0'), true},
        {std::string(63, 'a'), false},
        {std::string(65, 'a'), false},
        {std::string(63, 'a') + "g", false},
        {std::string(63, 'a') + "\n", false},
        {"", false},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(is_sha256_hex(text), expected) << text;
}

// SHA-256 of "abc".
constexpr std::string_view abc_sha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(NetDigest, FileMatchesItsDigestTrimmedInAnyCase) {
    TempDir dir;
    write_file(dir / "f", "abc");
    std::string upper(abc_sha256);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string other(abc_sha256);
    other[0] = 'c';
    const std::pair<std::string, bool> cases[] = {
        {std::string(abc_sha256), true},
        {upper + "\n", true},
        {"  " + std::string(abc_sha256) + "\r\n", true},
        {other, false},
        {std::string(abc_sha256) + "00", false},
        {"", false},
    };
    for (const auto& [expected, matches] : cases)
        EXPECT_EQ(file_sha256_matches(dir / "f", expected), matches) << expected;
    EXPECT_FALSE(file_sha256_matches(dir / "missing", abc_sha256));
    EXPECT_FALSE(file_sha256_matches(dir.path(), abc_sha256));  // a folder cannot be read
}

TEST(NetDigest, FileLargerThanOneReadIsDigestedWhole) {
    TempDir dir;
    // 256 KiB + 1 bytes: crosses the read size by one byte.
    write_file(dir / "f", std::string(262145, 'a'));
    // The digest computed independently by the openssl tool.
    FILE* pipe = ::popen(("openssl dgst -sha256 -r " + (dir / "f").native()).c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[200] = {};
    ASSERT_NE(std::fgets(line, sizeof line, pipe), nullptr);
    ::pclose(pipe);
    EXPECT_TRUE(file_sha256_matches(dir / "f", std::string(line, 64))) << line;
}

// With a digest that cannot match, the file must not even be opened: a FIFO
// shows it, since a reader would take the bytes waiting in it.
TEST(NetDigest, A63DigitDigestNeverMatchesAndTheFileIsNotRead) {
    TempDir dir;
    const fs::path fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int ends = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);  // both ends, no blocking
    ASSERT_GE(ends, 0);
    ASSERT_EQ(::write(ends, "abc", 3), 3);
    auto call = std::async(std::launch::async, [&] { return file_sha256_matches(fifo, abc_sha256.substr(0, 63)); });
    // A faulty version would open the FIFO and read the three bytes, then
    // block for more: once they are gone, close our end so it returns.
    bool bytes_taken = false;
    while (call.wait_for(20ms) != std::future_status::ready) {
        int waiting = 0;
        if (::ioctl(ends, FIONREAD, &waiting) == 0 && waiting == 0 && !bytes_taken) {
            bytes_taken = true;
            ::close(ends);
        }
    }
    EXPECT_FALSE(call.get());
    EXPECT_FALSE(bytes_taken) << "the file was read";
    if (!bytes_taken) {
        int waiting = 0;
        EXPECT_EQ(::ioctl(ends, FIONREAD, &waiting), 0);
        EXPECT_EQ(waiting, 3);
        ::close(ends);
    }
}

TEST(NetProxy, FirstAcceptedVariableWinsInItsOrder) {
    struct Case {
        const char* https_upper;
        const char* https_lower;
        const char* all_upper;
        const char* all_lower;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {nullptr, nullptr, nullptr, nullptr, std::nullopt},
        {"http://proxy.test:3128", "http://other.test:1", nullptr, nullptr, "http://proxy.test:3128"},
        // An unaccepted scheme is skipped, and the next variable is used.
        {"ftp://proxy.test:21", "http://user:pw@127.0.0.1:3128", nullptr, nullptr, "http://user:pw@127.0.0.1:3128"},
        {nullptr, nullptr, " socks5://proxy.test:1080\n", "http://x.test:1", "socks5://proxy.test:1080"},
        {nullptr, nullptr, nullptr, "SOCKS4A://proxy.test", "socks4a://proxy.test"},
        {"proxy.test:8080", nullptr, nullptr, nullptr, "http://proxy.test:8080"},  // scheme optional
        {"socks5h://proxy.test:1080", nullptr, nullptr, nullptr, "socks5h://proxy.test:1080"},
        {"   ", nullptr, nullptr, "http://last.test:1", "http://last.test:1"},
        {"http://", nullptr, nullptr, nullptr, std::nullopt},
        {"http://proxy.test:99999", nullptr, nullptr, nullptr, std::nullopt},
        {"http://proxy.test:3128/some/path", nullptr, nullptr, nullptr, std::nullopt},
        {"http://proxy.test:3128/?q", nullptr, nullptr, nullptr, std::nullopt},
        {"gopher://proxy.test:70", nullptr, nullptr, nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        EnvGuard env;
        env.set("http_proxy", "http://never.test:1");  // not one of the variables read
        env.set("HTTP_PROXY", "http://never.test:1");
        const std::pair<const char*, const char*> vars[] = {{"HTTPS_PROXY", c.https_upper},
                                                            {"https_proxy", c.https_lower},
                                                            {"ALL_PROXY", c.all_upper},
                                                            {"all_proxy", c.all_lower}};
        for (const auto& [name, value] : vars) {
            if (value)
                env.set(name, value);
            else
                env.unset(name);
        }
        EXPECT_EQ(proxy_from_environment(), c.expected)
            << (c.https_upper ? c.https_upper : "-") << " " << (c.all_lower ? c.all_lower : "-");
    }
}

TEST(NetRedact, UserAndPasswordNeverShow) {
    const std::pair<const char*, const char*> cases[] = {
        {"http://user:secret@127.0.0.1:3128", "http://***@127.0.0.1:3128"},
        {"https://token@host.test/path@x?q=a@b", "https://***@host.test/path@x?q=a@b"},
        {"socks5://a:b@c:d@proxy.test:1", "socks5://***@proxy.test:1"},
        {"user:pw@proxy.test:3128", "***@proxy.test:3128"},
        {"https://host.test/@scope/pkg", "https://host.test/@scope/pkg"},
        {"http://127.0.0.1:8080/sync.json", "http://127.0.0.1:8080/sync.json"},
    };
    for (const auto& [address, shown] : cases) EXPECT_EQ(redact_address(address), shown) << address;
}

// The kinds and texts that live tests below cannot produce on this machine
// (no name server, no unreachable network): the sentence rules' order.
TEST(HttpSentences, KindsAndTextsPickTheSentence) {
    using Kind = HttpFailure::Kind;
    struct Case {
        HttpFailure failure;
        std::string_view plain;
        bool offline;
        std::string detail;
    };
    const Case cases[] = {
        {{.kind = Kind::name_lookup, .text = "Could not resolve host: x.test"},
         sentence::no_internet,
         true,
         "ctx: Could not resolve host: x.test"},
        {{.kind = Kind::other, .text = "Send failure (Network is unreachable)"}, sentence::no_internet, true, ""},
        // A cause of both kinds: the unreachable network is tested first.
        {{.kind = Kind::other, .text = "could not use the proxy p: x (Network is unreachable)"},
         sentence::no_internet,
         true,
         ""},
        {{.kind = Kind::other, .text = "InvalidCertificate"}, sentence::network_blocking, false, ""},
        {{.kind = Kind::other, .text = "Certificate expired"}, sentence::could_not_reach, false, ""},  // case-sensitive
        {{.kind = Kind::other, .text = "Operation too slow"}, sentence::could_not_reach, false, ""},
        {{.kind = Kind::status, .status = 503}, sentence::not_available, false, "ctx: HTTP 503"},
    };
    for (const auto& c : cases) {
        const SetupError error = setup_error_from_http(c.failure, "ctx");
        EXPECT_EQ(error.plain, c.plain) << c.failure.text;
        EXPECT_EQ(error.offline, c.offline) << c.failure.text;
        if (!c.detail.empty()) {
            EXPECT_EQ(error.detail, c.detail);
        }
    }
}

TEST(NetDownload, PartialNameReplacesTheLastExtension) {
    const std::pair<const char*, const char*> cases[] = {
        {"/b/runtime/downloads/sync.tgz", "/b/runtime/downloads/sync.partial"},
        {"/b/node-v26.13.1-linux-x64.tar.xz", "/b/node-v26.13.1-linux-x64.tar.partial"},
        {"/b/update/velmora-sync-1.0.6.AppImage", "/b/update/velmora-sync-1.0.6.partial"},
        {"/b/noextension", "/b/noextension.partial"},
    };
    for (const auto& [destination, partial] : cases) EXPECT_EQ(partial_path(destination), fs::path(partial));
}

// ---------------------------------------------------------------- live

int closed_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
        throw std::runtime_error("no free port");
    ::close(fd);  // nothing listens there now
    return ntohs(addr.sin_port);
}

// tests/fixtures/release_server.py in a child process; it ends when its
// standard input closes, so it never outlives the test binary.
class ServerProcess {
public:
    ServerProcess(const fs::path& root, const fs::path& behaviours, bool tls) {
        Command command;
        command.program = "python3";
        command.args = {(tests_dir / "fixtures" / "release_server.py").native(),
                        "--root",
                        root.native(),
                        "--behaviours",
                        behaviours.native(),
                        "--until-stdin-closes"};
        command.stdin_mode = Stdio::pipe;
        command.stdout_mode = Stdio::pipe;
        if (tls) command.args.push_back("--tls");
        auto child = spawn(command);
        if (!child) throw std::runtime_error(child.error().message);
        child_.emplace(std::move(*child));
        stdin_ = child_->take_stdin();
        UniqueFd out = child_->take_stdout();
        std::string line;
        char c = 0;
        while (::read(out.get(), &c, 1) == 1 && c != '\n') line += c;
        port_ = std::atoi(line.c_str());
        if (port_ <= 0) throw std::runtime_error("the release server did not start");
    }
    ~ServerProcess() {
        stdin_.reset();
        child_->wait_until(std::chrono::steady_clock::now() + 10s);
    }
    int port() const { return port_; }

private:
    std::optional<Child> child_;
    UniqueFd stdin_;
    int port_ = 0;
};

// A listener on 127.0.0.2 that never accepts. A connection made to it
// waits in its queue, so a test can tell afterwards, without waiting for
// anything, whether a request was sent there.
class Elsewhere {
public:
    Elsewhere() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(0x7f000002);
        socklen_t length = sizeof addr;
        if (!fd_ || ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(fd_.get(), 16) != 0 || ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &length) != 0)
            return;
        port_ = ntohs(addr.sin_port);
    }
    // 0 where 127.0.0.2 cannot be bound.
    int port() const { return port_; }
    // Takes every connection that has arrived; true when there was one.
    bool reached() {
        bool any = false;
        while (UniqueFd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC))) any = true;
        return any;
    }

private:
    UniqueFd fd_;
    int port_ = 0;
};

std::string pattern_bytes(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 26);
    return bytes;
}

const std::string kilobyte = pattern_bytes(1000);

class HttpLive : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // A short read limit stands in for the 60 s one. A server on a
        // loaded machine can fall silent for a while, so it is scaled, once
        // for the suite: the trickle below is paced by the same factor and
        // still outlasts it.
        const double scale = waiting::time_scale();
        short_read_ = HttpLimits{.read = std::chrono::ceil<std::chrono::seconds>(std::chrono::duration<double>(scale))};
        root_ = std::make_unique<TempDir>();
        const fs::path root = root_->path() / "root";
        write_file(root / "sync.json", R"({"version":"1.2.3"})");
        write_file(root / "short.json", R"({"version":"1.2.3"})");
        for (const char* name : {"data.bin", "short.bin", "nolength.bin", "trickle.bin", "slow.bin"})
            write_file(root / name, kilobyte);
        write_file(root / "large.bin", pattern_bytes(1024 * 1024));
        elsewhere_ = std::make_unique<Elsewhere>();
        write_file(root_->path() / "behaviours.json", R"({
            "/redirect-user-part": {"redirect": ")" + disguised_address() +
                                                          R"("},
            "/padded.json": {"body": "{\"version\":\"1.2.3\"})" +
                                                          std::string(1024 * 1024, ' ') + R"("},
            "/missing.json": {"status": 404},
            "/array.json": {"body": "[1,2]"},
            "/big.json": {"size": 2097152},
            "/short.json": {"short_by": 1},
            "/short.bin": {"short_by": 1},
            "/nolength.bin": {"no_length": true},
            "/trickle.bin": {"trickle": [50, )" + std::to_string(0.1 * scale) +
                                                          R"(]},
            "/slow.bin": {"trickle": [100, 0.05]},
            "/hang.json": {"hang": true},
            "/redirect-ok": {"redirect": "/redirect-ok-2", "code": 301},
            "/redirect-ok-2": {"redirect": "/sync.json", "code": 307},
            "/redirect-refused": {"redirect": "http://user:secret@localhost:1/x"},
            "/loop": {"redirect": "/loop"}
        })");
        server_ = std::make_unique<ServerProcess>(root, root_->path() / "behaviours.json", false);
    }
    static void TearDownTestSuite() {
        server_.reset();
        elsewhere_.reset();
        root_.reset();
    }
    void SetUp() override {
        for (const char* name : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) env_.unset(name);
    }

    static std::string url(std::string_view path) {
        return "http://127.0.0.1:" + std::to_string(server_->port()) + std::string(path);
    }
    static tl::expected<Json, SetupError> fetch(std::vector<std::string> candidates, HttpLimits limits = {}) {
        return fetch_manifest("checking", candidates, limits);
    }
    // Starts like a loopback address with a port, but names 127.0.0.2 behind
    // a user name and password.
    static std::string disguised_address() {
        return "http://127.0.0.1:1@127.0.0.2:" + std::to_string(elsewhere_->port()) + "/sync.json";
    }

    EnvGuard env_;
    TempDir dir_;
    static std::unique_ptr<TempDir> root_;
    static std::unique_ptr<ServerProcess> server_;
    static std::unique_ptr<Elsewhere> elsewhere_;
    static inline HttpLimits short_read_{};
};

std::unique_ptr<TempDir> HttpLive::root_;
std::unique_ptr<ServerProcess> HttpLive::server_;
std::unique_ptr<Elsewhere> HttpLive::elsewhere_;

using HttpFetch = HttpLive;
using HttpDownload = HttpLive;

void expect_error(const SetupError& error, std::string_view plain, bool offline, std::string_view detail_start) {
    EXPECT_EQ(error.plain, plain) << error.detail;
    EXPECT_EQ(error.offline, offline) << error.detail;
    EXPECT_TRUE(error.detail.starts_with(detail_start)) << error.detail << "\n  expected start: " << detail_start;
}

TEST_F(HttpFetch, ReturnsTheObjectAndSendsTheAgentsHeaders) {
    auto manifest = fetch({url("/sync.json")});
    ASSERT_TRUE(manifest) << manifest.error().detail;
    EXPECT_EQ((*manifest)["version"], "1.2.3");

    auto echo = fetch({url("/_echo")});
    ASSERT_TRUE(echo) << echo.error().detail;
    const Json& headers = (*echo)["headers"];
    EXPECT_EQ(headers["user-agent"], "VelmoraSync-Linux/" + std::string(build::version));
    EXPECT_EQ(headers["accept"], "application/json");
    EXPECT_EQ(headers["cache-control"], "no-cache");
    EXPECT_EQ(headers["accept-encoding"], "identity");
    EXPECT_EQ((*echo)["proxied"], false);
}

TEST_F(HttpFetch, FailuresCarryTheirSentenceOfflineFlagAndDetail) {
    const std::string unreachable = "http://127.0.0.1:" + std::to_string(closed_port()) + "/sync.json";
    struct Case {
        std::string url;
        std::string_view plain;
        bool offline;
        std::string detail_start;
    };
    const Case cases[] = {
        {url("/missing.json"), sentence::not_available, false, "checking (" + url("/missing.json") + "): HTTP 404"},
        {unreachable, sentence::no_internet, true, "checking (" + unreachable + "): "},
        // A read failure of the body names the label alone.
        {url("/short.json"), sentence::could_not_reach, false, "checking: "},
        {url("/array.json"), sentence::not_available, false,
         "checking: " + url("/array.json") + " is not a JSON object"},
        // Read up to 1 MiB only, so the 2 MiB object is cut and not JSON.
        {url("/big.json"), sentence::not_available, false, "checking: " + url("/big.json") + " is not a JSON object"},
        {url("/redirect-refused"), sentence::not_available, false,
         "checking (" + url("/redirect-refused") + "): refusing http://***@localhost:1/x"},
        {url("/loop"), sentence::could_not_reach, false, "checking (" + url("/loop") + "): too many redirects"},
    };
    for (const auto& c : cases) {
        auto result = fetch({c.url});
        ASSERT_FALSE(result) << c.url;
        expect_error(result.error(), c.plain, c.offline, c.detail_start);
        EXPECT_EQ(result.error().detail.find("secret"), std::string::npos);
    }
    auto unreachable_result = fetch({unreachable});
    ASSERT_FALSE(unreachable_result);
    EXPECT_NE(unreachable_result.error().detail.find("Connection refused"), std::string::npos)
        << unreachable_result.error().detail;
}

TEST_F(HttpFetch, RedirectsAreFollowedWithinTheRules) {
    auto manifest = fetch({url("/redirect-ok")});
    ASSERT_TRUE(manifest) << manifest.error().detail;
    EXPECT_EQ((*manifest)["version"], "1.2.3");
}

// A body is no manifest when it is longer than the limit, even where its
// first MiB would parse (an object followed by a long run of blanks).
TEST_F(HttpFetch, ABodyLongerThanTheLimitIsNotAnObject) {
    auto padded = fetch({url("/padded.json")});
    ASSERT_FALSE(padded);
    expect_error(padded.error(), sentence::not_available, false,
                 "checking: " + url("/padded.json") + " is not a JSON object");
}

TEST_F(HttpFetch, CandidatesAreTriedInOrderAndTheLastErrorWins) {
    // Refused addresses are skipped without an error of their own.
    auto skipped = fetch({"http://localhost:1/sync.json", "ftp://127.0.0.1:1/x", url("/sync.json")});
    EXPECT_TRUE(skipped) << skipped.error().detail;

    auto none = fetch({"http://example.test/sync.json", "HTTPS://example.test/"});
    ASSERT_FALSE(none);
    expect_error(none.error(), sentence::not_available, false, "checking: no usable address");
    auto empty = fetch({});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().detail, "checking: no usable address");

    // The first times out, the second answers 404: the second's error is
    // returned.
    auto last = fetch({url("/hang.json"), url("/missing.json")}, short_read_);
    ASSERT_FALSE(last);
    EXPECT_EQ(last.error().detail, "checking (" + url("/missing.json") + "): HTTP 404");

    // A body that is not an object ends the search, even with a good candidate left.
    auto stopped = fetch({url("/array.json"), url("/sync.json")});
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().detail, "checking: " + url("/array.json") + " is not a JSON object");
}

TEST_F(HttpFetch, AStalledServerFailsAtTheReadLimit) {
    auto result = fetch({url("/hang.json")}, short_read_);
    ASSERT_FALSE(result);
    expect_error(result.error(), sentence::could_not_reach, false, "checking (" + url("/hang.json") + "): ");
}

TEST_F(HttpFetch, AnUntrustedCertificateIsTheNetworkBlocking) {
    TempDir root;
    write_file(root / "sync.json", "{}");
    write_file(root / "behaviours.json", "{}");
    ServerProcess tls(root.path(), root / "behaviours.json", true);
    const std::string address = "https://127.0.0.1:" + std::to_string(tls.port()) + "/sync.json";
    auto result = fetch({address});
    ASSERT_FALSE(result);
    expect_error(result.error(), sentence::network_blocking, false, "checking (" + address + "): ");
    EXPECT_NE(result.error().detail.find("certificate"), std::string::npos) << result.error().detail;
}

TEST_F(HttpFetch, TheProxyComesFromTheFirstAcceptedVariable) {
    // The target port is closed: only a proxy can answer, and the release
    // server acts as one (it sees the absolute address in the request line).
    env_.set("HTTPS_PROXY", "ftp://127.0.0.1:1");
    env_.set("https_proxy", "http://127.0.0.1:" + std::to_string(server_->port()));
    const std::string target = "http://127.0.0.1:" + std::to_string(closed_port()) + "/_echo";
    auto echo = fetch({target});
    ASSERT_TRUE(echo) << echo.error().detail;
    EXPECT_EQ((*echo)["proxied"], true);
    EXPECT_EQ((*echo)["path"], target);
}

TEST_F(HttpFetch, AProxyThatFailsIsTheNetworkBlockingAndItsPasswordStaysHidden) {
    env_.set("HTTPS_PROXY", "http://user:secret@127.0.0.1:" + std::to_string(closed_port()));
    auto result = fetch({url("/sync.json")});
    ASSERT_FALSE(result);
    expect_error(result.error(), sentence::network_blocking, false, "checking (" + url("/sync.json") + "): ");
    EXPECT_NE(result.error().detail.find("proxy http://***@127.0.0.1:"), std::string::npos) << result.error().detail;
    EXPECT_EQ(result.error().detail.find("secret"), std::string::npos) << result.error().detail;
}

TEST_F(HttpFetch, ARejectedProxyValueMeansADirectConnection) {
    env_.set("HTTPS_PROXY", "gopher://127.0.0.1:1");
    env_.set("ALL_PROXY", "http://127.0.0.1:99999");
    // Variables outside the rule are never read, by us or by libcurl.
    const std::string dead_proxy = "http://127.0.0.1:" + std::to_string(closed_port());
    env_.set("http_proxy", dead_proxy);
    env_.set("HTTP_PROXY", dead_proxy);
    auto echo = fetch({url("/_echo")});
    ASSERT_TRUE(echo) << echo.error().detail;
    EXPECT_EQ((*echo)["proxied"], false);
}

struct DownloadRun {
    tl::expected<void, SetupError> result;
    std::vector<int> percents;
};

DownloadRun download(const std::string& address, const fs::path& destination, HttpLimits limits = {},
                     std::function<bool()> cancelled = {}) {
    DownloadRun run;
    run.result = download_file(DownloadRequest{
        .url = address,
        .destination = destination,
        .label = "downloading Node.js",
        .cancelled = std::move(cancelled),
        .on_percent = [&run](std::uint8_t p) { run.percents.push_back(p); },
        .limits = limits,
    });
    return run;
}

TEST_F(HttpDownload, WritesTheFileAndReportsPercentOnChange) {
    const fs::path destination = dir_ / "downloads" / "node.tar.xz";  // the folder is made
    auto run = download(url("/trickle.bin"), destination, short_read_);
    ASSERT_TRUE(run.result) << run.result.error().detail;
    EXPECT_EQ(read_file(destination), kilobyte);
    EXPECT_FALSE(fs::exists(partial_path(destination)));
    // Trickled over about twice the read limit: the limit is per read.
    ASSERT_FALSE(run.percents.empty());
    EXPECT_EQ(run.percents.back(), 100);
    for (size_t i = 1; i < run.percents.size(); ++i) EXPECT_GT(run.percents[i], run.percents[i - 1]);
}

TEST_F(HttpDownload, WithoutALengthWhateverArrivesIsTheFile) {
    const fs::path destination = dir_ / "sync.tgz";
    auto run = download(url("/nolength.bin"), destination);
    ASSERT_TRUE(run.result) << run.result.error().detail;
    EXPECT_EQ(read_file(destination), kilobyte);
    EXPECT_TRUE(run.percents.empty());
}

TEST_F(HttpDownload, AShortBodyIsDamagedAndLeavesNothing) {
    const fs::path destination = dir_ / "sync.tgz";
    auto run = download(url("/short.bin"), destination);
    ASSERT_FALSE(run.result);
    expect_error(run.result.error(), sentence::damaged, false, "downloading Node.js: got 999 of 1000 bytes");
    EXPECT_EQ(run.result.error().detail, "downloading Node.js: got 999 of 1000 bytes");
    EXPECT_FALSE(fs::exists(destination));
    EXPECT_FALSE(fs::exists(partial_path(destination)));
}

// A disk that fills up during the download: the part written so far, which
// nothing will use, is removed and its space given back; the file it was to
// replace stays.
TEST_F(HttpDownload, AWriteThatFailsRemovesThePartialFile) {
    SmallTmpfs disk(256 * 1024);
    SKIP_WITHOUT_TMPFS(disk);
    const fs::path destination = disk / "sync.tgz";
    write_file(destination, "the old one");
    auto run = download(url("/large.bin"), destination);
    ASSERT_FALSE(run.result);
    expect_error(run.result.error(), sentence::disk_full, false,
                 "downloading Node.js: write " + partial_path(destination).native() + ": No space left on device");
    EXPECT_FALSE(fs::exists(partial_path(destination)));
    EXPECT_EQ(read_file(destination), "the old one");
}

TEST_F(HttpDownload, FailuresBeforeTheBodyTouchNothingOnDisk) {
    const fs::path destination = dir_ / "app" / "velmora-sync-1.0.6.AppImage";
    write_file(destination, "the old one");
    const std::string unreachable = "http://127.0.0.1:" + std::to_string(closed_port()) + "/x";
    struct Case {
        std::string url;
        std::string_view plain;
        bool offline;
        std::string detail_start;
    };
    const Case cases[] = {
        {"http://user:secret@example.test/x", sentence::not_available, false,
         "downloading Node.js: refusing http://***@example.test/x"},
        {url("/missing.json"), sentence::not_available, false, "downloading Node.js: HTTP 404"},
        {unreachable, sentence::no_internet, true, "downloading Node.js: "},
        {url("/redirect-refused"), sentence::not_available, false,
         "downloading Node.js: refusing http://***@localhost:1/x"},
        {url("/hang.json"), sentence::could_not_reach, false, "downloading Node.js: "},
    };
    for (const auto& c : cases) {
        auto run = download(c.url, destination, short_read_);
        ASSERT_FALSE(run.result) << c.url;
        expect_error(run.result.error(), c.plain, c.offline, c.detail_start);
        EXPECT_EQ(read_file(destination), "the old one");
        EXPECT_FALSE(fs::exists(partial_path(destination))) << c.url;
    }
}

// Neither the first address nor a redirect may take a request to the host
// behind a user part; whoever calls the client, it refuses such an address.
TEST_F(HttpFetch, AnAddressWithAUserPartReachesNoOtherHost) {
    if (elsewhere_->port() == 0) GTEST_SKIP() << "127.0.0.2 cannot be bound here";
    const std::string disguised = disguised_address();
    const std::string shown = "http://***@127.0.0.2:" + std::to_string(elsewhere_->port()) + "/sync.json";
    // Only what a request sent there would wait for.
    const HttpLimits limits = short_read_;

    auto direct = fetch({disguised}, limits);
    ASSERT_FALSE(direct);
    expect_error(direct.error(), sentence::not_available, false, "checking: no usable address");

    auto redirected = fetch({url("/redirect-user-part")}, limits);
    ASSERT_FALSE(redirected);
    EXPECT_EQ(redirected.error().detail, "checking (" + url("/redirect-user-part") + "): refusing " + shown);

    for (const std::string& address : {disguised, url("/redirect-user-part")}) {
        const fs::path destination = dir_ / "node.tar.xz";
        auto run = download(address, destination, limits);
        ASSERT_FALSE(run.result) << address;
        expect_error(run.result.error(), sentence::not_available, false, "downloading Node.js: refusing " + shown);
        EXPECT_FALSE(fs::exists(destination));
        EXPECT_FALSE(fs::exists(partial_path(destination)));
    }

    class Discard final : public BodySink {
    public:
        bool start(const HttpResponse&) override { return true; }
        bool write(std::span<const char>) override { return true; }
    } sink;
    auto client = http_agent(limits);
    auto got = client.get(disguised, {}, sink);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, HttpFailure::Kind::refused);
    EXPECT_EQ(got.error().text, shown);

    EXPECT_FALSE(elsewhere_->reached());
}

TEST_F(HttpDownload, CancelStopsBeforeTheNextReadAndRemovesThePartialFile) {
    const fs::path destination = dir_ / "sync.tgz";
    write_file(destination, "the old one");
    std::atomic<bool> quitting{false};
    DownloadRun run;
    run.result = download_file(DownloadRequest{
        .url = url("/slow.bin"),
        .destination = destination,
        .label = "downloading Velmora Sync",
        .cancelled = [&] { return quitting.load(); },
        // The first chunk is on disk when the quit comes.
        .on_percent = [&](std::uint8_t) { quitting = fs::exists(partial_path(destination)); },
        .limits = {},
    });
    ASSERT_FALSE(run.result);
    EXPECT_TRUE(quitting.load());
    expect_error(run.result.error(), sentence::setup_generic, false, "downloading Velmora Sync: cancelled");
    EXPECT_EQ(run.result.error().detail, "downloading Velmora Sync: cancelled");
    EXPECT_FALSE(fs::exists(partial_path(destination)));
    EXPECT_EQ(read_file(destination), "the old one");
}

TEST_F(HttpDownload, AppUpdateIsCancelledByTheQuitFlagBeforeAnyRequest) {
    const fs::path destination = dir_ / "velmora-sync-1.0.6.AppImage";
    std::atomic<bool> quitting{true};
    auto result = download_app_update(url("/data.bin"), destination, quitting);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().detail, "downloading the new version of the app: cancelled");
    EXPECT_FALSE(fs::exists(destination));

    quitting = false;
    result = download_app_update(url("/data.bin"), destination, quitting);
    ASSERT_TRUE(result) << result.error().detail;
    EXPECT_EQ(read_file(destination), kilobyte);
}

// ---------------------------------------------------------------- signatures

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

std::unique_ptr<EVP_PKEY, PkeyFree> dev_key(int number) {
    const fs::path path = tests_dir / "fixtures" / "keys" / ("dev-release-" + std::to_string(number) + ".pem");
    FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) throw std::runtime_error("cannot open " + path.native());
    EVP_PKEY* key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    if (key == nullptr) throw std::runtime_error("cannot read " + path.native());
    return std::unique_ptr<EVP_PKEY, PkeyFree>(key);
}

std::string base64(const std::vector<unsigned char>& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// ECDSA P-256 over SHA-256 of `text`, as r||s.
std::vector<unsigned char> sign_raw(std::string_view text, int key_number = 1) {
    auto key = dev_key(key_number);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    size_t length = 0;
    if (EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(text.data()), text.size()) !=
            1)
        throw std::runtime_error("sign");
    std::vector<unsigned char> der(length);
    if (EVP_DigestSign(ctx.get(), der.data(), &length, reinterpret_cast<const unsigned char*>(text.data()),
                       text.size()) != 1)
        throw std::runtime_error("sign");
    const unsigned char* p = der.data();
    std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(length)),
                                                              ECDSA_SIG_free);
    std::vector<unsigned char> raw(64);
    BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), raw.data(), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), raw.data() + 32, 32);
    return raw;
}

std::string text_for(std::string_view kind, std::string_view version, std::string_view build, std::string_view url,
                     std::string_view sha256, std::string_view minimum) {
    return std::string(build::signing_tag) + "\nkind=" + std::string(kind) + "\nversion=" + std::string(version) +
           "\nbuild=" + std::string(build) + "\nurl=" + std::string(url) + "\nsha256=" + std::string(sha256) +
           "\nminimumSystemVersion=" + std::string(minimum);
}

const Json base_manifest = {
    {"version", "1.2.3"},
    {"build", "202611200424"},
    {"url", "https://example.test/sync.tgz"},
    {"sha256", std::string(64, 'a')},
    {"minimumSystemVersion", "6.1"},
};

// The manifest signed as `kind` over the text built here independently.
Json signed_manifest(Json manifest, std::string_view kind, int key_number = 1) {
    auto field = [&](const char* key) {
        return manifest.contains(key) && manifest[key].is_string() ? manifest[key].get<std::string>() : std::string();
    };
    const std::string text =
        text_for(kind, field("version"), field("build"), field("url"), field("sha256"), field("minimumSystemVersion"));
    manifest["keyId"] = std::string(build::release_keys[key_number - 1].id);
    manifest["signature"] = base64(sign_raw(text, key_number));
    return manifest;
}

TEST(VerifyText, SevenLinesWithAbsentAndNullEmptyAndNoFinalLineEnd) {
    EXPECT_EQ(signed_manifest_text("sync", base_manifest),
              text_for("sync", "1.2.3", "202611200424", "https://example.test/sync.tgz", std::string(64, 'a'), "6.1"));
    Json sparse = {{"version", "2"}, {"sha256", nullptr}, {"notes", 5}};
    EXPECT_EQ(signed_manifest_text("linux", sparse), std::string(build::signing_tag) +
                                                         "\nkind=linux\nversion=2\nbuild=\nurl=\nsha256=\n"
                                                         "minimumSystemVersion=");
    // Values are used as they are, white space included.
    Json spaced = {{"version", " 1 "}};
    EXPECT_NE(signed_manifest_text("x", spaced)->find("\nversion= 1 \n"), std::string::npos);

    const std::pair<Json, const char*> unsignable[] = {
        {{{"build", 202611200424}}, "a number"},
        {{{"url", "https://example.test/x\n"}}, "a line feed"},
        {{{"sha256", "ab\rcd"}}, "a carriage return"},
        {{{"version", true}}, "a boolean"},
        {{{"minimumSystemVersion", Json::array()}}, "an array"},
        {{{"version", Json::object()}}, "an object"},
    };
    for (const auto& [manifest, what] : unsignable) EXPECT_FALSE(signed_manifest_text("sync", manifest)) << what;
}

TEST(VerifySignature, SignedManifestsVerifyWithEitherReleaseKey) {
    EXPECT_TRUE(verify_release_signature("sync", signed_manifest(base_manifest, "sync", 1)));
    EXPECT_TRUE(verify_release_signature("linux", signed_manifest(base_manifest, "linux", 2)));
    // The kind is the caller's word, whatever it is.
    EXPECT_TRUE(verify_release_signature("plan9", signed_manifest(base_manifest, "plan9")));
}

TEST(VerifySignature, EdgeCases) {
    const Json good = signed_manifest(base_manifest, "sync");
    auto with = [&](auto change) {
        Json m = good;
        change(m);
        return m;
    };
    Json without_minimum = base_manifest;
    without_minimum.erase("minimumSystemVersion");
    Json build_number = base_manifest;
    build_number["build"] = 202611200424;
    Json url_line_break = base_manifest;
    url_line_break["url"] = "https://example.test/sync.tgz\n";
    std::string signature = good["signature"];
    ASSERT_EQ(signature.size(), 88u);
    // Same bytes, but a bit set past the last byte: not the one canonical text.
    const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string loose_padding = signature;
    loose_padding[85] = alphabet[alphabet.find(signature[85]) | 1];

    const std::pair<Json, bool> cases[] = {
        {good, true},
        // Signed over the text with its empty last value.
        {signed_manifest(without_minimum, "sync"), true},
        // Unsigned keys are not covered: a note may be added.
        {with([](Json& m) { m["releaseNotes"] = "Faster."; }), true},
        // The manifest signed with kind "linux" is not a "sync" manifest.
        {signed_manifest(base_manifest, "linux"), false},
        // Signed over "build=202611200424", but the value is a number.
        {signed_manifest(build_number, "sync"), false},
        // Signed over the text with the line break in it; still unsigned.
        {signed_manifest(url_line_break, "sync"), false},
        {with([](Json& m) { m["version"] = "1.2.4"; }), false},
        {with([](Json& m) { m["minimumSystemVersion"] = nullptr; }), false},
        {with([](Json& m) {
             std::string id = m["keyId"];
             for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             m["keyId"] = id;
         }),
         false},
        {with([](Json& m) { m["keyId"] = "0000000000000000"; }), false},
        {with([](Json& m) { m["keyId"] = std::string(build::release_keys[1].id); }), false},  // the other key
        {with([](Json& m) { m.erase("keyId"); }), false},
        {with([](Json& m) { m.erase("signature"); }), false},
        {with([](Json& m) { m["signature"] = nullptr; }), false},
        {with([](Json& m) { m["keyId"] = 1; }), false},
        {with([&](Json& m) { m["signature"] = signature.substr(0, 86); }), false},  // padding missing
        {with([&](Json& m) { m["signature"] = signature + "\n"; }), false},         // trailing line end
        {with([&](Json& m) { m["signature"] = " " + signature; }), false},          // white space
        {with([&](Json& m) { m["signature"] = signature.substr(0, 40) + "-" + signature.substr(41); }), false},
        {with([&](Json& m) { m["signature"] = loose_padding; }), false},
        {with([&](Json& m) {  // 63 bytes
             auto raw = sign_raw("x");
             raw.pop_back();
             m["signature"] = base64(raw);
         }),
         false},
        {with([&](Json& m) {  // 65 bytes
             auto raw = sign_raw("x");
             raw.push_back(0);
             m["signature"] = base64(raw);
         }),
         false},
        {with([](Json& m) { m["signature"] = base64(std::vector<unsigned char>(64, 0)); }), false},  // r = s = 0
        {Json::array({good}), false},
    };
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(verify_release_signature("sync", cases[i].first), cases[i].second) << "case " << i;
}

TEST(VerifySignature, KeysThatAreNotP256PointsVerifyNothing) {
    const Json good = signed_manifest(base_manifest, "sync");
    const std::string id(build::release_keys[0].id);
    const std::string key(build::release_keys[0].public_key_base64);
    // The same table entry, copied, verifies: the table is what is tested.
    const build::ReleaseKey same[] = {{id, key}};
    EXPECT_TRUE(verify_release_signature("sync", good, same));

    std::string off_curve = key;  // Y changed: X||Y' is no longer on the curve
    off_curve[80] = off_curve[80] == 'A' ? 'B' : 'A';
    const std::string short_key = base64(std::vector<unsigned char>(63, 1));
    const std::string long_key = base64(std::vector<unsigned char>(65, 1));
    const std::string zero_key = base64(std::vector<unsigned char>(64, 0));
    for (const std::string& bad : {off_curve, short_key, long_key, zero_key, key.substr(0, 86), std::string()}) {
        const build::ReleaseKey table[] = {{id, bad}};
        EXPECT_FALSE(verify_release_signature("sync", good, table)) << bad;
    }
}

}  // namespace
}  // namespace velmora::net_test
