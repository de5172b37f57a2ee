// The entry point's choice of process mode and the child descriptor rules.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "runtime/command_line.hpp"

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

TEST(ProcessMode, NormalModeArguments) {
    const struct {
        std::vector<const char*> args;  // after the program name
        const char* path;
        const char* asks;   // "help", "version" or ""
        const char* error;  // "": none
    } rows[] = {
        {{}, "config.yml", "", ""},
        {{"--config", "/etc/tarko/config.yml"}, "/etc/tarko/config.yml", "", ""},
        {{"--config=/etc/tarko/config.yml"}, "/etc/tarko/config.yml", "", ""},
        {{"--config", "a.yml", "--config", "b.yml"}, "b.yml", "", ""},  // the last one holds
        {{"--config"}, "config.yml", "", "--config needs the path of a configuration file"},
        {{"--config", ""}, "config.yml", "", "--config needs the path of a configuration file"},
        {{"--config="}, "", "", "--config needs the path of a configuration file"},
        {{"--help"}, "config.yml", "help", ""},
        {{"-h"}, "config.yml", "help", ""},
        {{"--config", "a.yml", "--version"}, "a.yml", "version", ""},
        {{"--version", "--bogus"}, "config.yml", "version", ""},  // the first one decides
        {{"--bogus", "--help"},
         "config.yml",
         "",
         "unknown option '--bogus' (tarko-server --help shows the options)"},
        {{"--configs", "a.yml"},
         "config.yml",
         "",
         "unknown option '--configs' (tarko-server --help shows the options)"},
        {{"config.yml"},
         "config.yml",
         "",
         "unexpected argument 'config.yml' (tarko-server --help shows the options)"},
        {{"--child-fd"}, "config.yml", "", ""},  // without a descriptor: ignored
        {{"--child-fd", "7", "--config", "a.yml"}, "config.yml", "", ""},  // child mode
    };
    for (const auto& row : rows) {
        std::vector<const char*> argv{"tarko-server"};
        argv.insert(argv.end(), row.args.begin(), row.args.end());
        const auto mode = select_process_mode(static_cast<int>(argv.size()), argv.data());
        const std::string asks = mode.help ? "help" : mode.version ? "version" : "";
        SCOPED_TRACE(::testing::PrintToString(row.args));
        EXPECT_EQ(mode.config_path, row.path);
        EXPECT_EQ(asks, row.asks);
        EXPECT_EQ(mode.error, row.error);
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

}  // namespace
}  // namespace server
