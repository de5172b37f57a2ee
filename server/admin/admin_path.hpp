#pragma once
// How the admin API reads a request path into segments.

#include <string>
#include <string_view>
#include <vector>

namespace server {

// "+" becomes a blank and "%" with two hexadecimal digits the byte they
// give; any other "%" stays.
std::string decode_path(std::string_view path);

// The path split at every "/" and each segment decoded (so "%2F" stays
// inside its segment), empty segments kept, a leading empty segment dropped; a game addressed
// through its lobby (apps/A/lobbies/L/games/G...) loses the lobby segments.
std::vector<std::string> path_segments(std::string_view path);

}  // namespace server
