#pragma once
// `tarko-server settings --db PATH <command>`: the operator's tool for the
// settings database, so that adding an application or an authentication
// provider takes no SQL. It opens the database as the server does (same
// migrations, same refusal of a database the server could not use) and
// checks every provider row as the server would read it before storing it.
// Secrets are read from a file or standard input, never from the command
// line, and never printed.
//
//   list
//   set-app APPID [--auth-mode 0|1|2] [--uid-mode 0|1|2] [--uid-prefix TEXT]
//           [--max-peers N] [--max-peers-per-game N] [--max-game-count N]
//           [--find-friends on|off] [--change-master on|off]
//   remove-app APPID
//   set-provider APPID TYPE [--url AUTH_URL] [--allowed on|off]
//           [--secret-file PATH | --secret-file -]
//   remove-provider APPID TYPE

#include <iosfwd>
#include <string>
#include <vector>

namespace server {

// Whether the program's arguments ask for the settings tool ("settings" as
// the first argument).
bool is_settings_command(int argc, const char* const* argv);

// Runs the tool with the arguments after "settings". Writes results to
// `out`, problems to `err`, reads a secret given as "-" from `in`. Exit
// status: 0 done, 1 the database refused or could not be used, 2 the
// command line is wrong.
int run_settings_command(const std::vector<std::string>& args, std::istream& in,
                         std::ostream& out, std::ostream& err);

}  // namespace server
