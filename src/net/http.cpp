#include "net/http.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "build_config.h"
#include "home/paths.h"
#include "net/curl_api.h"
#include "status/setup_errors.h"
#include "util/ascii.h"

namespace velmora {

namespace {

constexpr long body_chunk = 64 * 1024;

// libcurl's process-wide set-up must run once before the first handle, and
// only in processes that really make a request: the command-line roles that
// never touch the network must not pay for TLS initialisation at start (nor
// for loading libcurl, which curl_api.h opens on this first use). These two
// are the module's only process-wide state.
std::once_flag curl_init_once;
CURLcode curl_init_result = CURLE_OK;

CURLcode ensure_curl_initialised() {
    std::call_once(curl_init_once, [] { curl_init_result = libcurl::api().curl_global_init(CURL_GLOBAL_DEFAULT); });
    return curl_init_result;
}

struct EasyCleanup {
    void operator()(CURL* curl) const { libcurl::api().curl_easy_cleanup(curl); }
};
struct SlistFree {
    void operator()(curl_slist* list) const { libcurl::api().curl_slist_free_all(list); }
};
struct UrlCleanup {
    void operator()(CURLU* url) const { libcurl::api().curl_url_cleanup(url); }
};
struct CurlFree {
    void operator()(char* text) const { libcurl::api().curl_free(text); }
};

// One part of a parsed address as libcurl holds it (not decoded); none when
// the address has no such part.
std::optional<std::string> url_part(CURLU* url, CURLUPart which) {
    char* raw = nullptr;
    if (libcurl::api().curl_url_get(url, which, &raw, 0) != CURLUE_OK || raw == nullptr) return std::nullopt;
    std::unique_ptr<char, CurlFree> owned(raw);
    return std::string(raw);
}

bool starts_with_ci(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (ascii_lower(text[i]) != ascii_lower(prefix[i])) return false;
    return true;
}

std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

// Digits only, with an optional leading "+"; anything else announces no length.
std::optional<std::uint64_t> parse_content_length(std::string_view value) {
    if (!value.empty() && value.front() == '+') value.remove_prefix(1);
    if (value.empty()) return std::nullopt;
    std::uint64_t result = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        if (result > (UINT64_MAX - digit) / 10) return std::nullopt;
        result = result * 10 + digit;
    }
    return result;
}

bool is_followed_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What one request (one hop) saw, filled by the libcurl callbacks. It lives
// on the stack of HttpClient::get for the duration of curl_easy_perform.
struct Hop {
    enum class Stop : std::uint8_t { none, error_status, redirect, sink, cancelled, thrown };

    CURL* curl = nullptr;
    BodySink* sink = nullptr;
    long status = 0;
    std::optional<std::uint64_t> content_length{};
    std::optional<std::string> location{};
    bool body_started = false;  // the final response's headers are in and the sink has them
    Stop stop = Stop::none;
};

// Header lines arrive one at a time; the blank line ends a response's
// headers, at which point the hop decides: error status, redirect, or body.
size_t on_header(char* data, size_t size, size_t count, void* user) noexcept {
    auto& hop = *static_cast<Hop*>(user);
    const size_t total = size * count;
    try {
        const std::string_view line(data, total);
        if (line.starts_with("HTTP/")) {  // a new response (after a 1xx)
            hop.content_length.reset();
            hop.location.reset();
            return total;
        }
        if (line == "\r\n" || line == "\n") {
            long status = 0;
            libcurl::easy_getinfo(hop.curl, CURLINFO_RESPONSE_CODE, &status);
            if (status >= 100 && status < 200) return total;
            hop.status = status;
            if (status >= 400) {
                hop.stop = Hop::Stop::error_status;
                return 0;
            }
            if (is_followed_redirect(status) && hop.location) {
                hop.stop = Hop::Stop::redirect;
                return 0;
            }
            hop.body_started = true;
            if (!hop.sink->start(HttpResponse{.status = status, .content_length = hop.content_length})) {
                hop.stop = Hop::Stop::sink;
                return 0;
            }
            return total;
        }
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) return total;
        const std::string_view name = line.substr(0, colon);
        const std::string_view value = trim_blanks(line.substr(colon + 1));
        if (name.size() == 14 && starts_with_ci(name, "content-length"))
            hop.content_length = parse_content_length(value);
        if (name.size() == 8 && starts_with_ci(name, "location")) hop.location = std::string(value);
        return total;
    } catch (...) {
        hop.stop = Hop::Stop::thrown;
        return 0;
    }
}

