#pragma once
// The read-only JSON view of a running process: applications, lobbies,
// games, actors, connected clients and the loop's load statistics. Runs on
// the loop's thread, so nothing it reads changes while an answer is built;
// objects held weakly may be gone and are skipped or reported.

#include <string_view>

#include "server/admin/admin_source.hpp"
#include "server/admin/api_error.hpp"

namespace server {

// The answer for `path` (any method reads), or a not-found or argument
// error with its text.
ApiResult handle_api(AdminSource& source, std::string_view method, std::string_view path);

}  // namespace server
