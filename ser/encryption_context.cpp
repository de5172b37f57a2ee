/*
 * Runs the Diffie-Hellman exchange and the payload cipher on top of mbedTLS. set_up_group makes
 * the exchange state once; get_public_value has to run before derive_key, which refuses until the
 * random generator is seeded. derive_key hashes the shared secret into key_ and sets key_derived_,
 * which opens encrypt and decrypt. Both of those go through run_cipher, which builds a new cipher
 * context per call, so payloads share only the key. Library failures come back as an Error naming
 * the step, the library's text and its code.
 */
#include "ser/encryption_context.hpp"

#include <algorithm>
#include <new>
#include <string>

#include <mbedtls/bignum.h>
#include <mbedtls/cipher.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/dhm.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/sha256.h>

namespace tarko::ser {

namespace {

// 96 bytes make 768 bits, so a public value or a shared secret of this group fits in 96 bytes.
// set_up_group loads it as one big-endian number.
constexpr std::uint8_t kPrime768[96] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xC9, 0x0F, 0xDA, 0xA2, 0x21, 0x68, 0xC2, 0x34,
    0xC4, 0xC6, 0x62, 0x8B, 0x80, 0xDC, 0x1C, 0xD1, 0x29, 0x02, 0x4E, 0x08, 0x8A, 0x67, 0xCC, 0x74,
    0x02, 0x0B, 0xBE, 0xA6, 0x3B, 0x13, 0x9B, 0x22, 0x51, 0x4A, 0x08, 0x79, 0x8E, 0x34, 0x04, 0xDD,
    0xEF, 0x95, 0x19, 0xB3, 0xCD, 0x3A, 0x43, 0x1B, 0x30, 0x2B, 0x0A, 0x6D, 0xF2, 0x5F, 0x14, 0x37,
    0x4F, 0xE1, 0x35, 0x6D, 0x6D, 0x51, 0xC2, 0x45, 0xE4, 0x85, 0xB5, 0x76, 0x62, 0x5E, 0x7E, 0xC6,
    0xF4, 0x4C, 0x42, 0xE9, 0xA6, 0x3A, 0x36, 0x20, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
};

// Mixed into the generator's seed. The seeding call passes sizeof - 1, so the 13 characters go in
// without the terminating zero.
constexpr char kPersonalisation[] = "tarko-ser-dhm";

// "{step}: {library description} (ret={code})"
Error library_error(ErrorCode code, const char* step, int ret) {
    // Zero-filled, so it reads as an empty text should the library write nothing.
    char description[256] = {};
    mbedtls_strerror(ret, description, sizeof(description));
    return Error(code,
                 std::string(step) + ": " + description + " (ret=" + std::to_string(ret) + ")");
}

// For the random generator, the hash and the cipher; steps of the exchange itself report through
// exchange_failure, so a caller can tell the two apart by code.
Error crypto_failure(const char* step, int ret) {
    return library_error(ErrorCode::CryptoFailure, step, ret);
}
Error exchange_failure(const char* step, int ret) {
    return library_error(ErrorCode::KeyExchangeFailure, step, ret);
}
// For calls made too early and for state that could not be allocated; there is no library code to
// report here.
Error not_ready(const char* text) {
    return Error(ErrorCode::CryptoNotReady, text);
}

// Owns one mbedTLS big number for the length of a scope.
struct Mpi {
    mbedtls_mpi value;
    // Initialising first makes the free in the destructor valid even when a later load fails and
    // the function returns early.
    Mpi() { mbedtls_mpi_init(&value); }
    ~Mpi() { mbedtls_mpi_free(&value); }
    // A big number holds a pointer to its digits; a memberwise copy would free them twice.
    Mpi(const Mpi&) = delete;
    Mpi& operator=(const Mpi&) = delete;
};

}  // namespace

std::span<const std::uint8_t> dh_prime() {
    return kPrime768;
}

// The seeded generator keeps a pointer to `entropy`, so this object must stay at one address. It
// lives on the heap and cannot be copied for that reason. The two flags are separate so that a
// failed group setup can be tried again without seeding again.
struct EncryptionContext::State {
    mbedtls_dhm_context dhm;
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    bool rng_ready{false};
    bool dh_ready{false};

