/*
 * Checks a file against a published SHA-256 digest. The expected text is trimmed, lowercased and
 * validated; then the file is read in chunks through a libcrypto digest context. The result is
 * spelled as lowercase hex and compared as a string. Any failure, from opening to finalising,
 * counts as no match.
 */
#include "net/digest.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "net/crypto_api.h"
#include "util/ascii.h"
#include "util/unique_fd.h"
#include "util/utf8.h"

namespace velmora {

namespace {

// Each read asks for up to 256 KiB; a short read is fine, since the loop ends only when read
// returns 0.
constexpr size_t read_size = 256 * 1024;

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Only ever handed a context the library made, so it is loaded.
struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { libcrypto::api().EVP_MD_CTX_free(ctx); }
};

}  // namespace

bool is_sha256_hex(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!is_hex_digit(c)) return false;
    return true;
}

bool file_sha256_matches(const std::filesystem::path& path, std::string_view expected) {
    if (!is_valid_utf8(expected)) return false;
    // Lowercasing lets the later comparison be plain string equality with the lowercase hex built
    // below, so "AB12…" matches "ab12…".
    const std::string wanted = ascii_lower(std::string(trim_unicode_space(expected)));
    if (!is_sha256_hex(wanted)) return false;

    // Without libcrypto nothing can be shown to match: the download is
    // refused as damaged rather than trusted unchecked.
    if (!libcrypto::load()) return false;
    const libcrypto::Api& crypto = libcrypto::api();
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(crypto.EVP_MD_CTX_new());
    if (!ctx || crypto.EVP_DigestInit_ex(ctx.get(), crypto.EVP_sha256(), nullptr) != 1) return false;
    std::vector<unsigned char> buffer(read_size);
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0) {
            // A read interrupted by a signal is retried rather than treated as an unreadable file.
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) break;
        if (crypto.EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(n)) != 1) return false;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // SHA-256 yields 32 bytes; any other length is refused rather than compared.
    if (crypto.EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1 || length != 32) return false;
    static constexpr char hex[] = "0123456789abcdef";
    std::string actual;
    actual.reserve(64);
    for (unsigned int i = 0; i < length; ++i) {
        // High nibble first, so the byte 0x3f becomes "3f".
        actual += hex[digest[i] >> 4];
        actual += hex[digest[i] & 0x0F];
    }
    return actual == wanted;
}

}  // namespace velmora