size_t on_body(char* data, size_t size, size_t count, void* user) noexcept {
    auto& hop = *static_cast<Hop*>(user);
    const size_t total = size * count;
    try {
        if (!hop.body_started) return total;  // never reached: non-final responses stop at their headers
        if (hop.sink->cancelled()) {
            hop.stop = Hop::Stop::cancelled;
            return 0;
        }
        if (!hop.sink->write(std::span<const char>(data, total))) {
            hop.stop = Hop::Stop::sink;
            return 0;
        }
        return total;
    } catch (...) {
        hop.stop = Hop::Stop::thrown;
        return 0;
    }
}

// Called often while bytes flow and about once a second while none do, so a
// cancel is seen even when the server has gone quiet.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
    auto& hop = *static_cast<Hop*>(user);
    try {
        if (!hop.sink->cancelled()) return 0;
        hop.stop = Hop::Stop::cancelled;
    } catch (...) {
        hop.stop = Hop::Stop::thrown;
    }
    return 1;
}

// The client's text for a failure, with the system's cause when libcurl
// kept one (so "Network is unreachable" shows when that is the cause).
std::string describe(CURL* curl, CURLcode code, const char* errors) {
    std::string text = errors[0] != '\0' ? std::string(errors) : std::string(libcurl::api().curl_easy_strerror(code));
    long os_errno = 0;
    libcurl::easy_getinfo(curl, CURLINFO_OS_ERRNO, &os_errno);
    if (os_errno != 0) {
        const std::string cause = std::strerror(static_cast<int>(os_errno));
        if (text.find(cause) == std::string::npos) text += " (" + cause + ")";
    }
    return text;
}

HttpFailure transport_failure(CURL* curl, CURLcode code, const char* errors, const std::optional<std::string>& proxy,
                              bool in_body) {
    HttpFailure failure{.kind = HttpFailure::Kind::other, .text = describe(curl, code, errors), .in_body = in_body};
    if (in_body) {
        if (code == CURLE_PARTIAL_FILE) failure.kind = HttpFailure::Kind::short_body;
        return failure;
    }
    curl_off_t connect_time = 0;
    libcurl::easy_getinfo(curl, CURLINFO_CONNECT_TIME_T, &connect_time);
    const bool connect_timeout = code == CURLE_OPERATION_TIMEDOUT && connect_time == 0;
    if (proxy) {
        // Through a proxy a failed connection or lookup is the proxy's, and
        // the text must say so: that is what tells the user that the
        // network, not the server, is in the way.
        long connect_code = 0;
        libcurl::easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &connect_code);
        if (code == CURLE_COULDNT_RESOLVE_PROXY || code == CURLE_COULDNT_CONNECT || code == CURLE_PROXY ||
            connect_timeout || connect_code >= 300)
            failure.text = "could not use the proxy " + redact_address(*proxy) + ": " + failure.text;
        else if (code == CURLE_COULDNT_RESOLVE_HOST)
            failure.kind = HttpFailure::Kind::name_lookup;
        return failure;
    }
    if (code == CURLE_COULDNT_RESOLVE_HOST) failure.kind = HttpFailure::Kind::name_lookup;
    if (code == CURLE_COULDNT_CONNECT || connect_timeout) failure.kind = HttpFailure::Kind::connect;
    return failure;
}