    State() {
        mbedtls_dhm_init(&dhm);
        mbedtls_entropy_init(&entropy);
        mbedtls_ctr_drbg_init(&drbg);
    }
    ~State() {
        // The generator goes before the entropy context it points to.
        mbedtls_dhm_free(&dhm);
        mbedtls_ctr_drbg_free(&drbg);
        mbedtls_entropy_free(&entropy);
    }
    State(const State&) = delete;
    State& operator=(const State&) = delete;
};

// The key-exchange state is made at the first exchange: seeding the entropy
// sources costs most of a millisecond, and most connections never encrypt.
EncryptionContext::EncryptionContext() = default;

// Wipes the key with the library's zeroize, because a plain memset on a dying object may be
// optimised away.
EncryptionContext::~EncryptionContext() {
    mbedtls_platform_zeroize(key_.data(), key_.size());
}

// Can be called repeatedly: after a success it returns at once, which keeps the key pair the same,
// and after a failure it resumes with seeding or with the group, whichever is still open.
Status EncryptionContext::set_up_group() {
    if (!state_) {
        // A failed allocation gives null here and becomes a CryptoNotReady error below instead of
        // an exception.
        state_.reset(new (std::nothrow) State());
    }
    if (!state_) {
        return not_ready("Crypto context uninitialized");
    }
    State& s = *state_;
    if (s.dh_ready) {
        return {};
    }
    if (!s.rng_ready) {
        const int ret = mbedtls_ctr_drbg_seed(
            &s.drbg, mbedtls_entropy_func, &s.entropy,
            reinterpret_cast<const unsigned char*>(kPersonalisation), sizeof(kPersonalisation) - 1);
        if (ret != 0) {
            return crypto_failure("RNG seed failed", ret);
        }
        s.rng_ready = true;
    }

    // An earlier attempt may have failed halfway and left numbers behind; start from an empty
    // context.
    mbedtls_dhm_free(&s.dhm);
    mbedtls_dhm_init(&s.dhm);
    Mpi prime;
    Mpi generator;
    if (int ret = mbedtls_mpi_read_binary(&prime.value, kPrime768, sizeof(kPrime768)); ret != 0) {
        return exchange_failure("Failed to load DH param P", ret);
    }
    if (int ret = mbedtls_mpi_lset(&generator.value, kDhGenerator); ret != 0) {
        return exchange_failure("Failed to load DH param G", ret);
    }
    // The library copies both numbers, so the local ones may be freed on return.
    if (int ret = mbedtls_dhm_set_group(&s.dhm, &prime.value, &generator.value); ret != 0) {
        return exchange_failure("Failed to set DH group", ret);
    }
    const std::size_t prime_length = mbedtls_mpi_size(&s.dhm.P);
    Bytes public_value(prime_length);
    // Picks the private exponent and keeps it, with the public value GX, inside the context. The
    // bytes exported to public_value are not used further; get_public_value reads GX instead.
    if (int ret =
            mbedtls_dhm_make_public(&s.dhm, static_cast<int>(prime_length), public_value.data(),
                                    public_value.size(), mbedtls_ctr_drbg_random, &s.drbg);
        ret != 0) {
        return exchange_failure("Failed to generate DH public key", ret);
    }
    // Set after the last step that can fail, so true means a complete key pair.
    s.dh_ready = true;
    return {};
}

Result<Bytes> EncryptionContext::get_public_value() {
    if (auto ready = set_up_group(); !ready) {
        return std::move(ready).error();
    }
    Mpi own;
    if (int ret = mbedtls_mpi_copy(&own.value, &state_->dhm.GX); ret != 0) {
        return exchange_failure("Failed to retrieve DH public value", ret);
    }
    // The size of the number itself, not of the prime: a value below 2^760 takes 95 bytes or fewer
    // instead of 96.
    const std::size_t size = mbedtls_mpi_size(&own.value);
    if (size == 0) {
        return Error(ErrorCode::KeyExchangeFailure, "DH public key size is invalid (0)");
    }
    Bytes out(size);
    if (int ret = mbedtls_mpi_write_binary(&own.value, out.data(), out.size()); ret != 0) {
        return exchange_failure("Failed to serialize DH public key", ret);
    }
    return out;
}

