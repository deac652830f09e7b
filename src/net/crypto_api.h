// OpenSSL's libcrypto, opened when the program first digests a file or
// checks a release signature instead of by the dynamic loader at start-up:
// mapping and relocating it before main() cost every process about 3 ms,
// more than half of what a whole `version` run needs without it, and most
// runs never use it. The types are OpenSSL's own, from its headers, which
// are only needed at build time. See util/dynamic_library.h.
#pragma once

#include <string>
#include <string_view>

#include <openssl/bn.h>
#include <openssl/core.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "util/dynamic_library.h"
#include "util/result.h"

// Every libcrypto function the program calls (OPENSSL_free is the macro
// over CRYPTO_free).
#define VELMORA_LIBCRYPTO_FUNCTIONS(X)   \
    X(EVP_MD_CTX_new)                    \
    X(EVP_MD_CTX_free)                   \
    X(EVP_sha256)                        \
    X(EVP_DigestInit_ex)                 \
    X(EVP_DigestUpdate)                  \
    X(EVP_DigestFinal_ex)                \
    X(EVP_DigestVerifyInit)              \
    X(EVP_DigestVerify)                  \
    X(EVP_PKEY_free)                     \
    X(EVP_PKEY_CTX_new_from_name)        \
    X(EVP_PKEY_CTX_new_from_pkey)        \
    X(EVP_PKEY_CTX_free)                 \
    X(EVP_PKEY_fromdata_init)            \
    X(EVP_PKEY_fromdata)                 \
    X(EVP_PKEY_public_check)             \
    X(OSSL_PARAM_construct_utf8_string)  \
    X(OSSL_PARAM_construct_octet_string) \
    X(OSSL_PARAM_construct_end)          \
    X(BN_bin2bn)                         \
    X(BN_free)                           \
    X(ECDSA_SIG_new)                     \
    X(ECDSA_SIG_set0)                    \
    X(ECDSA_SIG_free)                    \
    X(i2d_ECDSA_SIG)                     \
    X(CRYPTO_free)                       \
    X(ERR_clear_error)

namespace velmora::libcrypto {

struct Api {
    // The OpenSSL 3 ABI, Debian's libssl3.
    static constexpr const char* file = "libcrypto.so.3";
    static constexpr std::string_view failure_prefix = "libcrypto could not be loaded";
    VELMORA_LIBRARY_TABLE(VELMORA_LIBCRYPTO_FUNCTIONS)
};

// Opens the library on the first call (any thread); whether it can be used.
[[nodiscard]] inline Result<void> load() { return opened_library<Api>().status(); }
// Its functions, once load() has succeeded (every object it made shows
// that it has).
inline const Api& api() noexcept { return opened_library<Api>().api(); }

}  // namespace velmora::libcrypto
