// libcurl, opened when the program makes its first HTTP request instead of
// by the dynamic loader at start-up. Linked in, it made every process map
// some thirty-five libraries (TLS, GSSAPI, LDAP, SSH, ...) before main(),
// which more than doubled the start-up time of command-line roles that
// never touch the network. The types are libcurl's own, from <curl/curl.h>,
// which is only needed at build time. See util/dynamic_library.h.
#pragma once

#include <concepts>
#include <cstddef>
#include <string>
#include <string_view>

#include <curl/curl.h>

#include "util/dynamic_library.h"
#include "util/result.h"

// Every libcurl function the program calls.
#define VELMORA_LIBCURL_FUNCTIONS(X) \
    X(curl_global_init)              \
    X(curl_easy_init)                \
    X(curl_easy_cleanup)             \
    X(curl_easy_perform)             \
    X(curl_easy_strerror)            \
    X(curl_easy_setopt)              \
    X(curl_easy_getinfo)             \
    X(curl_slist_append)             \
    X(curl_slist_free_all)           \
    X(curl_url)                      \
    X(curl_url_set)                  \
    X(curl_url_get)                  \
    X(curl_url_cleanup)              \
    X(curl_free)

namespace velmora::libcurl {

struct Api {
    // The ABI that Debian's libcurl4 (and every libcurl since 7.16) provides.
    static constexpr const char* file = "libcurl.so.4";
    // The HTTP layer recognises this start of a failure to choose the
    // sentence the user sees.
    static constexpr std::string_view failure_prefix = "libcurl could not be loaded";
    VELMORA_LIBRARY_TABLE(VELMORA_LIBCURL_FUNCTIONS)
};

// Opens the library on the first call (any thread); whether it can be used.
[[nodiscard]] inline Result<void> load() { return opened_library<Api>().status(); }
// Its functions, once load() has succeeded (every handle shows that it has).
inline const Api& api() noexcept { return opened_library<Api>().api(); }

// libcurl encodes the argument type of an option in its number (a base,
// CURLOPTTYPE_*, plus a small index, the bases 10000 apart) and the result
// type of an info in its top bits.
inline bool option_of_type(CURLoption option, int type) { return option >= type && option < type + 10000; }
inline bool info_of_type(CURLINFO info, int type) { return (info & CURLINFO_TYPEMASK) == type; }
inline constexpr bool off_t_is_long = std::same_as<curl_off_t, long>;

// curl_easy_setopt is variadic, so libcurl reads the argument as the type
// the option's number says. One overload per kind of argument, and each
// refuses (CURLE_BAD_FUNCTION_ARGUMENT, libcurl not called) an option that
// takes another kind, rather than let libcurl read the wrong type. Like
// every call on a handle, only once load() has succeeded.
template <class T>
CURLcode setopt_if(bool kind_fits, CURL* curl, CURLoption option, T value) {
    return kind_fits ? api().curl_easy_setopt(curl, option, value) : CURLE_BAD_FUNCTION_ARGUMENT;
}
// Long options; also curl_off_t options where curl_off_t is long.
inline CURLcode easy_setopt(CURL* curl, CURLoption option, long value) {
    const bool fits =
        option_of_type(option, CURLOPTTYPE_LONG) || (off_t_is_long && option_of_type(option, CURLOPTTYPE_OFF_T));
    return setopt_if(fits, curl, option, value);
}
// curl_off_t options where curl_off_t is not long (32-bit systems).
template <class T>
requires(std::same_as<T, curl_off_t> && !off_t_is_long) CURLcode easy_setopt(CURL* curl, CURLoption option, T value) {
    return setopt_if(option_of_type(option, CURLOPTTYPE_OFF_T), curl, option, value);
}
// Strings, buffers, lists, blobs and the data pointers handed to callbacks.
inline CURLcode easy_setopt(CURL* curl, CURLoption option, const void* value) {
    const bool fits = option_of_type(option, CURLOPTTYPE_OBJECTPOINT) || option_of_type(option, CURLOPTTYPE_BLOB);
    return setopt_if(fits, curl, option, value);
}
// Clears a pointer or callback option.
inline CURLcode easy_setopt(CURL* curl, CURLoption option, std::nullptr_t) {
    const bool fits = option_of_type(option, CURLOPTTYPE_OBJECTPOINT) || option_of_type(option, CURLOPTTYPE_BLOB) ||
                      option_of_type(option, CURLOPTTYPE_FUNCTIONPOINT);
    return setopt_if(fits, curl, option, static_cast<void*>(nullptr));
}
// CURLOPT_WRITEFUNCTION, CURLOPT_HEADERFUNCTION and CURLOPT_READFUNCTION
// (one signature for all three).
inline CURLcode easy_setopt(CURL* curl, CURLoption option, curl_write_callback value) {
    const bool fits =
        option == CURLOPT_WRITEFUNCTION || option == CURLOPT_HEADERFUNCTION || option == CURLOPT_READFUNCTION;
    return setopt_if(fits, curl, option, value);
}
inline CURLcode easy_setopt(CURL* curl, CURLoption option, curl_xferinfo_callback value) {
    return setopt_if(option == CURLOPT_XFERINFOFUNCTION, curl, option, value);
}

// curl_easy_getinfo, the same way: each overload takes the infos whose type
// bits name its result type. `value` is left alone on any failure.
template <class T>
CURLcode getinfo_if(bool kind_fits, CURL* curl, CURLINFO info, T* value) {
    return kind_fits ? api().curl_easy_getinfo(curl, info, value) : CURLE_BAD_FUNCTION_ARGUMENT;
}
// Long infos; also curl_off_t infos where curl_off_t is long.
inline CURLcode easy_getinfo(CURL* curl, CURLINFO info, long* value) {
    const bool fits = info_of_type(info, CURLINFO_LONG) || (off_t_is_long && info_of_type(info, CURLINFO_OFF_T));
    return getinfo_if(fits, curl, info, value);
}
template <class T>
requires(std::same_as<T, curl_off_t> && !off_t_is_long) CURLcode easy_getinfo(CURL* curl, CURLINFO info, T* value) {
    return getinfo_if(info_of_type(info, CURLINFO_OFF_T), curl, info, value);
}
inline CURLcode easy_getinfo(CURL* curl, CURLINFO info, double* value) {
    return getinfo_if(info_of_type(info, CURLINFO_DOUBLE), curl, info, value);
}
// String infos; the text belongs to the handle.
inline CURLcode easy_getinfo(CURL* curl, CURLINFO info, char** value) {
    return getinfo_if(info_of_type(info, CURLINFO_STRING), curl, info, value);
}

}  // namespace velmora::libcurl
