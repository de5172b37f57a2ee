#pragma once
// The end of an invocation: the summary table (Tarko beside the raw relay,
// with their ratio) and the same figures as JSON.

#include <optional>
#include <string>

#include "bench/bots/bot_phase.hpp"
#include "bench/bots/bots_options.hpp"

namespace tarko::bots {

std::string summary_text(const BotsOptions& options, const PhaseResult& tarko,
                         const std::optional<PhaseResult>& raw);
std::string summary_json(const BotsOptions& options, const PhaseResult& tarko,
                         const std::optional<PhaseResult>& raw);

}  // namespace tarko::bots
