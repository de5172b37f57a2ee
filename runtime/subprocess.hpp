#pragma once
// Starting a child instance of this program for a server that runs in its own
// process. The child gets the descriptor of its end of the socket pair on its
// command line and inherits that one descriptor only.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

namespace server {

// Starts a child for the socket descriptor given as decimal text and returns
// its process id (the parent reaps it when its channel is lost), or nothing
// when it could not be started. Empty until the entry point installs it in
// normal mode; a child process never has one, so it cannot start children of
// its own.
inline std::function<std::optional<pid_t>(const std::string& descriptor_text)>
    handle_start_subprocess;

// Runs `executable` with the argument vector {program_path, "--child-fd",
// descriptor_text} without waiting for it. Every descriptor above standard
// error except `descriptor_text`'s is closed in the child. On failure writes
// "CreateProcess to create subprocess failed! Error: <errno>" to standard
// error and returns nothing.
std::optional<pid_t> start_subprocess(const std::string& executable,
                                      const std::string& program_path,
                                      const std::string& descriptor_text);

// The executable of the running process, so that a child is this very
// program even when it was started through PATH or a relative path.
inline constexpr const char* kOwnExecutable = "/proc/self/exe";

}  // namespace server
