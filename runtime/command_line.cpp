#include "runtime/command_line.hpp"

#include <limits>
#include <string>

namespace server {

namespace {

constexpr std::string_view kConfigOption = "--config";
constexpr std::string_view kMissingConfigPath = "--config needs the path of a configuration file";

std::string refusal(std::string_view what, std::string_view argument) {
    std::string text(what);
    text += " '";
    text += argument;
    text += "' (tarko-server --help shows the options)";
    return text;
}

}  // namespace

ProcessMode select_process_mode(int argc, const char* const* argv) {
    ProcessMode mode;
    if (argc >= 3 && std::string_view(argv[1]) == "--child-fd") {
        mode.child = true;
        mode.descriptor_text = argv[2];
        return mode;
    }
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == kConfigOption) {
            if (i + 1 >= argc || std::string_view(argv[i + 1]).empty()) {
                mode.error = kMissingConfigPath;
                return mode;
            }
            mode.config_path = argv[++i];
        } else if (arg.starts_with(kConfigOption) && arg.size() > kConfigOption.size() &&
                   arg[kConfigOption.size()] == '=') {
            mode.config_path = arg.substr(kConfigOption.size() + 1);
            if (mode.config_path.empty()) {
                mode.error = kMissingConfigPath;
                return mode;
            }
        } else if (arg == "--help" || arg == "-h") {
            mode.help = true;
            return mode;
        } else if (arg == "--version") {
            mode.version = true;
            return mode;
        } else if (arg == "--child-fd") {
            // Only a parent starts a child, always with a descriptor.
        } else if (arg.starts_with("-")) {
            mode.error = refusal("unknown option", arg);
            return mode;
        } else {
            mode.error = refusal("unexpected argument", arg);
            return mode;
        }
    }
    return mode;
}

std::string_view usage_text() {
    return "Usage: tarko-server [--config PATH]\n"
           "       tarko-server settings --db PATH <command>\n"
           "Serves the name, master and game servers that the configuration file names\n"
           "until SIGTERM or SIGINT; `settings` lists and edits the applications and\n"
           "authentication providers of a settings database (tarko-server settings shows\n"
           "its commands).\n"
           "\n"
           "  --config PATH  read PATH instead of config.yml in the working directory\n"
           "  -h, --help     print this text and exit\n"
           "  --version      print the version and exit\n";
}

std::string version_text() {
    return std::string("tarko-server ") + TARKO_VERSION + "\nLicence: Apache-2.0\n";
}

std::optional<std::uint64_t> parse_child_descriptor(std::string_view text) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    if (text.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, since the product could wrap unnoticed. After
        // 1844674407370955161 a final 5 still fits, while a 6 lowers the bound to
        // 1844674407370955160 and is refused.
        if (value > (kMax - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    if (value == kMax)
        return std::nullopt;
    return value;
}

}  // namespace server
