#include "net/crypto_api.h"

#include <dlfcn.h>

namespace velmora::libcrypto {

namespace {

// The OpenSSL 3 ABI, Debian's libssl3.
constexpr const char* library_name = "libcrypto.so.3";

struct Library {
    Api functions;
    bool loaded = false;
    std::string failure;  // when not loaded: load_failure_prefix, ": ", why
};

template <class Pointer>
void resolve(void* handle, const char* name, Pointer& slot, std::string& missing) {
    void* symbol = ::dlsym(handle, name);
    if (symbol != nullptr) {
        slot = reinterpret_cast<Pointer>(symbol);
        return;
    }
    missing += missing.empty() ? " " : ", ";
    missing += name;
}

Library open_library() noexcept {
    Library library;
    try {
        // RTLD_NOW: a library that cannot bind is refused here, not in the
        // middle of a check. RTLD_LOCAL: its symbols stay out of the global
        // scope. libcurl's TLS library, when libcurl is open too, is this
        // same object: the loader shares it by its name.
        void* handle = ::dlopen(library_name, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            const char* why = ::dlerror();
            library.failure = std::string(load_failure_prefix) + ": " + (why != nullptr ? why : library_name);
            return library;
        }
        Api& f = library.functions;
        std::string missing;
        resolve(handle, "EVP_MD_CTX_new", f.EVP_MD_CTX_new, missing);
        resolve(handle, "EVP_MD_CTX_free", f.EVP_MD_CTX_free, missing);
        resolve(handle, "EVP_sha256", f.EVP_sha256, missing);
        resolve(handle, "EVP_DigestInit_ex", f.EVP_DigestInit_ex, missing);
        resolve(handle, "EVP_DigestUpdate", f.EVP_DigestUpdate, missing);
        resolve(handle, "EVP_DigestFinal_ex", f.EVP_DigestFinal_ex, missing);
        resolve(handle, "EVP_DigestVerifyInit", f.EVP_DigestVerifyInit, missing);
        resolve(handle, "EVP_DigestVerify", f.EVP_DigestVerify, missing);
        resolve(handle, "EVP_PKEY_free", f.EVP_PKEY_free, missing);
        resolve(handle, "EVP_PKEY_CTX_new_from_name", f.EVP_PKEY_CTX_new_from_name, missing);
        resolve(handle, "EVP_PKEY_CTX_new_from_pkey", f.EVP_PKEY_CTX_new_from_pkey, missing);
        resolve(handle, "EVP_PKEY_CTX_free", f.EVP_PKEY_CTX_free, missing);
        resolve(handle, "EVP_PKEY_fromdata_init", f.EVP_PKEY_fromdata_init, missing);
        resolve(handle, "EVP_PKEY_fromdata", f.EVP_PKEY_fromdata, missing);
        resolve(handle, "EVP_PKEY_public_check", f.EVP_PKEY_public_check, missing);
        resolve(handle, "OSSL_PARAM_construct_utf8_string", f.OSSL_PARAM_construct_utf8_string, missing);
        resolve(handle, "OSSL_PARAM_construct_octet_string", f.OSSL_PARAM_construct_octet_string, missing);
        resolve(handle, "OSSL_PARAM_construct_end", f.OSSL_PARAM_construct_end, missing);
        resolve(handle, "BN_bin2bn", f.BN_bin2bn, missing);
        resolve(handle, "BN_free", f.BN_free, missing);
        resolve(handle, "ECDSA_SIG_new", f.ECDSA_SIG_new, missing);
        resolve(handle, "ECDSA_SIG_set0", f.ECDSA_SIG_set0, missing);
        resolve(handle, "ECDSA_SIG_free", f.ECDSA_SIG_free, missing);
        resolve(handle, "i2d_ECDSA_SIG", f.i2d_ECDSA_SIG, missing);
        resolve(handle, "CRYPTO_free", f.CRYPTO_free, missing);
        resolve(handle, "ERR_clear_error", f.ERR_clear_error, missing);
        if (!missing.empty()) {
            // Used whole or not at all, so no call can reach a null pointer.
            library.functions = {};
            library.failure = std::string(load_failure_prefix) + ": " + library_name + " lacks" + missing;
            ::dlclose(handle);
            return library;
        }
        library.loaded = true;
    } catch (...) {  // only std::bad_alloc building a text
        library.functions = {};
        library.failure = {};
    }
    return library;
}

const Library& library() noexcept {
    // A function-local static: opened by the first caller, thread-safe.
    static const Library opened = open_library();
    return opened;
}

}  // namespace

const Api* api() noexcept {
    const Library& opened = library();
    return opened.loaded ? &opened.functions : nullptr;
}

tl::expected<void, std::string> load() {
    const Library& opened = library();
    if (opened.loaded) return {};
    if (opened.failure.empty()) return tl::unexpected(std::string(load_failure_prefix));
    return tl::unexpected(opened.failure);
}

}  // namespace velmora::libcrypto
