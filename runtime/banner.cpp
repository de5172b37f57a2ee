/*
 * Logs a framed text the first time it is called in the process and returns whether it did. The
 * frame adapts to the longest line, so lines can change without new measurements.
 */
#include "runtime/banner.hpp"

#include <array>
#include <string>
#include <string_view>

namespace server {
namespace {

constexpr std::array<std::string_view, 6> kLines = {
    "Tarko Server",
    "Self-hosted realtime multiplayer game server",
    "",
    "Free software: you may run, study, share and change it",
    "under the terms of the licence it is distributed with.",
    "Set 'NoBanner: true' in config.yml to hide this banner.",
};

}  // namespace

bool print_banner_once(spdlog::logger& logger) {
    static bool printed = false;
    if (printed)
        return false;
    printed = true;
    std::size_t width = 0;
    for (const auto line : kLines)
        width = std::max(width, line.size());
    // The 2 covers the blanks inside the bars: a longest line of 55 gives 57 dashes, and frame and
    // text rows are both 59 wide.
    const std::string border = "+" + std::string(width + 2, '-') + "+";
    logger.info(" ");
    logger.info("{}", border);
    for (const auto line : kLines)
        logger.info("| {}{} |", line, std::string(width - line.size(), ' '));
    logger.info("{}", border);
    logger.info(" ");
    return true;
}

}  // namespace server
