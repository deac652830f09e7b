// The program's only way onto the network: which addresses may be fetched,
// the configured HTTP client, the fetch of a JSON release manifest, and the
// translation of the client's failures into SetupError values with the
// sentences the user sees. GET only; nothing here logs, publishes or retries.
// Every failure is a value: no exception leaves these functions and none
// unwinds through a libcurl callback.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "status/json.h"
#include "status/records.h"

namespace velmora {

// The most a release manifest may hold, over HTTP or in a file; a longer one
// is not read further and counts as not a JSON object.
inline constexpr size_t max_manifest_bytes = 1024 * 1024;

struct HttpLimits {
    std::chrono::milliseconds connect{std::chrono::seconds(20)};  // name lookup, TCP and TLS set-up
    std::chrono::seconds read{60};                                // longest wait for the next bytes once connected
    int max_redirects = 5;
};

struct HttpResponse {
    long status = 0;                                // of the final response, below 400
    std::optional<std::uint64_t> content_length{};  // digits with an optional "+", else none
};

struct HttpFailure {
    enum class Kind : std::uint8_t {
        status,       // the server answered 400 or above; `status` holds the code
        name_lookup,  // the server's name could not be resolved
        connect,      // no connection to the server (refused, unreachable, the connect limit)
        refused,      // the address, or a redirect's, is one url_allowed refuses; `text` is it, redacted
        short_body,   // the connection closed before the announced length had arrived
        cancelled,    // BodySink::cancelled said so
        stopped,      // BodySink::start or BodySink::write returned false
        other,        // any other transport failure
    };
    Kind kind = Kind::other;
    long status = 0;
    std::string text{};    // the client's description with its cause; never holds a password
    bool in_body = false;  // it came while the body of the final response was being read
};

// Takes one response body, on the thread that called HttpClient::get. Its
// methods must not throw; an exception is caught at the libcurl boundary
// and stops the transfer as `other`.
class BodySink {
public:
    virtual ~BodySink() = default;
    // The final response's headers are in. false stops the transfer.
    [[nodiscard]] virtual bool start(const HttpResponse& response) = 0;
    // The next bytes of the body, at most 64 KiB. false stops the transfer.
    [[nodiscard]] virtual bool write(std::span<const char> bytes) = 0;
    // Asked before the request, after every chunk and about once a second
    // while nothing arrives; true stops the transfer as `cancelled`.
    virtual bool cancelled() { return false; }
};

// One configured HTTP client (a libcurl easy handle). Move-only; use it from
// one thread at a time.
class HttpClient {
public:
    HttpClient(HttpClient&&) noexcept;
    HttpClient& operator=(HttpClient&&) noexcept;
    ~HttpClient();

    // GETs `url` (refused as `refused` unless url_allowed passes it) with the
    // extra request header lines `headers` ("Name: value"), following up to
    // max_redirects redirects, each of which must pass url_allowed, and
    // streams the final response's body into `sink`. Blocks the calling
    // thread: at most the connect limit to connect, the read limit per wait.
    [[nodiscard]] Result<HttpResponse, HttpFailure> get(const std::string& url, std::span<const std::string> headers,
                                                        BodySink& sink);

    // The proxy this client goes through, as configured (may hold a password).
    const std::optional<std::string>& proxy() const;

private:
    struct State;
    explicit HttpClient(std::unique_ptr<State> state);
    friend HttpClient http_agent(const HttpLimits& limits);
    std::unique_ptr<State> state_;
};

// A new client: user agent "VelmoraSync-Linux/{version}", the limits, the
// proxy chosen now by proxy_from_environment, no content encoding asked for,
// the system's certificate store. Loads and initialises libcurl on first use
// (once per process, thread-safe). Never fails: a client that could not be
// set up fails its first get as `other`, with "libcurl could not be loaded:
// ..." when the library is missing, or "could not set up the HTTP client:
// libcurl refused {option}: ..." when it did not take one of the options the
// rules here rest on (an older libcurl). Any thread.
HttpClient http_agent(const HttpLimits& limits = {});

// The proxy from the first of HTTPS_PROXY, https_proxy, ALL_PROXY, all_proxy
// whose trimmed value is an http, https or SOCKS 4, 4a or 5 proxy address
// (scheme optional, then optional user and password, a host and an optional
// port); none for direct connections. Parses with libcurl's URL parser, so
// it loads libcurl (and finds none when that fails). Reads the environment;
// any thread.
std::optional<std::string> proxy_from_environment();

// True only for addresses that start with "https://" or "http://127.0.0.1:"
// (exact and case-sensitive) and that, read the way libcurl reads a request's
// address, have the scheme https, or the scheme http with the host 127.0.0.1
// and a port, and no user name, password or login options. No side effect
// but loading libcurl once (see curl_api.h); a text that fails the first
// test never loads it. Where libcurl cannot be loaded the first test decides
// alone, since no request can be made then. Any thread.
bool url_allowed(std::string_view url);

// `address` with any user name and password in it replaced by "***", for
// every text that can reach the log or the user. Pure.
std::string redact_address(std::string_view address);

// The SetupError for a failure before the body (status, transport, refused
// redirect): "{context}: HTTP {status}" with the not-available sentence, or
// "{context}: {text}" with no-internet (offline), network-blocking or
// could-not-reach by the failure's kind and text. Pure.
SetupError setup_error_from_http(HttpFailure failure, std::string_view context);

// Fetches the first candidate that url_allowed accepts and that answers with
// a JSON object of at most max_manifest_bytes, trying them in order; a body
// that is not a JSON object (a longer one included) ends the search. Blocks
// the calling thread (the engine thread, or a command-line process) for up
// to the limits per candidate. The failure is the last candidate's
// SetupError, or "{label}: no usable address".
[[nodiscard]] SetupResult<Json> fetch_manifest(std::string_view label, std::span<const std::string> candidates,
                                               const HttpLimits& limits = {});

}  // namespace velmora
