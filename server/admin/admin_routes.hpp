#pragma once
// What the admin server answers to one request: the monitor pages and their
// files, the batch endpoint, metrics, health, and everything else through
// the admin API. With an access token set, everything but /healthz and the
// static files (which hold no data) needs "Authorization: Bearer <token>".

#include <string>

#include "http/http_request.hpp"
#include "server/admin/admin_source.hpp"

namespace server {

struct AdminAccess {
    // Empty: no token needed.
    std::string token;
};

// The complete response bytes for `request`.
std::string answer_admin_request(AdminSource& source, const AdminAccess& access,
                                 const HttpRequest& request);

}  // namespace server
