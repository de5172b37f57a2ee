#pragma once
// The numbered schema migrations of the settings database, ascending.

#include <span>

namespace server {

struct SettingsMigration {
    int version;
    const char* sql;  // one script, run as a whole
};

std::span<const SettingsMigration> settings_migrations();

}  // namespace server
