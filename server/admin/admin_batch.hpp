#pragma once
// Several admin API requests in one: {"steps": [{"path": ..., "method": ...},
// ...]}, at most 25 steps. A step's path may hold references to the results
// of earlier steps, "{$steps<JSON pointer>}", and fan out over an array with
// "/*" (at most 50 paths per step). The answer has one entry per executed
// step; the first failing step ends the batch.

#include <string>

#include <nlohmann/json.hpp>

#include "ser/result.hpp"
#include "server/admin/admin_source.hpp"

namespace server {

inline constexpr std::size_t kMaxBatchSteps = 25;
inline constexpr std::size_t kMaxBatchFanOut = 50;

// The response array, or why the request is not a batch at all.
tarko::ser::Result<nlohmann::json, std::string> handle_batch(AdminSource& source,
                                                             const nlohmann::json& request);

}  // namespace server
