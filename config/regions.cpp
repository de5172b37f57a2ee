/*
 * Translates region names from the configuration into region codes and adapts two numeric settings
 * to their final form. One constant table serves the lookup, the default list and the error text,
 * so a region added there reaches all three. take_over_regions is the entry point that combines
 * them.
 */
#include "config/regions.hpp"

#include <array>
#include <utility>

namespace {

// A row whose name equals its code stands for the code itself; any other row is a friendly name.
// default_regions lists the first sort and unknown_region_message the second. The array size must
// match the number of rows, as a spare row would be empty on both sides and count as a code.
struct RegionName {
    std::string_view name;
    std::string_view code;
};

// Codes first (each accepted as itself, in the order of the default list),
// then the friendly names.
constexpr std::array<RegionName, 29> kRegionNames{{
    {"asia", "asia"},
    {"au", "au"},
    {"cae", "cae"},
    {"cn", "cn"},
    {"eu", "eu"},
    {"hk", "hk"},
    {"in", "in"},
    {"jp", "jp"},
    {"za", "za"},
    {"sa", "sa"},
    {"kr", "kr"},
    {"tr", "tr"},
    {"uae", "uae"},
    {"us", "us"},
    {"usw", "usw"},
    {"ussc", "ussc"},
    {"europe", "eu"},
    {"australia", "au"},
    {"canada-east", "cae"},
    {"china", "cn"},
    {"hong-kong", "hk"},
    {"india", "in"},
    {"japan", "jp"},
    {"south-africa", "za"},
    {"south-america", "sa"},
    {"south-korea", "kr"},
    {"turkey", "tr"},
    {"us-west", "usw"},
    {"us-southcentral", "ussc"},
}};

}  // namespace

// The returned view points at a string literal of the table, so it stays valid for the whole run.
std::optional<std::string_view> region_code(std::string_view name) {
    for (const RegionName& region : kRegionNames) {
        if (region.name == name)
            return region.code;
    }
    return std::nullopt;
}

std::vector<std::string> default_regions() {
    std::vector<std::string> codes;
    for (const RegionName& region : kRegionNames) {
        if (region.name == region.code)
            codes.emplace_back(region.code);
    }
    return codes;
}

std::string unknown_region_message(std::string_view name) {
    std::string message = "Unknown region: '";
    message += name;
    message += "'. Valid friendly names: ";
    bool first = true;
    for (const RegionName& region : kRegionNames) {
        if (region.name == region.code)
            continue;
        if (!first)
            message += ", ";
        message += region.name;
        first = false;
    }
    return message;
}

RegionCodes take_over_regions(const std::vector<std::string>& names) {
    RegionCodes result;
    if (names.empty()) {
        result.codes = default_regions();
        return result;
    }
    result.codes.reserve(names.size());
    // Order and duplicates are kept: "europe" followed by "eu" gives "eu" twice.
    for (const std::string& name : names) {
        auto code = region_code(name);
        if (!code) {
            // Drops the codes converted so far, so a failed result never carries a partial list.
            result.codes.clear();
            result.error = unknown_region_message(name);
            return result;
        }
        result.codes.emplace_back(*code);
    }
    return result;
}

std::uint8_t take_over_max_game_peers(std::int32_t configured) {
    // The range is tested before the cast, which would otherwise turn 257 into 1.
    return configured >= 0 && configured <= 254 ? static_cast<std::uint8_t>(configured) : 0;
}

std::uint32_t take_over_tick_time_budget(std::int32_t configured) {
    return configured == 0 ? UINT32_MAX : static_cast<std::uint32_t>(configured);
}
