// Feeds arbitrary bytes to the HTTP request parser. Besides memory safety it
// checks the parser's promises: a failure carries one of its two texts, and a
// parsed request is made of pieces of the input.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "http/request_parser.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto result = server::parse_request(std::span<const std::uint8_t>(data, size));
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (!result.has_value()) {
        if (result.error() != "Malformed HTTP: No request line found" &&
            result.error() != "Malformed Request Line") {
            std::abort();
        }
        return 0;
    }
    const server::HttpRequest& request = result.value();
    if (input.substr(0, request.method.size()) != request.method)
        std::abort();
    if (input.find("\r\n") == std::string_view::npos)
        std::abort();
    if (request.body.size() > size)
        std::abort();
    const std::string_view body(reinterpret_cast<const char*>(request.body.data()),
                                request.body.size());
    if (!body.empty() && input.substr(size - body.size()) != body)
        std::abort();
    return 0;
}
