#pragma once
// Reading config.yml into a ServerManagerConfig. Reading is strict: an unknown
// key, a value of the wrong shape, a missing required key or a number field
// without a usable number stops it with one ConfigError that names the place
// of the fault by a path such as "Servers.GameServer[0].port".

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "config/yaml_node.hpp"

class ConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The keys of one place of the file.
struct AcceptedKeys {
    // Written as error paths are, with "<type>" for a server type and "[n]"
    // for any list index: "" for the top level, "Servers",
    // "Servers.<type>[n]", "Servers.<type>[n].stun_server",
    // "Servers.<type>[n].proxies[n]", "HTTP", "Cluster".
    std::string_view place;
    std::vector<std::string_view> keys;
};

// Every place of the file that holds keys, with the keys the reader accepts
// there: the very lists its checks use, so nothing else is accepted.
std::vector<AcceptedKeys> accepted_keys();

// Reads and checks the configuration file. Throws ConfigError.
ServerManagerConfig read_configuration(const std::string& path);

// The same for a text already in memory (a YAML error becomes "YAML Parsing
// failed: ..."). Throws ConfigError.
ServerManagerConfig parse_configuration(std::string_view text);

// The same for a parsed document. Throws ConfigError.
ServerManagerConfig configuration_from_yaml(const Yaml::Node& root);