// The absolute address a Location value names, relative to `base`.
std::optional<std::string> resolve_location(const std::string& base, const std::string& location) {
    const libcurl::Api& c = libcurl::api();
    std::unique_ptr<CURLU, UrlCleanup> url(c.curl_url());
    if (!url || c.curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
        c.curl_url_set(url.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    return url_part(url.get(), CURLUPART_URL);
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::optional<std::string> accepted_proxy(std::string_view value) {
    static constexpr std::string_view schemes[] = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};
    std::string address;
    const auto separator = value.find("://");
    if (separator == std::string_view::npos) {
        address = "http://" + std::string(value);
    } else {
        std::string scheme(value.substr(0, separator));
        for (char& c : scheme) c = ascii_lower(c);
        bool known = false;
        for (auto s : schemes) known = known || scheme == s;
        if (!known) return std::nullopt;
        address = scheme + std::string(value.substr(separator));
    }
    // Without libcurl no address can be read, and none is used.
    if (!libcurl::load()) return std::nullopt;
    std::unique_ptr<CURLU, UrlCleanup> url(libcurl::api().curl_url());
    if (!url ||
        libcurl::api().curl_url_set(url.get(), CURLUPART_URL, address.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    auto part = [&](CURLUPart which) { return url_part(url.get(), which); };
    const auto host = part(CURLUPART_HOST);
    if (!host || host->empty()) return std::nullopt;
    const auto path = part(CURLUPART_PATH);
    if (path && !path->empty() && *path != "/") return std::nullopt;
    if (part(CURLUPART_QUERY) || part(CURLUPART_FRAGMENT)) return std::nullopt;
    return address;
}

// Sets a handle's options in turn and keeps the first one libcurl refuses.
// An older libcurl answers CURLE_UNKNOWN_OPTION to an option it does not
// know and would make the request all the same, without it; the rules of
// get() rest on most of these (the protocols, redirects, proxy and
// certificate checks, the callbacks and what they are handed). So a handle
// or request that did not take every one of its options is not used.
class Options {
public:
    explicit Options(CURL* curl) : curl_(curl) {}

    template <class T>
    void set(CURLoption option, std::string_view name, T value) {
        if (!refused_.empty()) return;
        if (const CURLcode code = libcurl::easy_setopt(curl_, option, value); code != CURLE_OK)
            refused_ = "libcurl refused " + std::string(name) + ": " + libcurl::api().curl_easy_strerror(code);
    }
    // "libcurl refused {option}: {why}" for the first refusal; empty while
    // every option was taken.
    const std::string& refused() const { return refused_; }

private:
    CURL* curl_;
    std::string refused_;
};

// The option's own name is the one a refusal names.
#define VELMORA_SET(options, option, value) (options).set(option, #option, value)

}  // namespace

struct HttpClient::State {
    // Declared before the handle, so the handle goes first: it points at them.
    std::unique_ptr<curl_slist, SlistFree> headers;
    char errors[CURL_ERROR_SIZE] = {};
    std::unique_ptr<CURL, EasyCleanup> curl;
    HttpLimits limits;
    std::optional<std::string> proxy;
    std::string user_agent;
    std::string setup_failure;  // non-empty when the handle could not be made
};

HttpClient::HttpClient(std::unique_ptr<State> state) : state_(std::move(state)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

const std::optional<std::string>& HttpClient::proxy() const { return state_->proxy; }

HttpClient http_agent(const HttpLimits& limits) {
    auto state = std::make_unique<HttpClient::State>();
    state->limits = limits;
    state->proxy = proxy_from_environment();
    state->user_agent = "VelmoraSync-Linux/" + std::string(build::version);
    // Without libcurl every get fails as `other` with the loader's reason,
    // which setup_error_from_http turns into the could-not-reach sentence.
    if (auto loaded = libcurl::load(); !loaded) {
        state->setup_failure = std::move(loaded.error().message);
        return HttpClient(std::move(state));
    }
    const libcurl::Api& c = libcurl::api();
    if (const CURLcode init = ensure_curl_initialised(); init != CURLE_OK) {
        state->setup_failure = std::string("could not start the HTTP client: ") + c.curl_easy_strerror(init);
        return HttpClient(std::move(state));
    }
    state->curl.reset(c.curl_easy_init());
    if (!state->curl) {
        state->setup_failure = "could not start the HTTP client";
        return HttpClient(std::move(state));
    }
    Options options(state->curl.get());
    VELMORA_SET(options, CURLOPT_NOSIGNAL, 1L);
    VELMORA_SET(options, CURLOPT_ERRORBUFFER, state->errors);
    VELMORA_SET(options, CURLOPT_USERAGENT, state->user_agent.c_str());
    VELMORA_SET(options, CURLOPT_PROTOCOLS_STR, "http,https");
    VELMORA_SET(options, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Redirects are followed by get(), one hop at a time, so that every
    // target passes url_allowed before anything is sent to it.
    VELMORA_SET(options, CURLOPT_FOLLOWLOCATION, 0L);
    // url_allowed refuses a user name in an address; libcurl refuses one too,
    // should anything ever reach it past that rule.
    VELMORA_SET(options, CURLOPT_DISALLOW_USERNAME_IN_URL, 1L);
    // Certificates are checked, the server's and an HTTPS proxy's. libcurl's
    // defaults, set all the same so that a library that would not keep them
    // is not used.
    VELMORA_SET(options, CURLOPT_SSL_VERIFYPEER, 1L);
    VELMORA_SET(options, CURLOPT_SSL_VERIFYHOST, 2L);
    VELMORA_SET(options, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    VELMORA_SET(options, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
    VELMORA_SET(options, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
    // No whole-request limit; a stall of `read` with no byte at all ends it.
    VELMORA_SET(options, CURLOPT_LOW_SPEED_LIMIT, 1L);
    VELMORA_SET(options, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.read.count()));
    // Set both even when empty, so that libcurl reads no proxy variable itself.
    VELMORA_SET(options, CURLOPT_PROXY, state->proxy ? state->proxy->c_str() : "");
    VELMORA_SET(options, CURLOPT_NOPROXY, "");
    VELMORA_SET(options, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    VELMORA_SET(options, CURLOPT_BUFFERSIZE, body_chunk);
    VELMORA_SET(options, CURLOPT_HTTPGET, 1L);
    VELMORA_SET(options, CURLOPT_HEADERFUNCTION, on_header);
    VELMORA_SET(options, CURLOPT_WRITEFUNCTION, on_body);
    VELMORA_SET(options, CURLOPT_XFERINFOFUNCTION, on_progress);
    VELMORA_SET(options, CURLOPT_NOPROGRESS, 0L);
    if (!options.refused().empty()) {
        state->setup_failure = "could not set up the HTTP client: " + options.refused();
        state->curl.reset();
    }
    return HttpClient(std::move(state));
}

namespace {

// The handle's request header lines: no content encoding, so that the bytes
// that arrive are the bytes Content-Length counts, then the caller's. The
// handle points at the list from here on; the caller keeps it alive.
[[nodiscard]] tl::expected<std::unique_ptr<curl_slist, SlistFree>, HttpFailure> request_headers(
    CURL* curl, std::span<const std::string> headers) {
    const libcurl::Api& c = libcurl::api();
    std::unique_ptr<curl_slist, SlistFree> list(c.curl_slist_append(nullptr, "Accept-Encoding: identity"));
    for (const auto& header : headers) {
        if (!list) break;
        if (c.curl_slist_append(list.get(), header.c_str()) == nullptr) list.reset();
    }
    if (!list) return tl::unexpected(HttpFailure{.text = "out of memory for the request headers"});
    Options options(curl);
    VELMORA_SET(options, CURLOPT_HTTPHEADER, list.get());
    if (!options.refused().empty())
        return tl::unexpected(HttpFailure{.text = "could not set up the request: " + options.refused()});
    return list;
}

// Asks the sink before a request goes out; a sink that throws stops it too.
std::optional<HttpFailure> cancelled_before_request(BodySink& sink) {
    bool cancelled = false;
    try {
        cancelled = sink.cancelled();
    } catch (...) {
        return HttpFailure{.text = "the request stopped on an internal error"};
    }
    if (cancelled) return HttpFailure{.kind = HttpFailure::Kind::cancelled, .text = "cancelled"};
    return std::nullopt;
}

// Makes one request to `url`, its callbacks filling `hop`.
[[nodiscard]] tl::expected<CURLcode, HttpFailure> perform_hop(CURL* curl, char* errors, const std::string& url,
                                                              Hop& hop) {
    errors[0] = '\0';
    // The address judged must be the one fetched, and the callbacks must be
    // handed this hop, not one that has ended.
    Options options(curl);
    VELMORA_SET(options, CURLOPT_URL, url.c_str());
    VELMORA_SET(options, CURLOPT_HEADERDATA, &hop);
    VELMORA_SET(options, CURLOPT_WRITEDATA, &hop);
    VELMORA_SET(options, CURLOPT_XFERINFODATA, &hop);
    if (!options.refused().empty())
        return tl::unexpected(HttpFailure{.text = "could not set up the request: " + options.refused()});
    return libcurl::api().curl_easy_perform(curl);
}

// The address a redirecting hop from `current` leads to, once it passes
// the rules: a usable address that url_allowed accepts, within the limit.
[[nodiscard]] tl::expected<std::string, HttpFailure> redirect_target(const std::string& current, const Hop& hop,
                                                                     int redirects, int max_redirects) {
    auto resolved = resolve_location(current, *hop.location);
    if (!resolved)
        return tl::unexpected(HttpFailure{.text = "the server sent a redirect (HTTP " + std::to_string(hop.status) +
                                                  ") to no usable address"});
    std::string next = std::move(*resolved);
    if (!url_allowed(next))
        return tl::unexpected(HttpFailure{.kind = HttpFailure::Kind::refused, .text = redact_address(next)});
    if (redirects >= max_redirects)
        return tl::unexpected(
            HttpFailure{.text = "too many redirects (more than " + std::to_string(max_redirects) + ")"});
    return next;
}

// The outcome of the last hop (one that did not redirect): the failure it
// stopped on, or the final response whose body the sink has taken.
[[nodiscard]] tl::expected<HttpResponse, HttpFailure> final_outcome(const Hop& hop, CURLcode code, const char* errors,
                                                                    const std::optional<std::string>& proxy) {
    switch (hop.stop) {
        case Hop::Stop::error_status:
            return tl::unexpected(HttpFailure{
                .kind = HttpFailure::Kind::status, .status = hop.status, .text = "HTTP " + std::to_string(hop.status)});
        case Hop::Stop::cancelled:
            return tl::unexpected(
                HttpFailure{.kind = HttpFailure::Kind::cancelled, .text = "cancelled", .in_body = hop.body_started});
        case Hop::Stop::sink:
            return tl::unexpected(HttpFailure{
                .kind = HttpFailure::Kind::stopped, .text = "stopped by the reader", .in_body = hop.body_started});
        case Hop::Stop::thrown:
            return tl::unexpected(
                HttpFailure{.text = "the request stopped on an internal error", .in_body = hop.body_started});
        case Hop::Stop::redirect:
        case Hop::Stop::none:
            break;
    }
    if (code != CURLE_OK) return tl::unexpected(transport_failure(hop.curl, code, errors, proxy, hop.body_started));
    if (!hop.body_started)  // no final response at all (cannot happen over HTTP)
        return tl::unexpected(HttpFailure{.text = "the server sent no response"});
    return HttpResponse{.status = hop.status, .content_length = hop.content_length};
}

}  // namespace

tl::expected<HttpResponse, HttpFailure> HttpClient::get(const std::string& url, std::span<const std::string> headers,
                                                        BodySink& sink) {
    if (!state_->curl) return tl::unexpected(HttpFailure{.text = state_->setup_failure});
    // Callers check too; here no path can reach the network without the rule.
    if (!url_allowed(url))
        return tl::unexpected(HttpFailure{.kind = HttpFailure::Kind::refused, .text = redact_address(url)});
    CURL* curl = state_->curl.get();
    auto list = request_headers(curl, headers);
    if (!list) return tl::unexpected(std::move(list.error()));
    state_->headers = std::move(*list);

    std::string current = url;
    for (int redirects = 0;; ++redirects) {
        if (auto cancelled = cancelled_before_request(sink)) return tl::unexpected(std::move(*cancelled));
        Hop hop{.curl = curl, .sink = &sink};
        auto code = perform_hop(curl, state_->errors, current, hop);
        if (!code) return tl::unexpected(std::move(code.error()));
        if (hop.stop != Hop::Stop::redirect) return final_outcome(hop, *code, state_->errors, state_->proxy);
        auto next = redirect_target(current, hop, redirects, state_->limits.max_redirects);
        if (!next) return tl::unexpected(std::move(next.error()));
        current = std::move(*next);
    }
}

std::optional<std::string> proxy_from_environment() {
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
        const auto value = env_nonempty(name);
        if (!value) continue;
        if (auto proxy = accepted_proxy(*value)) return proxy;
    }
    return std::nullopt;
}

bool url_allowed(std::string_view url) {
    const bool https = url.starts_with("https://");
    if (!https && !url.starts_with("http://127.0.0.1:")) return false;
    // libcurl reads the text only up to a NUL, so such a text would name
    // another address than the one judged here.
    if (url.find('\0') != std::string_view::npos) return false;
    // Without libcurl no request can be made at all; the request then fails
    // with the loader's reason, which is what the user should read.
    if (!libcurl::load()) return true;
    // The text's start is not enough: "http://127.0.0.1:1@elsewhere/" starts
    // right but names another host, behind a user name and password. So the
    // address is read the way libcurl reads CURLOPT_URL (the same parser and
    // flags), and the parts it will connect to are judged.
    std::unique_ptr<CURLU, UrlCleanup> parsed(libcurl::api().curl_url());
    const std::string text(url);
    if (!parsed || libcurl::api().curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(),
                                               CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return false;
    if (url_part(parsed.get(), CURLUPART_USER) || url_part(parsed.get(), CURLUPART_PASSWORD) ||
        url_part(parsed.get(), CURLUPART_OPTIONS))
        return false;
    const auto scheme = url_part(parsed.get(), CURLUPART_SCHEME);
    if (https) return scheme == "https";
    return scheme == "http" && url_part(parsed.get(), CURLUPART_HOST) == "127.0.0.1" &&
           url_part(parsed.get(), CURLUPART_PORT).has_value();
}

std::string redact_address(std::string_view address) {
    const auto scheme_end = address.find("://");
    const size_t authority = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
    const size_t authority_end = std::min(address.find_first_of("/?#", authority), address.size());
    const auto at = address.substr(0, authority_end).rfind('@');
    if (at == std::string_view::npos || at < authority) return std::string(address);
    return std::string(address.substr(0, authority)) + "***" + std::string(address.substr(at));
}

SetupError setup_error_from_http(HttpFailure failure, std::string_view context) {
    using Kind = HttpFailure::Kind;
    const std::string prefix = std::string(context) + ": ";
    switch (failure.kind) {
        case Kind::status:
            return sentence::failure(sentence::not_available, prefix + "HTTP " + std::to_string(failure.status));
        case Kind::refused:
            return sentence::failure(sentence::not_available, prefix + "refusing " + failure.text);
        case Kind::name_lookup:
        case Kind::connect:
            return sentence::failure(sentence::no_internet, prefix + failure.text, true);
        default:
            break;
    }
    const std::string& text = failure.text;
    // Checked first: the loader's reason names files and folders, and no
    // word in them may pass for a network cause.
    if (text.starts_with(libcurl::Api::failure_prefix))
        return sentence::failure(sentence::could_not_reach, prefix + text);
    if (contains(text, "Network is unreachable")) return sentence::failure(sentence::no_internet, prefix + text, true);
    if (contains(text, "certificate") || contains(text, "InvalidCertificate") || contains(text, "proxy"))
        return sentence::failure(sentence::network_blocking, prefix + text);
    return sentence::failure(sentence::could_not_reach, prefix + text);
}

namespace {

// Keeps the first MiB of a manifest and stops reading there.
class ManifestSink final : public BodySink {
public:
    bool start(const HttpResponse&) override { return true; }
    bool write(std::span<const char> bytes) override {
        const size_t room = max_manifest_bytes - body.size();
        if (bytes.size() > room) {
            body.append(bytes.data(), room);
            cut_off = true;
            return false;
        }
        body.append(bytes.data(), bytes.size());
        return true;
    }

    std::string body;
    bool cut_off = false;
};

}  // namespace

SetupResult<Json> fetch_manifest(std::string_view label, std::span<const std::string> candidates,
                                 const HttpLimits& limits) {
    const std::string headers[] = {"Accept: application/json", "Cache-Control: no-cache"};
    std::optional<SetupError> last;
    for (const auto& url : candidates) {
        if (!url_allowed(url)) continue;
        const std::string shown = redact_address(url);
        auto client = http_agent(limits);
        ManifestSink sink;
        auto got = client.get(url, headers, sink);
        if (!got && !(got.error().kind == HttpFailure::Kind::stopped && sink.cut_off)) {
            if (got.error().in_body)
                last = sentence::failure(sentence::could_not_reach, std::string(label) + ": " + got.error().text);
            else
                last = setup_error_from_http(std::move(got.error()), std::string(label) + " (" + shown + ")");
            continue;
        }
        // A body cut at the limit is not the manifest, even where the part
        // that was read would parse (an object and a long run of blanks).
        if (!sink.cut_off) {
            // Files and manifests refuse a repeated key: two values for one
            // signed field would let two readers see two different releases.
            auto json = parse_json(sink.body, DuplicateKeys::refuse);
            if (json && json->is_object()) return std::move(*json);
        }
        return tl::unexpected(
            sentence::failure(sentence::not_available, std::string(label) + ": " + shown + " is not a JSON object"));
    }
    if (last) return tl::unexpected(std::move(*last));
    return tl::unexpected(sentence::failure(sentence::not_available, std::string(label) + ": no usable address"));
}

}  // namespace velmora
