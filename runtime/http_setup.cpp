// The server manager's admin HTTP server: set up from the HTTP block, served
// once per tick, answering through the admin routes.

#include <arpa/inet.h>

#include <cstdlib>
#include <string>

#include "http/http_server.hpp"
#include "runtime/manager_admin_source.hpp"
#include "runtime/server_manager.hpp"
#include "server/admin/admin_routes.hpp"

namespace server {
namespace {

constexpr const char* kTokenVariable = "TARKO_ADMIN_TOKEN";

// 127.0.0.0/8: only this machine can reach the API.
bool is_loopback(const std::string& address) {
    in_addr parsed{};
    return ::inet_pton(AF_INET, address.c_str(), &parsed) == 1 &&
           (ntohl(parsed.s_addr) >> 24) == 127;
}

// The configured token, else the environment's; empty when neither is set.
std::string access_token(const HttpServerConfig& config) {
    if (!config.token.empty())
        return config.token;
    const char* from_environment = std::getenv(kTokenVariable);
    return from_environment != nullptr ? from_environment : "";
}

}  // namespace

void ServerManager::setup_http_server() {
    if (!http_config_ || !http_config_->enabled) {
        logger_->debug("HTTP Server disabled in config.");
        return;
    }
    const HttpServerConfig& config = *http_config_;
    logger_->info("Initializing HTTP Server on port {}", config.port);

    AdminAccess access{access_token(config)};
    // Child processes serve admin ports of their own. They take the token from
    // the environment they inherit, so the configuration record they are sent
    // keeps the layout children read.
    if (!access.token.empty())
        ::setenv(kTokenVariable, access.token.c_str(), 1);
    if (access.token.empty() && !is_loopback(config.address)) {
        logger_->warn(
            "The admin API on {} shows player addresses and user ids to anyone who reaches it: "
            "set HTTP.token or {} to require a token",
            config.address, kTokenVariable);
    }
    http_server_.reset();
    admin_source_ = std::make_unique<ManagerAdminSource>(*this);
    http_server_ = std::make_unique<HTTPServer>(
        [source = admin_source_.get(), access = std::move(access)](const HttpRequest& request) {
            return answer_admin_request(*source, access, request);
        });
    HTTPServer& http = *http_server_;
    http.set_watch([this, &http](int socket) {
        return selector_.add(static_cast<std::uint64_t>(socket), [&http](std::uint64_t ready) {
            http.mark_ready(static_cast<int>(ready));
        });
    });
    http.set_unwatch([this](int socket) { selector_.remove(static_cast<std::uint64_t>(socket)); });
    if (!http.listen(config.address, config.port)) {
        logger_->error("Failed to bind HTTP server to port {}! Is the port already in use?",
                       config.port);
    }
}

}  // namespace server