// May run again with another peer value: the key pair is reused and the new key replaces the old
// one.
Status EncryptionContext::derive_key(std::span<const std::uint8_t> peer_public_value) {
    // Our key pair comes first (get_public_value); without it nothing was
    // ever seeded.
    if (!state_ || !state_->rng_ready) {
        return not_ready("RNG not ready");
    }
    if (peer_public_value.empty()) {
        return Error(ErrorCode::KeyExchangeFailure, "Peer public key is empty");
    }
    // Usually returns at once; it finishes the group when an earlier call got as far as seeding
    // and then failed.
    if (auto ready = set_up_group(); !ready) {
        return std::move(ready).error();
    }
    State& s = *state_;

    int ret = mbedtls_dhm_read_public(&s.dhm, peer_public_value.data(), peer_public_value.size());
    if (ret == 0) {
        // The peer's value must lie in [2, P - 2]; 0, 1 and P - 1 would pin the
        // secret to a value an eavesdropper knows. Checked here so that the
        // answer names the peer's value rather than the secret computation.
        Mpi upper;
        ret = mbedtls_mpi_sub_int(&upper.value, &s.dhm.P, 2);
        if (ret == 0 && (mbedtls_mpi_cmp_int(&s.dhm.GY, 2) < 0 ||
                         mbedtls_mpi_cmp_mpi(&s.dhm.GY, &upper.value) > 0)) {
            // Borrows the library's own code, so both kinds of refusal leave through the one
            // return below.
            ret = MBEDTLS_ERR_DHM_BAD_INPUT_DATA;
        }
    }
    if (ret != 0) {
        return exchange_failure("Failed to read peer public key", ret);
    }

    const std::size_t prime_length = mbedtls_mpi_size(&s.dhm.P);
    if (prime_length == 0) {
        return Error(ErrorCode::KeyExchangeFailure, "DH modulus length is 0");
    }
    Bytes secret(prime_length);
    // Wipes the secret on every way out from here, errors included. Declared after `secret`, it is
    // destroyed first, while the buffer still exists.
    struct Wipe {
        Bytes& bytes;
        ~Wipe() { mbedtls_platform_zeroize(bytes.data(), bytes.size()); }
    } wipe{secret};

    std::size_t secret_length = 0;
    // The random function is used to blind the computation. The result may carry leading zeros,
    // which are stripped below.
    ret = mbedtls_dhm_calc_secret(&s.dhm, secret.data(), secret.size(), &secret_length,
                                  mbedtls_ctr_drbg_random, &s.drbg);
    if (ret != 0) {
        return exchange_failure("Failed to calculate shared secret", ret);
    }
    if (secret_length == 0 || secret_length > secret.size()) {
        return Error(ErrorCode::KeyExchangeFailure, "Calculated secret length is invalid");
    }
    // Minimal big-endian form; an all-zero secret is the single byte 0.
    const auto begin = secret.begin();
    const auto end = begin + static_cast<std::ptrdiff_t>(secret_length);
    // For example 00 00 5A 10 is hashed as 5A 10. When no byte differs from zero, stepping back
    // one keeps the range non-empty, so `*first` is valid.
    auto first = std::find_if(begin, end, [](std::uint8_t b) { return b != 0; });
    if (first == end) {
        first = end - 1;
    }
    std::array<std::uint8_t, kKeySize> digest{};
    // The final 0 selects SHA-256 rather than SHA-224; its 32 bytes are used whole as the AES-256
    // key.
    ret = mbedtls_sha256_ret(&*first, static_cast<std::size_t>(end - first), digest.data(), 0);
    if (ret != 0) {
        return crypto_failure("KDF (SHA256) failed", ret);
    }
    // The first write to key_, after everything that can fail.
    key_ = digest;
    key_derived_ = true;
    mbedtls_platform_zeroize(digest.data(), digest.size());
    return {};
}

