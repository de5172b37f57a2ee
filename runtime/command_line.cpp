/*
 * Sorts the arguments into a ProcessMode and turns descriptor text into a number. Child mode hands
 * the text on unchecked, so the caller has to run it through parse_child_descriptor before using
 * it.
 */
#include "runtime/command_line.hpp"

#include <limits>

namespace server {

ProcessMode select_process_mode(int argc, const char* const* argv) {
    ProcessMode mode;
    if (argc >= 3 && std::string_view(argv[1]) == "--child-fd") {
        mode.child = true;
        mode.descriptor_text = argv[2];
        return mode;
    }
    constexpr std::string_view kConfigOption = "--config";
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // The scan goes on after a match, so the last of several --config options wins.
        if (arg == kConfigOption) {
            if (i + 1 >= argc || std::string_view(argv[i + 1]).empty()) {
                mode.error = "--config needs the path of a configuration file";
                return mode;
            }
            mode.config_path = argv[++i];
        } else if (arg.starts_with(kConfigOption) && arg.size() > kConfigOption.size() &&
                   arg[kConfigOption.size()] == '=') {
            // The '=' test keeps an argument such as "--configs" from being taken for this option.
            mode.config_path = arg.substr(kConfigOption.size() + 1);
            if (mode.config_path.empty()) {
                mode.error = "--config needs the path of a configuration file";
                return mode;
            }
        }
    }
    return mode;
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
