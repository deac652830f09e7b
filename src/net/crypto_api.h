// OpenSSL's libcrypto, opened when the program first digests a file or
// checks a release signature instead of by the dynamic loader at start-up:
// mapping and relocating it before main() cost every process about 3 ms,
// more than half of what a whole `version` run needs without it, and most
// runs never use it. "libcrypto.so.3" is opened once per process, on first use,
// and exactly the functions this program calls are resolved; the types are
// OpenSSL's own, from its headers, which are only needed at build time.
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
#include <tl/expected.hpp>

namespace velmora::libcrypto {

// The start of the text that says the library is missing.
inline constexpr std::string_view load_failure_prefix = "libcrypto could not be loaded";

// The functions this program calls, one member per function, named as in
// OpenSSL (OPENSSL_free is the macro over CRYPTO_free). All are set.
struct Api {
    decltype(&::EVP_MD_CTX_new) EVP_MD_CTX_new = nullptr;
    decltype(&::EVP_MD_CTX_free) EVP_MD_CTX_free = nullptr;
    decltype(&::EVP_sha256) EVP_sha256 = nullptr;
    decltype(&::EVP_DigestInit_ex) EVP_DigestInit_ex = nullptr;
    decltype(&::EVP_DigestUpdate) EVP_DigestUpdate = nullptr;
    decltype(&::EVP_DigestFinal_ex) EVP_DigestFinal_ex = nullptr;
    decltype(&::EVP_DigestVerifyInit) EVP_DigestVerifyInit = nullptr;
    decltype(&::EVP_DigestVerify) EVP_DigestVerify = nullptr;
    decltype(&::EVP_PKEY_free) EVP_PKEY_free = nullptr;
    decltype(&::EVP_PKEY_CTX_new_from_name) EVP_PKEY_CTX_new_from_name = nullptr;
    decltype(&::EVP_PKEY_CTX_new_from_pkey) EVP_PKEY_CTX_new_from_pkey = nullptr;
    decltype(&::EVP_PKEY_CTX_free) EVP_PKEY_CTX_free = nullptr;
    decltype(&::EVP_PKEY_fromdata_init) EVP_PKEY_fromdata_init = nullptr;
    decltype(&::EVP_PKEY_fromdata) EVP_PKEY_fromdata = nullptr;
    decltype(&::EVP_PKEY_public_check) EVP_PKEY_public_check = nullptr;
    decltype(&::OSSL_PARAM_construct_utf8_string) OSSL_PARAM_construct_utf8_string = nullptr;
    decltype(&::OSSL_PARAM_construct_octet_string) OSSL_PARAM_construct_octet_string = nullptr;
    decltype(&::OSSL_PARAM_construct_end) OSSL_PARAM_construct_end = nullptr;
    decltype(&::BN_bin2bn) BN_bin2bn = nullptr;
    decltype(&::BN_free) BN_free = nullptr;
    decltype(&::ECDSA_SIG_new) ECDSA_SIG_new = nullptr;
    decltype(&::ECDSA_SIG_set0) ECDSA_SIG_set0 = nullptr;
    decltype(&::ECDSA_SIG_free) ECDSA_SIG_free = nullptr;
    decltype(&::i2d_ECDSA_SIG) i2d_ECDSA_SIG = nullptr;
    decltype(&::CRYPTO_free) CRYPTO_free = nullptr;
    decltype(&::ERR_clear_error) ERR_clear_error = nullptr;
};

// The library's functions, opened and resolved on the first call (from any
// thread; concurrent first calls wait for one another, later calls only
// read the outcome); null when it cannot be opened or lacks one of them.
// The library is never closed, so the pointers stay valid.
const Api* api() noexcept;

// Whether api() is usable; the error is load_failure_prefix, ": " and the
// loader's reason.
tl::expected<void, std::string> load();

}  // namespace velmora::libcrypto
