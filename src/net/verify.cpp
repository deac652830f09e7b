#include "net/verify.h"

#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include <openssl/core_names.h>
#include <nlohmann/json.hpp>

#include "net/crypto_api.h"
#include "net/http.h"
#include "util/file_io.h"
#include "util/std_output.h"

namespace velmora {

namespace {

constexpr size_t p256_coordinates = 64;  // X||Y of a key, r||s of a signature

// These are only ever handed objects the library made, so it is loaded.
struct PkeyFree {
    void operator()(EVP_PKEY* key) const { libcrypto::api().EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* ctx) const { libcrypto::api().EVP_PKEY_CTX_free(ctx); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { libcrypto::api().EVP_MD_CTX_free(ctx); }
};
struct SigFree {
    void operator()(ECDSA_SIG* sig) const { libcrypto::api().ECDSA_SIG_free(sig); }
};
struct BnFree {
    void operator()(BIGNUM* bn) const { libcrypto::api().BN_free(bn); }
};
struct OpensslFree {
    void operator()(unsigned char* bytes) const { libcrypto::api().CRYPTO_free(bytes, OPENSSL_FILE, OPENSSL_LINE); }
};

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Standard Base64 with padding, nothing else: no white space, no missing
// padding, no bits set past the last byte. One text has one decoding.
std::optional<std::vector<unsigned char>> decode_base64(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    size_t padding = 0;
    if (text.ends_with("=="))
        padding = 2;
    else if (text.ends_with("="))
        padding = 1;
    std::vector<unsigned char> out;
    out.reserve(text.size() / 4 * 3);
    for (size_t group = 0; group < text.size(); group += 4) {
        const bool last = group + 4 == text.size();
        const size_t symbols = last ? 4 - padding : 4;
        std::uint32_t bits = 0;
        for (size_t i = 0; i < 4; ++i) {
            int value = 0;
            if (i < symbols) {
                value = base64_value(text[group + i]);
                if (value < 0) return std::nullopt;
            }
            bits = (bits << 6) | static_cast<std::uint32_t>(value);
        }
        out.push_back(static_cast<unsigned char>(bits >> 16));
        if (symbols >= 3) out.push_back(static_cast<unsigned char>(bits >> 8));
        if (symbols == 4) out.push_back(static_cast<unsigned char>(bits));
        if (symbols == 2 && (bits & 0xFFFF) != 0) return std::nullopt;
        if (symbols == 3 && (bits & 0xFF) != 0) return std::nullopt;
    }
    return out;
}

// The key as the SEC1 uncompressed point 0x04||X||Y on P-256; none when the
// point is not on the curve.
std::unique_ptr<EVP_PKEY, PkeyFree> load_public_key(const libcrypto::Api& c, std::span<const unsigned char> xy) {
    std::array<unsigned char, 1 + p256_coordinates> point{};
    point[0] = 0x04;
    std::memcpy(point.data() + 1, xy.data(), p256_coordinates);
    char group[] = "prime256v1";
    const OSSL_PARAM params[] = {
        c.OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
        c.OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
        c.OSSL_PARAM_construct_end(),
    };
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(c.EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (!ctx || c.EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
    EVP_PKEY* raw = nullptr;
    if (c.EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, const_cast<OSSL_PARAM*>(params)) != 1) return nullptr;
    std::unique_ptr<EVP_PKEY, PkeyFree> key(raw);
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> check(c.EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    if (!check || c.EVP_PKEY_public_check(check.get()) != 1) return nullptr;
    return key;
}

// r||s as the DER form OpenSSL verifies.
std::optional<std::vector<unsigned char>> signature_der(const libcrypto::Api& c, std::span<const unsigned char> rs) {
    std::unique_ptr<BIGNUM, BnFree> r(c.BN_bin2bn(rs.data(), 32, nullptr));
    std::unique_ptr<BIGNUM, BnFree> s(c.BN_bin2bn(rs.data() + 32, 32, nullptr));
    std::unique_ptr<ECDSA_SIG, SigFree> sig(c.ECDSA_SIG_new());
    if (!r || !s || !sig || c.ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) return std::nullopt;
    r.release();
    s.release();
    unsigned char* der = nullptr;
    const int length = c.i2d_ECDSA_SIG(sig.get(), &der);
    if (length <= 0) return std::nullopt;
    std::unique_ptr<unsigned char, OpensslFree> owned(der);
    return std::vector<unsigned char>(der, der + length);
}

bool ecdsa_p256_sha256_verify(const libcrypto::Api& c, std::span<const unsigned char> key_xy,
                              std::span<const unsigned char> rs, std::string_view message) {
    const auto key = load_public_key(c, key_xy);
    if (!key) return false;
    const auto der = signature_der(c, rs);
    if (!der) return false;
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(c.EVP_MD_CTX_new());
    if (!ctx || c.EVP_DigestVerifyInit(ctx.get(), nullptr, c.EVP_sha256(), nullptr, key.get()) != 1) return false;
    return c.EVP_DigestVerify(ctx.get(), der->data(), der->size(),
                              reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

}  // namespace

std::optional<std::string> signed_manifest_text(std::string_view kind, const Json& manifest) {
    if (!manifest.is_object()) return std::nullopt;
    std::string text(build::signing_tag);
    text += "\nkind=";
    text += kind;
    for (const char* key : {"version", "build", "url", "sha256", "minimumSystemVersion"}) {
        text += '\n';
        text += key;
        text += '=';
        const auto found = manifest.find(key);
        if (found == manifest.end() || found->is_null()) continue;
        if (!found->is_string()) return std::nullopt;
        const auto& value = found->get_ref<const std::string&>();
        if (value.find_first_of("\r\n") != std::string::npos) return std::nullopt;
        text += value;
    }
    return text;
}

bool verify_release_signature(std::string_view kind, const Json& manifest, std::span<const build::ReleaseKey> keys) {
    if (!manifest.is_object()) return false;
    const auto key_id = manifest.find("keyId");
    const auto signature = manifest.find("signature");
    if (key_id == manifest.end() || !key_id->is_string() || signature == manifest.end() || !signature->is_string())
        return false;
    const auto text = signed_manifest_text(kind, manifest);
    if (!text) return false;
    const build::ReleaseKey* key = nullptr;
    for (const auto& candidate : keys)
        if (candidate.id == key_id->get_ref<const std::string&>()) key = &candidate;
    if (key == nullptr) return false;
    const auto key_bytes = decode_base64(key->public_key_base64);
    const auto signature_bytes = decode_base64(signature->get_ref<const std::string&>());
    if (!key_bytes || key_bytes->size() != p256_coordinates || !signature_bytes ||
        signature_bytes->size() != p256_coordinates)
        return false;
    // Without libcrypto no signature can be shown to hold: unsigned.
    if (!libcrypto::load()) return false;
    const libcrypto::Api& crypto = libcrypto::api();
    const bool signed_ok = ecdsa_p256_sha256_verify(crypto, *key_bytes, *signature_bytes, *text);
    // A failed check leaves its reasons in OpenSSL's per-thread queue; they
    // must not show up as the cause of some later, unrelated failure.
    crypto.ERR_clear_error();
    return signed_ok;
}

bool verify_release_signature(std::string_view kind, const Json& manifest) {
    return verify_release_signature(kind, manifest, build::release_keys);
}

int verify_command(std::span<const std::string> words) {
    if (words.size() < 2) {
        write_stderr("Usage: velmora-sync verify <sync|linux|mac|windows> <file or URL>\n");
        return exit_usage;
    }
    const std::string& kind = words[0];
    const std::string& where = words[1];
    Json manifest;
    // Which words are addresses is decided by their start alone; fetch_manifest
    // then refuses one that url_allowed does not pass (a user name in it, say),
    // rather than reading a file of that name.
    if (where.starts_with("https://") || where.starts_with("http://127.0.0.1:")) {
        const std::string candidates[] = {where};
        auto fetched = fetch_manifest("reading the manifest", candidates);
        if (!fetched) {
            write_stderr(where + ": " + fetched.error().detail + "\n");
            return exit_failed;
        }
        manifest = std::move(*fetched);
    } else {
        // Up to one byte past the cap, so a longer file is judged without
        // being read whole, and a pipe or device that never ends is left.
        auto text = read_file(where, max_manifest_bytes);
        if (!text) {
            // The system's text alone: the path is already in front of it.
            write_stderr(where + ": " + std::strerror(text.error().code) + "\n");
            return exit_failed;
        }
        // The same cap as a manifest fetched over HTTP, and the same verdict
        // on a longer one.
        if (text->size() > max_manifest_bytes) {
            write_stderr(where + ": not a JSON object\n");
            return exit_failed;
        }
        auto parsed = parse_json(*text, DuplicateKeys::refuse);
        if (!parsed || !parsed->is_object()) {
            write_stderr(where + ": " + (parsed ? std::string("not a JSON object") : parsed.error().message) + "\n");
            return exit_failed;
        }
        manifest = std::move(*parsed);
    }
    // A verdict needs the library; without it the user learns why instead
    // of reading "NOT signed" about a manifest that may well be signed.
    if (auto loaded = libcrypto::load(); !loaded) {
        write_stderr(where + ": " + loaded.error().message + "\n");
        return exit_failed;
    }
    if (verify_release_signature(kind, manifest)) {
        write_stdout(where + ": signed by Velmora's release key (" + kind + ")\n");
        return exit_ok;
    }
    write_stdout(where + ": NOT signed by Velmora's release key (" + kind + ")\n");
    return exit_failed;
}

}  // namespace velmora
