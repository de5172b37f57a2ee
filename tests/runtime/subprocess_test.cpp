// Starting a child instance: failures are reported on standard error in the
// form operators know, and a started child does not keep this process waiting.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <iostream>
#include <sstream>
#include <string>

#include "runtime/subprocess.hpp"

namespace server {
namespace {

TEST(StartSubprocess, ReportsFailuresOnStandardError) {
    const struct {
        const char* executable;
        const char* descriptor;
        bool started;
        const char* error;  // standard error, empty when started
    } rows[] = {
        {"/nonexistent/tarko-server", "5", false,
         "CreateProcess to create subprocess failed! Error: 2\n"},
        {"/bin/true", "not-a-number", false,
         "CreateProcess to create subprocess failed! Error: 9\n"},
        {"/bin/true", "0", true, ""},
    };
    for (const auto& row : rows) {
        std::ostringstream captured;
        auto* previous = std::cerr.rdbuf(captured.rdbuf());
        const auto pid = start_subprocess(row.executable, "tarko-server", row.descriptor);
        const bool started = pid.has_value();
        if (pid)
            ::waitpid(*pid, nullptr, 0);
        std::cerr.rdbuf(previous);
        EXPECT_EQ(started, row.started) << row.executable << " " << row.descriptor;
        EXPECT_EQ(captured.str(), row.error);
    }
}

}  // namespace
}  // namespace server
