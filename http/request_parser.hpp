#pragma once
// Parsing of a complete HTTP request (header block received) into an
// HttpRequest. Never throws for bad input; a failure carries one of the texts
// "Malformed HTTP: No request line found" or "Malformed Request Line".

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "http/http_request.hpp"
#include "ser/result.hpp"

namespace server {

// The request, or one of the two failure texts.
using HttpParseResult = tarko::ser::Result<HttpRequest, std::string>;

HttpParseResult parse_request(std::string_view input);
HttpParseResult parse_request(std::span<const std::uint8_t> input);

}  // namespace server
