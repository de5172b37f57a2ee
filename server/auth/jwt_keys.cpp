#include "server/auth/jwt_keys.hpp"

#include <mbedtls/bignum.h>
#include <mbedtls/ecdsa.h>
#include <mbedtls/ecp.h>
#include <mbedtls/md.h>
#include <mbedtls/pk.h>

#include <array>

namespace server {
namespace {

using tarko::ser::Result;

constexpr std::string_view kKidLine = "kid:";
constexpr std::string_view kPemBegin = "-----BEGIN";
constexpr std::size_t kMinRsaBits = 2048;

mbedtls_md_type_t hash_of(JwtAlgorithm algorithm) {
    switch (algorithm) {
        case JwtAlgorithm::HS256:
        case JwtAlgorithm::RS256:
        case JwtAlgorithm::ES256:
            return MBEDTLS_MD_SHA256;
        case JwtAlgorithm::HS384:
        case JwtAlgorithm::RS384:
        case JwtAlgorithm::ES384:
            return MBEDTLS_MD_SHA384;
        default:
            return MBEDTLS_MD_SHA512;
    }
}

JwtKeyKind kind_of(JwtAlgorithm algorithm) {
    switch (algorithm) {
        case JwtAlgorithm::HS256:
        case JwtAlgorithm::HS384:
        case JwtAlgorithm::HS512:
            return JwtKeyKind::Hmac;
        case JwtAlgorithm::RS256:
        case JwtAlgorithm::RS384:
        case JwtAlgorithm::RS512:
            return JwtKeyKind::Rsa;
        default:
            return JwtKeyKind::Ec;
    }
}

mbedtls_ecp_group_id curve_of(JwtAlgorithm algorithm) {
    switch (algorithm) {
        case JwtAlgorithm::ES256:
            return MBEDTLS_ECP_DP_SECP256R1;
        case JwtAlgorithm::ES384:
            return MBEDTLS_ECP_DP_SECP384R1;
        case JwtAlgorithm::ES512:
            return MBEDTLS_ECP_DP_SECP521R1;
        default:
            return MBEDTLS_ECP_DP_NONE;
    }
}

// Compares without a data-dependent early exit, so that the time taken does
// not tell a forger how many leading bytes were right.
bool equal_in_constant_time(const unsigned char* a, const unsigned char* b, std::size_t size) {
    unsigned char difference = 0;
    for (std::size_t i = 0; i < size; ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r' ||
                             text.front() == '\n'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                             text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

}  // namespace

struct JwtKey::PublicKey {
    mbedtls_pk_context pk;
    PublicKey() { mbedtls_pk_init(&pk); }
    ~PublicKey() { mbedtls_pk_free(&pk); }
    PublicKey(const PublicKey&) = delete;
    PublicKey& operator=(const PublicKey&) = delete;
};

JwtKey::JwtKey(std::string kid, JwtKeyKind kind) : kid_(std::move(kid)), kind_(kind) {}
JwtKey::JwtKey(JwtKey&&) noexcept = default;
JwtKey& JwtKey::operator=(JwtKey&&) noexcept = default;
JwtKey::~JwtKey() {
    // Not left behind in freed memory.
    std::fill(hmac_key_.begin(), hmac_key_.end(), '\0');
}

Result<JwtKey, std::string> JwtKey::parse(std::string kid, std::string_view text) {
    if (text.find(kPemBegin) == std::string_view::npos) {
        if (text.empty())
            return std::string("an HMAC key is empty");
        JwtKey key(std::move(kid), JwtKeyKind::Hmac);
        key.hmac_key_ = std::string(text);
        return key;
    }
    const std::string_view pem = trim(text);
    if (pem.find(kPemBegin, 1) != std::string_view::npos)
        return std::string("more than one PEM block without a 'kid:' line between them");
    auto public_key = std::make_unique<PublicKey>();
    // mbedTLS reads PEM text only with its terminating NUL counted.
    const std::string terminated(pem);
    if (mbedtls_pk_parse_public_key(&public_key->pk,
                                    reinterpret_cast<const unsigned char*>(terminated.c_str()),
                                    terminated.size() + 1) != 0)
        return std::string("a PEM block is not a public key (-----BEGIN PUBLIC KEY-----)");
    JwtKeyKind kind;
    switch (mbedtls_pk_get_type(&public_key->pk)) {
        case MBEDTLS_PK_RSA:
            kind = JwtKeyKind::Rsa;
            break;
        case MBEDTLS_PK_ECKEY:
        case MBEDTLS_PK_ECDSA:
            kind = JwtKeyKind::Ec;
            break;
        default:
            return std::string("a public key is neither RSA nor EC");
    }
    JwtKey key(std::move(kid), kind);
    key.public_key_ = std::move(public_key);
    return key;
}

bool JwtKey::fits(JwtAlgorithm algorithm) const {
    if (kind_of(algorithm) != kind_)
        return false;
    switch (kind_) {
        case JwtKeyKind::Hmac:
            return hmac_key_.size() >=
                   mbedtls_md_get_size(mbedtls_md_info_from_type(hash_of(algorithm)));
        case JwtKeyKind::Rsa:
            return mbedtls_pk_get_bitlen(&public_key_->pk) >= kMinRsaBits;
        case JwtKeyKind::Ec:
            return mbedtls_pk_ec(public_key_->pk)->grp.id == curve_of(algorithm);
    }
    return false;
}

bool JwtKey::verify(JwtAlgorithm algorithm, std::string_view input,
                    std::string_view signature) const {
    if (!fits(algorithm))
        return false;
    const mbedtls_md_info_t* md = mbedtls_md_info_from_type(hash_of(algorithm));
    const std::size_t hash_size = mbedtls_md_get_size(md);
    const auto* data = reinterpret_cast<const unsigned char*>(input.data());
    const auto* signature_bytes = reinterpret_cast<const unsigned char*>(signature.data());

    std::array<unsigned char, MBEDTLS_MD_MAX_SIZE> digest{};
    if (kind_ == JwtKeyKind::Hmac) {
        if (signature.size() != hash_size)
            return false;
        if (mbedtls_md_hmac(md, reinterpret_cast<const unsigned char*>(hmac_key_.data()),
                            hmac_key_.size(), data, input.size(), digest.data()) != 0)
            return false;
        return equal_in_constant_time(digest.data(), signature_bytes, hash_size);
    }
    if (mbedtls_md(md, data, input.size(), digest.data()) != 0)
        return false;
    if (kind_ == JwtKeyKind::Rsa) {
        // PKCS#1 v1.5, the padding of RS256/384/512; the signature is exactly
        // as long as the modulus.
        if (signature.size() != mbedtls_pk_get_len(&public_key_->pk))
            return false;
        return mbedtls_pk_verify(&public_key_->pk, hash_of(algorithm), digest.data(), hash_size,
                                 signature_bytes, signature.size()) == 0;
    }
    // ES256/384/512 sign with the raw pair R || S (RFC 7518 3.4), each as
    // long as the curve's order, rather than the DER form mbedTLS's pk layer
    // expects: hand the two numbers to the ECDSA check itself.
    mbedtls_ecp_keypair* ec = mbedtls_pk_ec(public_key_->pk);
    const std::size_t half = (ec->grp.nbits + 7) / 8;
    if (signature.size() != 2 * half)
        return false;
    mbedtls_mpi r;
    mbedtls_mpi s;
    mbedtls_mpi_init(&r);
    mbedtls_mpi_init(&s);
    const bool valid = mbedtls_mpi_read_binary(&r, signature_bytes, half) == 0 &&
                       mbedtls_mpi_read_binary(&s, signature_bytes + half, half) == 0 &&
                       mbedtls_ecdsa_verify(&ec->grp, digest.data(), hash_size, &ec->Q, &r, &s) == 0;
    mbedtls_mpi_free(&r);
    mbedtls_mpi_free(&s);
    return valid;
}

Result<std::vector<JwtKey>, std::string> parse_jwt_keys(std::string_view secret) {
    std::vector<JwtKey> keys;
    // Without any "kid:" line the whole secret is one key. A trailing line
    // break is never part of an HMAC key (files end with one).
    if (secret.find(kKidLine) != 0 && secret.find(std::string("\n") + std::string(kKidLine)) ==
                                          std::string_view::npos) {
        std::string_view text = secret;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.remove_suffix(1);
        auto key = JwtKey::parse({}, text);
        if (!key)
            return std::move(key).error();
        keys.push_back(std::move(*key));
        return keys;
    }
    std::vector<std::string_view> lines;
    for (std::string_view rest = secret; !rest.empty();) {
        const auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.push_back(line);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    std::size_t i = 0;
    while (i < lines.size() && trim(lines[i]).empty())
        ++i;
    while (i < lines.size()) {
        if (!lines[i].starts_with(kKidLine))
            return std::string("text before the first 'kid:' line");
        std::string kid(trim(lines[i].substr(kKidLine.size())));
        if (kid.empty())
            return std::string("a 'kid:' line names no key id");
        for (const auto& key : keys) {
            if (key.kid() == kid)
                return std::string("two keys have the same 'kid:'");
        }
        ++i;
        std::string body;
        if (i < lines.size() && lines[i].find(kPemBegin) != std::string_view::npos) {
            while (i < lines.size() && !lines[i].starts_with(kKidLine)) {
                body.append(lines[i]).append("\n");
                ++i;
            }
        } else if (i < lines.size() && !lines[i].starts_with(kKidLine)) {
            body = std::string(lines[i]);
            ++i;
            while (i < lines.size() && trim(lines[i]).empty())
                ++i;
        }
        auto key = JwtKey::parse(std::move(kid), body);
        if (!key)
            return std::move(key).error();
        keys.push_back(std::move(*key));
    }
    if (keys.empty())
        return std::string("no key");
    return keys;
}

}  // namespace server
