#pragma once
// The failure record of the serialisation layer: every encoder, decoder and
// crypto operation gives either its result or one of these.

#include <cstdint>
#include <string>
#include <utility>

namespace tarko::ser {

// Numbers are part of the system's interface; 0, 10 and 11 are unused.
enum class ErrorCode : std::uint8_t {
    PacketTooShort = 1,
    BadMagic = 2,
    Unsupported = 3,
    UnknownType = 4,
    Truncated = 5,
    Invalid = 6,
    DepthLimit = 7,
    CryptoNotReady = 8,
    CryptoFailure = 9,
    KeyExchangeFailure = 12,
    HandshakeFailure = 13,
};

struct Error {
    ErrorCode code{ErrorCode::Invalid};
    std::string message;

    Error() = default;
    Error(ErrorCode error_code, std::string text) : code(error_code), message(std::move(text)) {}

    bool operator==(const Error&) const = default;
};

}  // namespace tarko::ser
