#pragma once
// Console loggers of the process. Every component logs through a named,
// coloured, synchronous logger on standard output in spdlog's default line
// format (time stamp, logger name, level, text).
//
// Header-only, at the bottom of the library graph: every layer may log
// through it without reaching up to the runtime.

#include <memory>
#include <string>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

namespace server {

// The one colour sink on standard output that all loggers of the process share.
inline std::shared_ptr<spdlog::sinks::stdout_color_sink_mt> console_sink() {
    static auto sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>();
    return sink;
}

// A logger that is not registered anywhere: it lives as long as its holders.
// Used for short-lived loggers such as the per-client "Peer {}@{}" ones.
inline std::shared_ptr<spdlog::logger> make_console_logger(const std::string& name) {
    auto logger = std::make_shared<spdlog::logger>(name, console_sink());
    logger->set_level(spdlog::get_level());
    return logger;
}

// The process-wide logger of that name ("ServerManager", "ConfigParser", ...),
// created on first use.
inline std::shared_ptr<spdlog::logger> named_logger(const std::string& name) {
    if (auto existing = spdlog::get(name)) return existing;
    auto logger = make_console_logger(name);
    spdlog::register_logger(logger);
    return logger;
}

}  // namespace server
