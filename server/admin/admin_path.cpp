/*
 * Turns a raw request path into the segments the admin API works on. path_segments cuts the path
 * at each slash and hands every piece to decode_path, which reads escapes through hex_digit; its
 * last steps then compare and drop segments that are already decoded.
 */
#include "server/admin/admin_path.hpp"

#include <optional>

namespace server {
namespace {

std::optional<int> hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return std::nullopt;
}

}  // namespace

std::string decode_path(std::string_view path) {
    std::string decoded;
    decoded.reserve(path.size());
    for (std::size_t i = 0; i < path.size(); ++i) {
        const char c = path[i];
        if (c == '+') {
            decoded.push_back(' ');
            continue;
        }
        // Both digits must lie inside the path: "%41" becomes "A", while "%4" and "%zz" keep their
        // "%" and the characters after it are read as usual.
        if (c == '%' && i + 2 < path.size()) {
            const auto high = hex_digit(path[i + 1]);
            const auto low = hex_digit(path[i + 2]);
            if (high && low) {
                decoded.push_back(static_cast<char>(*high * 16 + *low));
                i += 2;
                continue;
            }
        }
        decoded.push_back(c);
    }
    return decoded;
}

std::vector<std::string> path_segments(std::string_view path) {
    // Split before decoding: an id holding "/" arrives as "%2F" and stays
    // one segment.
    std::vector<std::string> segments;
    std::size_t start = 0;
    for (;;) {
        const auto slash = path.find('/', start);
        // After the last slash the count is far too large, and substr cuts it to what remains.
        segments.push_back(decode_path(path.substr(start, slash - start)));
        if (slash == std::string_view::npos)
            break;
        start = slash + 1;
    }
    if (!segments.empty() && segments.front().empty())
        segments.erase(segments.begin());
    // apps/A/lobbies/L/games/G becomes apps/A/games/G. The size is tested first so that the
    // indexed segments exist.
    if (segments.size() >= 6 && segments[0] == "apps" && segments[2] == "lobbies" &&
        segments[4] == "games")
        segments.erase(segments.begin() + 2, segments.begin() + 4);
    return segments;
}

}  // namespace server
