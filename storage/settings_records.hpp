#pragma once
// The two answers of the settings database.

#include <cstdint>
#include <optional>
#include <string>

namespace server {

// Settings of one application id. `appid` is the id whose row answered, so
// "unknown" when the fallback row was used.
struct AppSettings {
    std::string appid;
    std::int32_t auth_mode = 0;                  // 0 Weak, 1 Anonymous, 2 Strict
    std::int32_t custom_anonymous_uid_mode = 0;  // 0 Allow, 1 AllowWithPrefix, 2 ForceRandom
    std::string anonymous_uid_prefix;
    std::uint32_t max_peers = 0;  // limits: 0 means none
    std::uint32_t max_peers_per_game = 0;
    std::uint32_t max_game_count = 0;
    bool allow_find_friends = true;
    bool allow_change_master = true;

    friend bool operator==(const AppSettings&, const AppSettings&) = default;
};

// A new app_settings row as the table's column defaults make it (they differ
// from the built-in settings of a process without a database).
inline AppSettings new_app_settings_row(std::string appid) {
    AppSettings row;
    row.appid = std::move(appid);
    row.auth_mode = 1;
    row.custom_anonymous_uid_mode = 2;
    row.anonymous_uid_prefix = "anon-";
    return row;
}

// One authentication provider entry of an application id.
struct AuthProvider {
    std::string appid;  // the id whose row answered ("unknown" for the fallback)
    std::uint8_t auth_type = 0;
    bool is_allowed = false;
    std::optional<std::string> secret;    // absent when the column is NULL
    std::optional<std::string> auth_url;  // absent when the column is NULL

    friend bool operator==(const AuthProvider&, const AuthProvider&) = default;
};

}  // namespace server
