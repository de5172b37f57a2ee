#pragma once
// Base64 as JSON Web Tokens (RFC 7515: URL-safe alphabet, no padding) and
// JSON bodies (standard alphabet, padded) use it.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace server {

// The bytes of unpadded base64url text; nothing for a character outside the
// alphabet, padding, a length no encoder writes (4n + 1), or stray bits
// after the last whole byte.
std::optional<std::string> base64url_decode(std::string_view text);
std::string base64url_encode(std::string_view bytes);

std::string base64_encode(std::span<const std::uint8_t> bytes);

}  // namespace server
