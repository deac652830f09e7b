/*
 * Wraps libcurl, loaded on first use, behind free functions named after the curl calls. Each
 * wrapper fetches the function table through functions(). When the library could not load, the
 * wrapper returns a failure value instead of calling: CURLE_FAILED_INIT, CURLUE_BAD_HANDLE, null,
 * or the load message. The typed easy_setopt and easy_getinfo overloads first check that the
 * option or info number belongs to the argument type they pass, and return
 * CURLE_BAD_FUNCTION_ARGUMENT otherwise. The variadic curl calls themselves cannot see which
 * argument type was passed.
 */
#include "net/curl_api.h"

#include "util/dynamic_library.h"

#include <initializer_list>

namespace velmora::libcurl {

namespace {

// The ABI that Debian's libcurl4 (and every libcurl since 7.16) provides.
constexpr const char* library_name = "libcurl.so.4";

// One pointer per libcurl function the program calls, typed by libcurl's
// own declarations (decltype does not make them link-time references).
struct Functions {
    // Each field starts null and is set by open_library from the symbol of the matching curl name.
    decltype(&::curl_global_init) global_init = nullptr;
    decltype(&::curl_easy_init) easy_init = nullptr;
    decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&::curl_easy_perform) easy_perform = nullptr;
    decltype(&::curl_easy_strerror) easy_strerror = nullptr;
    decltype(&::curl_easy_setopt) easy_setopt = nullptr;
    decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&::curl_slist_append) slist_append = nullptr;
    decltype(&::curl_slist_free_all) slist_free_all = nullptr;
    decltype(&::curl_url) url = nullptr;
    decltype(&::curl_url_set) url_set = nullptr;
    decltype(&::curl_url_get) url_get = nullptr;
    decltype(&::curl_url_cleanup) url_cleanup = nullptr;
    decltype(&::curl_free) free = nullptr;
};

using Library = LoadedLibrary<Functions>;

// Each name must match the field's declared curl function, since the pointer is typed by that
// declaration.
Library open_library() noexcept {
    return load_library<Functions>(library_name, load_failure_prefix, [](LibraryLoader& loader, Functions& f) {
        loader.resolve("curl_global_init", f.global_init);
        loader.resolve("curl_easy_init", f.easy_init);
        loader.resolve("curl_easy_cleanup", f.easy_cleanup);
        loader.resolve("curl_easy_perform", f.easy_perform);
        loader.resolve("curl_easy_strerror", f.easy_strerror);
        loader.resolve("curl_easy_setopt", f.easy_setopt);
        loader.resolve("curl_easy_getinfo", f.easy_getinfo);
        loader.resolve("curl_slist_append", f.slist_append);
        loader.resolve("curl_slist_free_all", f.slist_free_all);
        loader.resolve("curl_url", f.url);
        loader.resolve("curl_url_set", f.url_set);
        loader.resolve("curl_url_get", f.url_get);
        loader.resolve("curl_url_cleanup", f.url_cleanup);
        loader.resolve("curl_free", f.free);
    });
}

const Library& library() noexcept {
    // A function-local static: opened by the first caller, thread-safe.
    static const Library opened = open_library();
    return opened;
}

// The functions, or null when the library is not usable.
const Functions* functions() noexcept {
    const Library& opened = library();
    // The same check every wrapper below relies on before it calls anything.
    return opened.loaded ? &opened.functions : nullptr;
}

// libcurl encodes an option's argument type in its number: a base
// (CURLOPTTYPE_*) plus a small index, the bases 10000 apart.
bool option_of_type(CURLoption option, int type) {
    // Example: with a base of 10000, the number 10002 passes (10000 <= 10002 < 20000), while 20002
    // does not.
    const int number = static_cast<int>(option);
    return number >= type && number < type + 10000;
}

bool option_in(CURLoption option, std::initializer_list<CURLoption> options) {
    // A plain linear search, enough for the short lists given.
    for (CURLoption o : options)
        if (o == option) return true;
    return false;
}

