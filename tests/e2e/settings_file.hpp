#pragma once
// Settings databases for end-to-end tests: created with the server's own
// schema, then filled with the rows a test needs.

#include <string>

namespace tarko::e2e {

// Creates (or migrates) the SQLite file at `path` and runs `sql` on it, for
// example INSERT statements into app_settings and auth_providers. Throws
// std::runtime_error with SQLite's message when `sql` fails.
void write_settings_database(const std::string& path, const std::string& sql);

}  // namespace tarko::e2e
