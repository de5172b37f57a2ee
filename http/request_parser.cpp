/*
 * Cuts the input into views at line ends and copies the pieces into an HttpRequest, so the result
 * does not depend on the input's lifetime. The request line comes first and is the only part that
 * can fail; its target is split into path and query, then header lines are read until an empty
 * one, and the remaining bytes become the body. Nothing is percent-decoded on the way.
 */
#include "http/request_parser.hpp"

#include <optional>

namespace server {
namespace {

constexpr std::string_view kLineEnd = "\r\n";
constexpr std::string_view kWhiteSpace = " \t\r\n\f\v";

// The early return also covers text of nothing but white space, for which first and last would
// both be npos.
std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(kWhiteSpace);
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(kWhiteSpace);
    return text.substr(first, last - first + 1);
}

struct RequestLine {
    std::string_view method;
    std::string_view target;
    std::string_view version;
};

// The first three pieces of the line split at every blank ("GET  /" gives
// "GET", "", "/"); pieces after the third are ignored. Empty when the line
// has fewer than three pieces.
std::optional<RequestLine> split_request_line(std::string_view line) {
    // For "GET /a HTTP/1.1" the blanks are at 3 and 6 and there is no third, so version_end is the
    // line size, 15, and the version is the 8 characters from 7.
    const auto first = line.find(' ');
    if (first == std::string_view::npos)
        return std::nullopt;
    const auto second = line.find(' ', first + 1);
    if (second == std::string_view::npos)
        return std::nullopt;
    const auto third = line.find(' ', second + 1);
    const auto version_end = third == std::string_view::npos ? line.size() : third;
    return RequestLine{line.substr(0, first), line.substr(first + 1, second - first - 1),
                       line.substr(second + 1, version_end - second - 1)};
}

// "a=1&b&c=x=y" gives a -> 1, b -> "", c -> "x=y". Empty parts carry no name
// and are skipped.
void parse_query(std::string_view query, std::map<std::string, std::string>& into) {
    for (;;) {
        const auto amp = query.find('&');
        // Without a further '&', amp is npos and substr takes the whole rest, so the last part
        // needs no special case. A trailing '&' leaves an empty part, which is skipped.
        const std::string_view part = query.substr(0, amp);
        if (!part.empty()) {
            const auto equals = part.find('=');
            if (equals == std::string_view::npos) {
                into.insert_or_assign(std::string(part), std::string());
            } else {
                // Splitting at the first '=' keeps later ones in the value. "=v" is not an empty
                // part: it is stored under the empty name.
                into.insert_or_assign(std::string(part.substr(0, equals)),
                                      std::string(part.substr(equals + 1)));
            }
        }
        if (amp == std::string_view::npos)
            return;
        query.remove_prefix(amp + 1);
    }
}

}  // namespace

HttpParseResult parse_request(std::string_view input) {
    const auto request_line_end = input.find(kLineEnd);
    if (input.size() < 2 || request_line_end == std::string_view::npos) {
        return std::string("Malformed HTTP: No request line found");
    }

    const auto request_line = split_request_line(input.substr(0, request_line_end));
    if (!request_line)
        return std::string("Malformed Request Line");

    HttpRequest request;
    request.method = std::string(request_line->method);
    request.version = std::string(request_line->version);
    const std::string_view target = request_line->target;
    const auto question = target.find('?');
    request.path = std::string(target.substr(0, question));
    if (question != std::string_view::npos)
        parse_query(target.substr(question + 1), request.query);

    // Header lines up to the first empty one; an unterminated tail is not a
    // header and, without an empty line, there is no body.
    std::string_view rest = input.substr(request_line_end + kLineEnd.size());
    for (;;) {
        const auto line_end = rest.find(kLineEnd);
        // Input that ends before the empty line still succeeds, with the headers found so far.
        // Callers that need the full header block must check for its end beforehand.
        if (line_end == std::string_view::npos)
            return request;
        const std::string_view line = rest.substr(0, line_end);
        rest.remove_prefix(line_end + kLineEnd.size());
        if (line.empty())
            break;
        // The first colon separates, so "Host: a:80" gives "a:80". Lines without a colon are
        // skipped and do not fail the request.
        const auto colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        request.headers.insert_or_assign(std::string(trim(line.substr(0, colon))),
                                         std::string(trim(line.substr(colon + 1))));
    }

    request.body.assign(rest.begin(), rest.end());
    return request;
}

HttpParseResult parse_request(std::span<const std::uint8_t> input) {
    return parse_request(
        std::string_view(reinterpret_cast<const char*>(input.data()), input.size()));
}

}  // namespace server
