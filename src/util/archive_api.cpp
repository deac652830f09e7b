/*
 * Opens libarchive on first use and forwards each call through a table of function pointers
 * resolved from it. The first call to load or to any wrapper opens the library through a
 * function-local static, and every later call reuses that outcome, loaded or not. When it did not
 * load, archive_error_string returns the failure text and every other wrapper returns a fixed
 * value instead of calling through the table: null for pointers, ARCHIVE_FATAL for status and size
 * results, zero for errno and mode bits, and nothing at all for the two void functions.
 */
#include "util/archive_api.h"

#include "util/dynamic_library.h"

#include <type_traits>

namespace velmora::libarchive {

namespace {

// The ABI that Debian's libarchive13 (and every libarchive 3) provides.
constexpr const char* library_name = "libarchive.so.13";

// The header declares the entry modes as mode_t; libarchive's own type for
// them must be that, or the pointers below would be called with another.
static_assert(std::is_same_v<__LA_MODE_T, mode_t>);

// One pointer per libarchive function the program calls, typed by
// libarchive's own declarations (decltype does not make them link-time
// references).
struct Functions {
    // Every pointer starts null; open_library fills them, and the wrappers reach them only through
    // functions(), which hides the table unless the load succeeded.
    decltype(&::archive_read_new) read_new = nullptr;
    decltype(&::archive_read_free) read_free = nullptr;
    decltype(&::archive_read_support_filter_gzip) read_support_filter_gzip = nullptr;
    decltype(&::archive_read_support_filter_xz) read_support_filter_xz = nullptr;
    decltype(&::archive_read_support_format_tar) read_support_format_tar = nullptr;
    decltype(&::archive_read_support_format_raw) read_support_format_raw = nullptr;
    decltype(&::archive_read_support_format_empty) read_support_format_empty = nullptr;
    decltype(&::archive_read_open_filename) read_open_filename = nullptr;
    decltype(&::archive_read_open_fd) read_open_fd = nullptr;
    decltype(&::archive_read_next_header) read_next_header = nullptr;
    decltype(&::archive_read_data) read_data = nullptr;
    decltype(&::archive_read_data_block) read_data_block = nullptr;
    decltype(&::archive_filter_code) filter_code = nullptr;
    decltype(&::archive_write_disk_new) write_disk_new = nullptr;
    decltype(&::archive_write_free) write_free = nullptr;
    decltype(&::archive_write_disk_set_options) write_disk_set_options = nullptr;
    decltype(&::archive_write_header) write_header = nullptr;
    decltype(&::archive_write_data_block) write_data_block = nullptr;
    decltype(&::archive_write_finish_entry) write_finish_entry = nullptr;
    decltype(&::archive_write_close) write_close = nullptr;
    decltype(&::archive_error_string) error_string = nullptr;
    decltype(&::archive_errno) errno_of = nullptr;
    decltype(&::archive_entry_free) entry_free = nullptr;
    decltype(&::archive_entry_pathname) entry_pathname = nullptr;
    decltype(&::archive_entry_pathname_utf8) entry_pathname_utf8 = nullptr;
    decltype(&::archive_entry_symlink) entry_symlink = nullptr;
    decltype(&::archive_entry_hardlink) entry_hardlink = nullptr;
    decltype(&::archive_entry_filetype) entry_filetype = nullptr;
    decltype(&::archive_entry_perm) entry_perm = nullptr;
    decltype(&::archive_entry_set_perm) entry_set_perm = nullptr;
};

using Library = LoadedLibrary<Functions>;

// Runs once, from library(); load_library gets the file name, load_failure_prefix and the callback
// that binds each symbol.
Library open_library() noexcept {
    // Each resolve pairs an exported name with the field that holds it; the string must name the
    // same function as the field's decltype, or a call would go through a pointer of the wrong
    // type.
    return load_library<Functions>(library_name, load_failure_prefix, [](LibraryLoader& loader, Functions& f) {
        loader.resolve("archive_read_new", f.read_new);
        loader.resolve("archive_read_free", f.read_free);
        loader.resolve("archive_read_support_filter_gzip", f.read_support_filter_gzip);
        loader.resolve("archive_read_support_filter_xz", f.read_support_filter_xz);
        loader.resolve("archive_read_support_format_tar", f.read_support_format_tar);
        loader.resolve("archive_read_support_format_raw", f.read_support_format_raw);
        loader.resolve("archive_read_support_format_empty", f.read_support_format_empty);
        loader.resolve("archive_read_open_filename", f.read_open_filename);
        loader.resolve("archive_read_open_fd", f.read_open_fd);
        loader.resolve("archive_read_next_header", f.read_next_header);
        loader.resolve("archive_read_data", f.read_data);
        loader.resolve("archive_read_data_block", f.read_data_block);
        loader.resolve("archive_filter_code", f.filter_code);
        loader.resolve("archive_write_disk_new", f.write_disk_new);
        loader.resolve("archive_write_free", f.write_free);
        loader.resolve("archive_write_disk_set_options", f.write_disk_set_options);
        loader.resolve("archive_write_header", f.write_header);
        loader.resolve("archive_write_data_block", f.write_data_block);
        loader.resolve("archive_write_finish_entry", f.write_finish_entry);
        loader.resolve("archive_write_close", f.write_close);
        loader.resolve("archive_error_string", f.error_string);
        loader.resolve("archive_errno", f.errno_of);
        loader.resolve("archive_entry_free", f.entry_free);
        loader.resolve("archive_entry_pathname", f.entry_pathname);
        loader.resolve("archive_entry_pathname_utf8", f.entry_pathname_utf8);
        loader.resolve("archive_entry_symlink", f.entry_symlink);
        loader.resolve("archive_entry_hardlink", f.entry_hardlink);
        loader.resolve("archive_entry_filetype", f.entry_filetype);
        loader.resolve("archive_entry_perm", f.entry_perm);
        loader.resolve("archive_entry_set_perm", f.entry_set_perm);
    });
}

// Being a static, a failed open is not retried: every later call sees the same outcome until the
// process ends.
const Library& library() noexcept {
    // A function-local static: opened by the first caller, thread-safe.
    static const Library opened = open_library();
    return opened;
}

// The functions, or null when the library is not usable.
const Functions* functions() noexcept {
    const Library& opened = library();
    // Null instead of the table when not loaded is what each wrapper checks before calling.
    return opened.loaded ? &opened.functions : nullptr;
}

}  // namespace

// The first call here may be the one that opens the library, so callers can check it before
// creating any archive.
tl::expected<void, std::string> load() {
    const Library& opened = library();
    if (opened.loaded) return {};
    // A load that failed without recording a reason still yields a non-empty message: the prefix
    // alone.
    if (opened.failure.empty()) return tl::unexpected(std::string(load_failure_prefix));
    return tl::unexpected(opened.failure);
}

// Null when the library is absent, the same value a failed archive_read_new gives, so callers'
// null checks cover both.
archive* archive_read_new() {
    const Functions* f = functions();
    return f != nullptr ? f->read_new() : nullptr;
}

// Status wrappers like this one return ARCHIVE_FATAL when unloaded, so callers that stop on fatal
// results stop here too.
int archive_read_free(archive* a) {
    const Functions* f = functions();
    return f != nullptr ? f->read_free(a) : ARCHIVE_FATAL;
}

int archive_read_support_filter_gzip(archive* a) {
    const Functions* f = functions();
    return f != nullptr ? f->read_support_filter_gzip(a) : ARCHIVE_FATAL;
}

int archive_read_support_filter_xz(archive* a) {
    const Functions* f = functions();
    return f != nullptr ? f->read_support_filter_xz(a) : ARCHIVE_FATAL;
}

int archive_read_support_format_tar(archive* a) {
    const Functions* f = functions();
    return f != nullptr ? f->read_support_format_tar(a) : ARCHIVE_FATAL;
}

int archive_read_support_format_raw(archive* a) {
    const Functions* f = functions();
    return f != nullptr ? f->read_support_format_raw(a) : ARCHIVE_FATAL;
}

int archive_read_support_format_empty(archive* a) {
    const Functions* f = functions();
    return f != nullptr ? f->read_support_format_empty(a) : ARCHIVE_FATAL;
}

int archive_read_open_filename(archive* a, const char* filename, size_t block_size) {
    const Functions* f = functions();
    return f != nullptr ? f->read_open_filename(a, filename, block_size) : ARCHIVE_FATAL;
}

int archive_read_open_fd(archive* a, int fd, size_t block_size) {
    const Functions* f = functions();
    return f != nullptr ? f->read_open_fd(a, fd, block_size) : ARCHIVE_FATAL;
}

int archive_read_next_header(archive* a, archive_entry** entry) {
    const Functions* f = functions();
    return f != nullptr ? f->read_next_header(a, entry) : ARCHIVE_FATAL;
}

// The size result shares ARCHIVE_FATAL with the status wrappers; being negative, it cannot be
// mistaken for a byte count.
la_ssize_t archive_read_data(archive* a, void* buffer, size_t size) {
    const Functions* f = functions();
    return f != nullptr ? f->read_data(a, buffer, size) : ARCHIVE_FATAL;
}

int archive_read_data_block(archive* a, const void** buffer, size_t* size, la_int64_t* offset) {
    const Functions* f = functions();
    return f != nullptr ? f->read_data_block(a, buffer, size, offset) : ARCHIVE_FATAL;
}

int archive_filter_code(archive* a, int n) {
    const Functions* f = functions();
    return f != nullptr ? f->filter_code(a, n) : ARCHIVE_FATAL;
}

// Same null fallback as archive_read_new, for the writer that puts entries onto disk.
archive* archive_write_disk_new() {
    const Functions* f = functions();
    return f != nullptr ? f->write_disk_new() : nullptr;
}

int archive_write_free(archive* a) {
    const Functions* f = functions();
    return f != nullptr ? f->write_free(a) : ARCHIVE_FATAL;
}

int archive_write_disk_set_options(archive* a, int flags) {
    const Functions* f = functions();
    return f != nullptr ? f->write_disk_set_options(a, flags) : ARCHIVE_FATAL;
}

int archive_write_header(archive* a, archive_entry* entry) {
    const Functions* f = functions();
    return f != nullptr ? f->write_header(a, entry) : ARCHIVE_FATAL;
}

// As with archive_read_data, the byte count becomes ARCHIVE_FATAL when nothing is loaded.
la_ssize_t archive_write_data_block(archive* a, const void* buffer, size_t size, la_int64_t offset) {
    const Functions* f = functions();
    return f != nullptr ? f->write_data_block(a, buffer, size, offset) : ARCHIVE_FATAL;
}

int archive_write_finish_entry(archive* a) {
    const Functions* f = functions();
    return f != nullptr ? f->write_finish_entry(a) : ARCHIVE_FATAL;
}

int archive_write_close(archive* a) {
    const Functions* f = functions();
    return f != nullptr ? f->write_close(a) : ARCHIVE_FATAL;
}

// Checks library() directly rather than functions() because, unloaded, it still returns text: the
// recorded failure, or the prefix when none was recorded. That text lives in the static Library,
// so the pointer stays valid for the whole process.
const char* archive_error_string(archive* a) {
    const Library& opened = library();
    if (opened.loaded) return opened.functions.error_string(a);
    return opened.failure.empty() ? load_failure_prefix.data() : opened.failure.c_str();
}

// Zero when unloaded, so a caller mapping the errno sees no system error behind a load failure.
int archive_errno(archive* a) {
    const Functions* f = functions();
    return f != nullptr ? f->errno_of(a) : 0;
}

// This and archive_entry_set_perm simply skip the call when the library is not loaded.
void archive_entry_free(archive_entry* entry) {
    const Functions* f = functions();
    if (f != nullptr) f->entry_free(entry);
}

// Entry text accessors return null unloaded, which callers must already handle since libarchive
// gives null for an absent path or link target.
const char* archive_entry_pathname(archive_entry* entry) {
    const Functions* f = functions();
    return f != nullptr ? f->entry_pathname(entry) : nullptr;
}

const char* archive_entry_pathname_utf8(archive_entry* entry) {
    const Functions* f = functions();
    return f != nullptr ? f->entry_pathname_utf8(entry) : nullptr;
}

const char* archive_entry_symlink(archive_entry* entry) {
    const Functions* f = functions();
    return f != nullptr ? f->entry_symlink(entry) : nullptr;
}

const char* archive_entry_hardlink(archive_entry* entry) {
    const Functions* f = functions();
    return f != nullptr ? f->entry_hardlink(entry) : nullptr;
}

// Zero is no file type, so a check against AE_IFREG, AE_IFDIR or AE_IFLNK fails for every entry
// when unloaded.
mode_t archive_entry_filetype(archive_entry* entry) {
    const Functions* f = functions();
    return f != nullptr ? f->entry_filetype(entry) : 0;
}

// Zero permission bits when unloaded.
mode_t archive_entry_perm(archive_entry* entry) {
    const Functions* f = functions();
    return f != nullptr ? f->entry_perm(entry) : 0;
}

// Passes perm through unchanged; the static_assert above ties mode_t to libarchive's own mode
// type.
void archive_entry_set_perm(archive_entry* entry, mode_t perm) {
    const Functions* f = functions();
    if (f != nullptr) f->entry_set_perm(entry, perm);
}

}  // namespace velmora::libarchive