// And an info's result type in its top bits.
bool info_of_type(CURLINFO info, int type) { return (static_cast<int>(info) & CURLINFO_TYPEMASK) == type; }

// Where curl_off_t is long, off_t options and infos may also go through the long overloads;
// elsewhere only the _off_t variants accept them.
constexpr bool off_t_is_long = std::same_as<curl_off_t, long>;

}  // namespace

// Also triggers the first load; a failure without its own text falls back to the prefix.
tl::expected<void, std::string> load() {
    const Library& opened = library();
    if (opened.loaded) return {};
    if (opened.failure.empty()) return tl::unexpected(std::string(load_failure_prefix));
    return tl::unexpected(opened.failure);
}

CURLcode global_init(long flags) {
    const Functions* f = functions();
    // Without the library this reports CURLE_FAILED_INIT instead of calling through a null table.
    return f != nullptr ? f->global_init(flags) : CURLE_FAILED_INIT;
}

CURL* easy_init() {
    const Functions* f = functions();
    // Null without the library, the same value curl uses when it cannot make a handle.
    return f != nullptr ? f->easy_init() : nullptr;
}

void easy_cleanup(CURL* curl) {
    const Functions* f = functions();
    if (f != nullptr) f->easy_cleanup(curl);
}

CURLcode easy_perform(CURL* curl) {
    const Functions* f = functions();
    return f != nullptr ? f->easy_perform(curl) : CURLE_FAILED_INIT;
}

const char* easy_strerror(CURLcode code) {
    const Functions* f = functions();
    // Without the library no curl error text exists, so the load failure prefix is returned for
    // any code.
    return f != nullptr ? f->easy_strerror(code) : load_failure_prefix.data();
}

// Accepts long-typed options, and off_t-typed ones only where curl_off_t is long.
CURLcode easy_setopt(CURL* curl, CURLoption option, long value) {
    if (!option_of_type(option, CURLOPTTYPE_LONG) && !(off_t_is_long && option_of_type(option, CURLOPTTYPE_OFF_T)))
        return CURLE_BAD_FUNCTION_ARGUMENT;
    const Functions* f = functions();
    return f != nullptr ? f->easy_setopt(curl, option, value) : CURLE_FAILED_INIT;
}

CURLcode easy_setopt_off_t(CURL* curl, CURLoption option, curl_off_t value) {
    // Only off_t-typed options, so the wide value reaches curl with the width it reads.
    if (!option_of_type(option, CURLOPTTYPE_OFF_T)) return CURLE_BAD_FUNCTION_ARGUMENT;
    const Functions* f = functions();
    return f != nullptr ? f->easy_setopt(curl, option, value) : CURLE_FAILED_INIT;
}

CURLcode easy_setopt(CURL* curl, CURLoption option, const void* value) {
    // Data pointers belong only to object-pointer and blob options.
    if (!option_of_type(option, CURLOPTTYPE_OBJECTPOINT) && !option_of_type(option, CURLOPTTYPE_BLOB))
        return CURLE_BAD_FUNCTION_ARGUMENT;
    const Functions* f = functions();
    return f != nullptr ? f->easy_setopt(curl, option, value) : CURLE_FAILED_INIT;
}

CURLcode easy_setopt(CURL* curl, CURLoption option, std::nullptr_t) {
    // Function-pointer options are accepted here too, so a callback can be cleared; the null is
    // passed to curl as a void pointer.
    if (!option_of_type(option, CURLOPTTYPE_OBJECTPOINT) && !option_of_type(option, CURLOPTTYPE_BLOB) &&
        !option_of_type(option, CURLOPTTYPE_FUNCTIONPOINT))
        return CURLE_BAD_FUNCTION_ARGUMENT;
    const Functions* f = functions();
    return f != nullptr ? f->easy_setopt(curl, option, static_cast<void*>(nullptr)) : CURLE_FAILED_INIT;
}

