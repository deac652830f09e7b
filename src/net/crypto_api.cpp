/*
 * Loads libcrypto once, on first use, and fills an Api table with its functions by name. library()
 * keeps the result in a function-local static, so every later call reuses the same outcome,
 * whether success or failure. api() hands out the table only when loading succeeded. load() turns
 * the outcome into either success or an error text.
 */
#include "net/crypto_api.h"

#include "util/dynamic_library.h"

namespace velmora::libcrypto {

namespace {

// The OpenSSL 3 ABI, Debian's libssl3.
constexpr const char* library_name = "libcrypto.so.3";

using Library = LoadedLibrary<Api>;

Library open_library() noexcept {
    // Resolves each symbol by its exact OpenSSL name into the matching field of the table.
    return load_library<Api>(library_name, load_failure_prefix, [](LibraryLoader& loader, Api& f) {
        loader.resolve("EVP_MD_CTX_new", f.EVP_MD_CTX_new);
        loader.resolve("EVP_MD_CTX_free", f.EVP_MD_CTX_free);
        loader.resolve("EVP_sha256", f.EVP_sha256);
        loader.resolve("EVP_DigestInit_ex", f.EVP_DigestInit_ex);
        loader.resolve("EVP_DigestUpdate", f.EVP_DigestUpdate);
        loader.resolve("EVP_DigestFinal_ex", f.EVP_DigestFinal_ex);
        loader.resolve("EVP_DigestVerifyInit", f.EVP_DigestVerifyInit);
        loader.resolve("EVP_DigestVerify", f.EVP_DigestVerify);
        loader.resolve("EVP_PKEY_free", f.EVP_PKEY_free);
        loader.resolve("EVP_PKEY_CTX_new_from_name", f.EVP_PKEY_CTX_new_from_name);
        loader.resolve("EVP_PKEY_CTX_new_from_pkey", f.EVP_PKEY_CTX_new_from_pkey);
        loader.resolve("EVP_PKEY_CTX_free", f.EVP_PKEY_CTX_free);
        loader.resolve("EVP_PKEY_fromdata_init", f.EVP_PKEY_fromdata_init);
        loader.resolve("EVP_PKEY_fromdata", f.EVP_PKEY_fromdata);
        loader.resolve("EVP_PKEY_public_check", f.EVP_PKEY_public_check);
        loader.resolve("OSSL_PARAM_construct_utf8_string", f.OSSL_PARAM_construct_utf8_string);
        loader.resolve("OSSL_PARAM_construct_octet_string", f.OSSL_PARAM_construct_octet_string);
        loader.resolve("OSSL_PARAM_construct_end", f.OSSL_PARAM_construct_end);
        loader.resolve("BN_bin2bn", f.BN_bin2bn);
        loader.resolve("BN_free", f.BN_free);
        loader.resolve("ECDSA_SIG_new", f.ECDSA_SIG_new);
        loader.resolve("ECDSA_SIG_set0", f.ECDSA_SIG_set0);
        loader.resolve("ECDSA_SIG_free", f.ECDSA_SIG_free);
        loader.resolve("i2d_ECDSA_SIG", f.i2d_ECDSA_SIG);
        loader.resolve("CRYPTO_free", f.CRYPTO_free);
        loader.resolve("ERR_clear_error", f.ERR_clear_error);
    });
}

const Library& library() noexcept {
    // A function-local static: opened by the first caller, thread-safe.
    static const Library opened = open_library();
    return opened;
}

}  // namespace

const Api* api() noexcept {
    const Library& opened = library();
    // Null when loading failed, so callers must check before calling through it.
    return opened.loaded ? &opened.functions : nullptr;
}

tl::expected<void, std::string> load() {
    const Library& opened = library();
    if (opened.loaded) return {};
    // A failure that has no text of its own falls back to the bare prefix.
    if (opened.failure.empty()) return tl::unexpected(std::string(load_failure_prefix));
    return tl::unexpected(opened.failure);
}

}  // namespace velmora::libcrypto
