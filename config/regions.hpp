#pragma once
// Region names as written in the configuration and the region codes the name
// server lists, plus the other rules for taking a read configuration over.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The code for a region code or friendly name ("europe" -> "eu"), matched
// exactly; nullopt for anything else.
std::optional<std::string_view> region_code(std::string_view name);

// The sixteen region codes offered when the configuration lists none.
std::vector<std::string> default_regions();

// "Unknown region: '<name>'. Valid friendly names: europe, australia, ..."
std::string unknown_region_message(std::string_view name);

struct RegionCodes {
    std::vector<std::string> codes;
    std::string error;  // empty on success, else the unknown-region message

    bool ok() const { return error.empty(); }
};

// The configured regions as codes: the default list for an empty list, else
// every item converted; the first unknown item makes the result an error.
RegionCodes take_over_regions(const std::vector<std::string>& names);

// Max game peers is kept as one byte: 0..254 stay, anything else (255 and up,
// or negative) means no limit, 0.
std::uint8_t take_over_max_game_peers(std::int32_t configured);

// A tick time budget of 0 means no budget: the largest unsigned 32-bit value.
std::uint32_t take_over_tick_time_budget(std::int32_t configured);