CURLcode easy_setopt(CURL* curl, CURLoption option, curl_write_callback value) {
    // Only these options take a callback with curl_write_callback's signature, which the read
    // callback shares.
    if (!option_in(option, {CURLOPT_WRITEFUNCTION, CURLOPT_HEADERFUNCTION, CURLOPT_READFUNCTION}))
        return CURLE_BAD_FUNCTION_ARGUMENT;
    const Functions* f = functions();
    return f != nullptr ? f->easy_setopt(curl, option, value) : CURLE_FAILED_INIT;
}

CURLcode easy_setopt(CURL* curl, CURLoption option, curl_xferinfo_callback value) {
    // The progress callback has its own type, so only its option is accepted.
    if (option != CURLOPT_XFERINFOFUNCTION) return CURLE_BAD_FUNCTION_ARGUMENT;
    const Functions* f = functions();
    return f != nullptr ? f->easy_setopt(curl, option, value) : CURLE_FAILED_INIT;
}

CURLcode easy_getinfo(CURL* curl, CURLINFO info, long* value) {
    // Accepts long results, and off_t results only where curl_off_t is long.
    if (!info_of_type(info, CURLINFO_LONG) && !(off_t_is_long && info_of_type(info, CURLINFO_OFF_T)))
        return CURLE_BAD_FUNCTION_ARGUMENT;
    const Functions* f = functions();
    return f != nullptr ? f->easy_getinfo(curl, info, value) : CURLE_FAILED_INIT;
}

CURLcode easy_getinfo_off_t(CURL* curl, CURLINFO info, curl_off_t* value) {
    // Only infos whose type bits mark an off_t result.
    if (!info_of_type(info, CURLINFO_OFF_T)) return CURLE_BAD_FUNCTION_ARGUMENT;
    const Functions* f = functions();
    return f != nullptr ? f->easy_getinfo(curl, info, value) : CURLE_FAILED_INIT;
}

CURLcode easy_getinfo(CURL* curl, CURLINFO info, double* value) {
    // Only infos whose type bits mark a double result.
    if (!info_of_type(info, CURLINFO_DOUBLE)) return CURLE_BAD_FUNCTION_ARGUMENT;
    const Functions* f = functions();
    return f != nullptr ? f->easy_getinfo(curl, info, value) : CURLE_FAILED_INIT;
}

CURLcode easy_getinfo(CURL* curl, CURLINFO info, char** value) {
    // String infos only. The returned text belongs to the handle, not the caller.
    if (!info_of_type(info, CURLINFO_STRING)) return CURLE_BAD_FUNCTION_ARGUMENT;
    const Functions* f = functions();
    return f != nullptr ? f->easy_getinfo(curl, info, value) : CURLE_FAILED_INIT;
}

curl_slist* slist_append(curl_slist* list, const char* text) {
    const Functions* f = functions();
    // Null without the library, the same result curl gives when it cannot append.
    return f != nullptr ? f->slist_append(list, text) : nullptr;
}

void slist_free_all(curl_slist* list) {
    const Functions* f = functions();
    if (f != nullptr) f->slist_free_all(list);
}

CURLU* url() {
    const Functions* f = functions();
    return f != nullptr ? f->url() : nullptr;
}

CURLUcode url_set(CURLU* url, CURLUPart part, const char* content, unsigned int flags) {
    const Functions* f = functions();
    // Without the library every URL call reports CURLUE_BAD_HANDLE.
    return f != nullptr ? f->url_set(url, part, content, flags) : CURLUE_BAD_HANDLE;
}

CURLUcode url_get(CURLU* url, CURLUPart part, char** content, unsigned int flags) {
    const Functions* f = functions();
    return f != nullptr ? f->url_get(url, part, content, flags) : CURLUE_BAD_HANDLE;
}

void url_cleanup(CURLU* url) {
    const Functions* f = functions();
    if (f != nullptr) f->url_cleanup(url);
}

// Releases memory that curl handed out, such as url_get's content; it does nothing without the
// library.
void free(void* pointer) {
    const Functions* f = functions();
    if (f != nullptr) f->free(pointer);
}

}  // namespace velmora::libcurl
