// docs/configuration.md names every key the reader accepts, at its place, and
// no key the reader would refuse. The reference's key tables are those whose
// header is "| Key | Type | Default | Meaning |"; their place is the first
// `code` in the heading above them (none: the top level).

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "config/config_reader.hpp"

namespace {

using KeysByPlace = std::map<std::string, std::set<std::string>>;

constexpr std::string_view kKeyTableHeader = "| Key | Type | Default | Meaning |";

// The text between the first pair of backticks, or nothing.
std::string first_code(std::string_view text) {
    const auto open = text.find('`');
    if (open == std::string_view::npos)
        return {};
    const auto close = text.find('`', open + 1);
    if (close == std::string_view::npos)
        return {};
    return std::string(text.substr(open + 1, close - open - 1));
}

// Every key named in a key table of the reference, by place. A row whose
// first cell is not one `key` is reported as a failure.
KeysByPlace documented_keys(std::istream& reference) {
    KeysByPlace documented;
    std::string place;
    bool in_table = false;
    std::string line;
    int line_number = 0;
    while (std::getline(reference, line)) {
        ++line_number;
        if (line.starts_with("#")) {
            place = first_code(line);
            in_table = false;
        } else if (line == kKeyTableHeader) {
            in_table = true;
            std::getline(reference, line);  // the |---| row
            ++line_number;
        } else if (in_table && line.starts_with("| ")) {
            const std::string cell = line.substr(2, line.find(" |", 2) - 2);
            const std::string key = first_code(cell);
            if (key.empty() || cell != "`" + key + "`") {
                ADD_FAILURE() << "line " << line_number
                              << ": a key table row without one `key`: " << line;
                continue;
            }
            documented[place].insert(key);
        } else {
            in_table = false;
        }
    }
    return documented;
}

KeysByPlace reader_keys() {
    KeysByPlace accepted;
    for (const AcceptedKeys& place : accepted_keys())
        accepted[std::string(place.place)].insert(place.keys.begin(), place.keys.end());
    return accepted;
}

std::string place_name(const std::string& place) {
    return place.empty() ? "the top level" : place;
}

TEST(ConfigurationReference, NamesExactlyTheKeysTheReaderAccepts) {
    std::ifstream file(TARKO_SOURCE_DIR "/docs/configuration.md");
    ASSERT_TRUE(file) << "docs/configuration.md is missing";
    const KeysByPlace documented = documented_keys(file);
    const KeysByPlace accepted = reader_keys();
    ASSERT_FALSE(accepted.empty());

    for (const auto& [place, keys] : accepted) {
        const auto found = documented.find(place);
        for (const std::string& key : keys) {
            EXPECT_TRUE(found != documented.end() && found->second.contains(key))
                << "the reader accepts `" << key << "` at " << place_name(place)
                << ", and docs/configuration.md does not name it there (a key table under a "
                   "heading with `"
                << place << "`)";
        }
    }
    for (const auto& [place, keys] : documented) {
        const auto found = accepted.find(place);
        for (const std::string& key : keys) {
            EXPECT_TRUE(found != accepted.end() && found->second.contains(key))
                << "docs/configuration.md names `" << key << "` at " << place_name(place)
                << ", which the reader refuses there";
        }
    }
}

}  // namespace
