#pragma once
// Per-connection payload encryption: a Diffie-Hellman key exchange (768-bit
// MODP group, generator 22) agrees on an AES-256 key, then every payload is
// encrypted on its own with AES-256-CBC, PKCS#7 padding and a zero IV.
// Those choices are what the clients speak; they are not ours to change.
//
// One context per protocol object; never shared, never locked.

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "ser/result.hpp"
#include "ser/value.hpp"

namespace tarko::ser {

class EncryptionContext {
public:
    static constexpr std::size_t kKeySize = 32;

    EncryptionContext();
    ~EncryptionContext();
    EncryptionContext(const EncryptionContext&) = delete;
    EncryptionContext& operator=(const EncryptionContext&) = delete;

    // Our public value, big-endian without leading zeros. The first call seeds
    // the random generator and makes the key pair, which is then kept for the
    // context's whole life.
    Result<Bytes> get_public_value();

    // Derives the shared key from the peer's public value: SHA-256 of the
    // minimal big-endian shared secret. On failure a previous key stays.
    Status derive_key(std::span<const std::uint8_t> peer_public_value);

    // Payload encryption with the derived key; refused before derivation.
    Result<Bytes> encrypt(std::span<const std::uint8_t> payload) const;
    Result<Bytes> decrypt(std::span<const std::uint8_t> payload) const;

    bool key_derived() const noexcept { return key_derived_; }
    const std::array<std::uint8_t, kKeySize>& key() const noexcept { return key_; }

    // The key-exchange state (mbedTLS contexts); null until the first key
    // exchange, or when its creation failed.
    struct State;

private:
    Status set_up_group();
    Result<Bytes> run_cipher(std::span<const std::uint8_t> input, bool encrypting) const;

    std::array<std::uint8_t, kKeySize> key_{};
    bool key_derived_{false};
    std::unique_ptr<State> state_;
};

// The group's prime: the 768-bit MODP prime of RFC 2409 (First Oakley Group),
// big-endian.
std::span<const std::uint8_t> dh_prime();
inline constexpr std::uint8_t kDhGenerator = 22;

}  // namespace tarko::ser
