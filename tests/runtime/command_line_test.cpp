// The entry point's choice of process mode, the child descriptor rules and
// the closing line of the socket runtime guard.

#include <gtest/gtest.h>

#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/command_line.hpp"
#include "runtime/socket_runtime.hpp"

namespace server {
namespace {

// The flag counts only as the first argument, in exact case and with its value as a separate
// argument; whatever follows the value is ignored. An empty value still selects child mode, and
// rejecting it is left to parse_child_descriptor.
TEST(ProcessMode, ChildModeNeedsTheExactFlagAndAValue) {
    const struct {
        std::vector<const char*> args;  // after the program name
        bool child;
        const char* descriptor;
    } rows[] = {
        {{}, false, ""},
        {{"--child-fd"}, false, ""},
        {{"--child-fd", "12"}, true, "12"},
        {{"--child-fd", "12", "extra"}, true, "12"},
        {{"--child-fd", ""}, true, ""},
        {{"--CHILD-FD", "12"}, false, ""},
        {{"--child-fd=12"}, false, ""},
        {{"run", "--child-fd", "12"}, false, ""},
    };
    for (const auto& row : rows) {
        // No closing null pointer is added to this vector, so the parser has to stop at the count
        // it is given.
        std::vector<const char*> argv{"tarko-server"};
        argv.insert(argv.end(), row.args.begin(), row.args.end());
        const auto mode = select_process_mode(static_cast<int>(argv.size()), argv.data());
        EXPECT_EQ(mode.child, row.child) << ::testing::PrintToString(row.args);
        EXPECT_EQ(mode.descriptor_text, row.descriptor);
    }
}

// A missing or empty value after `--config` reports an error and keeps the default path, while
// `--config=` reports one and leaves the path empty.
TEST(ProcessMode, ConfigOptionNamesTheFileOfNormalMode) {
    const struct {
        std::vector<const char*> args;  // after the program name
        const char* path;
        // Only the presence of an error text is compared, so its wording may change freely.
        bool error;
    } rows[] = {
        {{}, "config.yml", false},
        {{"--config", "/etc/tarko/config.yml"}, "/etc/tarko/config.yml", false},
        {{"--config=/etc/tarko/config.yml"}, "/etc/tarko/config.yml", false},
        {{"--config", "a.yml", "--config", "b.yml"}, "b.yml", false},  // the last one holds
        {{"run", "--config", "a.yml"}, "a.yml", false},
        {{"--config"}, "config.yml", true},
        {{"--config", ""}, "config.yml", true},
        {{"--config="}, "", true},
        {{"--configs", "a.yml"}, "config.yml", false},                    // not the option: ignored
        {{"--child-fd", "7", "--config", "a.yml"}, "config.yml", false},  // child mode
    };
    for (const auto& row : rows) {
        std::vector<const char*> argv{"tarko-server"};
        argv.insert(argv.end(), row.args.begin(), row.args.end());
        const auto mode = select_process_mode(static_cast<int>(argv.size()), argv.data());
        EXPECT_EQ(mode.config_path, row.path) << ::testing::PrintToString(row.args);
        EXPECT_EQ(!mode.error.empty(), row.error) << ::testing::PrintToString(row.args);
    }
}

// Leading zeros do not mean octal. The highest value accepted is 2^64 - 2, since 2^64 - 1 stands
// for no socket; larger numbers must be refused, not wrapped around.
TEST(ProcessMode, ChildDescriptorIsAPlainDecimalNumber) {
    const struct {
        const char* text;
        std::optional<std::uint64_t> value;
    } rows[] = {
        {"0", 0},
        {"12", 12},
        {"007", 7},
        {"18446744073709551614", 18446744073709551614ull},
        {"18446744073709551615", std::nullopt},  // the invalid-socket value
        {"18446744073709551616", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"12a", std::nullopt},
        {"-1", std::nullopt},
        {"+1", std::nullopt},
        {" 1", std::nullopt},
        {"0x10", std::nullopt},
    };
    // Optionals are compared whole, so bad text that came back as 0 would not pass for
    // std::nullopt.
    for (const auto& row : rows)
        EXPECT_EQ(parse_child_descriptor(row.text), row.value) << '"' << row.text << '"';
}

TEST(SocketRuntime, StopWritesTheClosingLineOnce) {
    std::ostringstream captured;
    auto* previous = std::clog.rdbuf(captured.rdbuf());
    {
        // The inner scope runs the destructor while the capture is still in place: two stops and
        // one destruction may together write a single line.
        SocketRuntime runtime;
        runtime.stop();
        runtime.stop();
    }
    // std::clog must get its own buffer back before `captured` goes away, or later log output
    // would write through a dangling pointer.
    std::clog.rdbuf(previous);
    EXPECT_EQ(captured.str(), "\nRuntime destroyed.\n");
}

}  // namespace
}  // namespace server