Result<Bytes> EncryptionContext::encrypt(std::span<const std::uint8_t> payload) const {
    if (!key_derived_) {
        return not_ready("Encryption disabled: Shared key not derived");
    }
    return run_cipher(payload, true);
}

Result<Bytes> EncryptionContext::decrypt(std::span<const std::uint8_t> payload) const {
    if (!key_derived_) {
        return not_ready("Decryption disabled: Shared key not derived");
    }
    return run_cipher(payload, false);
}

// Serves both directions; only the key setup and the error texts differ. Padding adds 1 to 16
// bytes when encrypting: 15 bytes become 16, and 16 become 32.
Result<Bytes> EncryptionContext::run_cipher(std::span<const std::uint8_t> input,
                                            bool encrypting) const {
    const mbedtls_cipher_info_t* info = mbedtls_cipher_info_from_type(MBEDTLS_CIPHER_AES_256_CBC);
    if (!info) {
        return Error(ErrorCode::CryptoFailure, "MBEDTLS_CIPHER_AES_256_CBC algorithm unavailable");
    }
    struct Cipher {
        mbedtls_cipher_context_t context;
        // Initialised at once so that the destructor can free the context on any early return.
        Cipher() { mbedtls_cipher_init(&context); }
        ~Cipher() { mbedtls_cipher_free(&context); }
    } cipher;
    mbedtls_cipher_context_t* ctx = &cipher.context;

    if (int ret = mbedtls_cipher_setup(ctx, info); ret != 0) {
        return crypto_failure("Cipher setup failed", ret);
    }
    if (int ret = mbedtls_cipher_set_padding_mode(ctx, MBEDTLS_PADDING_PKCS7); ret != 0) {
        return crypto_failure("Failed to set padding mode", ret);
    }
    // The length is in bits: 32 * 8 = 256. The direction is fixed here for the calls that follow.
    if (int ret = mbedtls_cipher_setkey(ctx, key_.data(), static_cast<int>(kKeySize * 8),
                                        encrypting ? MBEDTLS_ENCRYPT : MBEDTLS_DECRYPT);
        ret != 0) {
        return crypto_failure("Failed to set AES key", ret);
    }
    // Every message starts from a zero IV: that is what the clients do.
    const std::uint8_t iv[16] = {};
    if (int ret = mbedtls_cipher_set_iv(ctx, iv, sizeof(iv)); ret != 0) {
        return crypto_failure("Failed to set IV", ret);
    }
    // Drops any buffered partial block before the first update.
    if (int ret = mbedtls_cipher_reset(ctx); ret != 0) {
        return crypto_failure("Cipher reset failed", ret);
    }

    constexpr std::size_t kBlock = 16;
    Bytes out;
    try {
        // One spare block holds the padding. Encrypting 20 bytes gets a buffer of 36: update
        // writes 16, finish writes 16, and the result is cut to 32.
        out.resize(input.size() + kBlock);
    } catch (const std::bad_alloc&) {
        return Error(ErrorCode::CryptoFailure,
                     "Failed to allocate buffer for encryption/decryption");
    }
    std::size_t produced = 0;
    if (int ret = mbedtls_cipher_update(ctx, input.data(), input.size(), out.data(), &produced);
        ret != 0) {
        return crypto_failure(encrypting ? "Encrypt update failed" : "Decrypt update failed", ret);
    }
    std::size_t finished = 0;
    // When decrypting, update holds the last block back and finish strips its padding, so an input
    // that is empty or not a multiple of 16 bytes, or has bad padding, fails here.
    if (int ret = mbedtls_cipher_finish(ctx, out.data() + produced, &finished); ret != 0) {
        return crypto_failure(encrypting
                                  ? "Encrypt finish failed"
                                  : "Decrypt finish failed (possible bad key or corrupt data)",
                              ret);
    }
    out.resize(produced + finished);
    return out;
}

}  // namespace tarko::ser
