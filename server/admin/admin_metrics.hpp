#pragma once
// The process's counters in the Prometheus text exposition format (0.0.4),
// for GET /metrics.

#include <string>

#include "server/admin/admin_source.hpp"

namespace server {

inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

std::string metrics_text(AdminSource& source);

}  // namespace server
