#pragma once
// The start-up banner: a framed box naming the software and its terms,
// printed at most once per process.

#include <spdlog/logger.h>

namespace server {

// Logs the banner at info level, with a line holding a single blank before
// and after it, unless this process printed it already. True when printed.
bool print_banner_once(spdlog::logger& logger);

}  // namespace server
