// libcurl, opened when the program makes its first HTTP request instead of
// by the dynamic loader at start-up. Linked in, it made every process map
// some thirty-five libraries (TLS, GSSAPI, LDAP, SSH, ...) before main(),
// which more than doubled the start-up time of command-line roles that
// never touch the network. Here "libcurl.so.4" is opened once per process,
// on first use, and exactly the functions this program calls are resolved;
// the types are libcurl's own, from <curl/curl.h>, which is only needed at
// build time.
//
// Every function here may be called when the library could not be opened
// (or lacks one of the functions): it then calls nothing and returns what
// libcurl returns when nothing could be made (a null handle,
// CURLE_FAILED_INIT, CURLUE_BAD_HANDLE), so a request fails as a value.
// load() says why. None of them throws.
#pragma once

#include <concepts>
#include <cstddef>
#include <string>
#include <string_view>

#include <curl/curl.h>
#include <tl/expected.hpp>

namespace velmora::libcurl {

// The start of the text that says the library is missing; the HTTP layer
// recognises it to choose the sentence the user sees.
inline constexpr std::string_view load_failure_prefix = "libcurl could not be loaded";

// Opens the library and resolves its functions on the first call (from any
// thread; concurrent first calls wait for one another, later calls only
// read the outcome). The library is never closed. The error is
// load_failure_prefix, ": " and the loader's reason.
tl::expected<void, std::string> load();

CURLcode global_init(long flags);
CURL* easy_init();
void easy_cleanup(CURL* curl);
CURLcode easy_perform(CURL* curl);
// libcurl's text for `code`; a fixed text saying the library is missing
// when it is.
const char* easy_strerror(CURLcode code);

// curl_easy_setopt is variadic, so libcurl reads the argument as the type
// the option's number says. One overload per kind of argument, and each
// refuses (CURLE_BAD_FUNCTION_ARGUMENT, libcurl not called) an option that
// takes another kind, rather than let libcurl read the wrong type.
//
// Long options; also curl_off_t options where curl_off_t is long.
CURLcode easy_setopt(CURL* curl, CURLoption option, long value);
// curl_off_t options where curl_off_t is not long (32-bit systems).
CURLcode easy_setopt_off_t(CURL* curl, CURLoption option, curl_off_t value);
template <class T>
    requires(std::same_as<T, curl_off_t> && !std::same_as<curl_off_t, long>)
CURLcode easy_setopt(CURL* curl, CURLoption option, T value) {
    return easy_setopt_off_t(curl, option, value);
}
// Strings, buffers, lists, blobs and the data pointers handed to callbacks.
CURLcode easy_setopt(CURL* curl, CURLoption option, const void* value);
// Clears a pointer or callback option.
CURLcode easy_setopt(CURL* curl, CURLoption option, std::nullptr_t);
// CURLOPT_WRITEFUNCTION, CURLOPT_HEADERFUNCTION and CURLOPT_READFUNCTION
// (one signature for all three).
CURLcode easy_setopt(CURL* curl, CURLoption option, curl_write_callback value);
// CURLOPT_XFERINFOFUNCTION.
CURLcode easy_setopt(CURL* curl, CURLoption option, curl_xferinfo_callback value);

// curl_easy_getinfo, the same way: each overload takes the infos whose type
// bits name its result type. `value` is left alone on any failure.
//
// Long infos; also curl_off_t infos where curl_off_t is long.
CURLcode easy_getinfo(CURL* curl, CURLINFO info, long* value);
CURLcode easy_getinfo_off_t(CURL* curl, CURLINFO info, curl_off_t* value);
template <class T>
    requires(std::same_as<T, curl_off_t> && !std::same_as<curl_off_t, long>)
CURLcode easy_getinfo(CURL* curl, CURLINFO info, T* value) {
    return easy_getinfo_off_t(curl, info, value);
}
CURLcode easy_getinfo(CURL* curl, CURLINFO info, double* value);
// String infos; the text belongs to the handle.
CURLcode easy_getinfo(CURL* curl, CURLINFO info, char** value);

curl_slist* slist_append(curl_slist* list, const char* text);
void slist_free_all(curl_slist* list);

CURLU* url();
CURLUcode url_set(CURLU* url, CURLUPart part, const char* content, unsigned int flags);
CURLUcode url_get(CURLU* url, CURLUPart part, char** content, unsigned int flags);
void url_cleanup(CURLU* url);
// Frees a text that libcurl allocated (curl_url_get's).
void free(void* pointer);

}  // namespace velmora::libcurl
