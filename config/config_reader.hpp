#pragma once
// Reading config.yml into a ServerManagerConfig. Reading is strict: an unknown
// key, a value of the wrong shape, a missing required key or a number field
// without a usable number stops it with one ConfigError that names the place
// of the fault by a path such as "Servers.GameServer[0].port".

#include <stdexcept>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "config/yaml_node.hpp"

class ConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads and checks the configuration file. Throws ConfigError.
ServerManagerConfig read_configuration(const std::string& path);

// The same for a text already in memory (a YAML error becomes "YAML Parsing
// failed: ..."). Throws ConfigError.
ServerManagerConfig parse_configuration(std::string_view text);

// The same for a parsed document. Throws ConfigError.
ServerManagerConfig configuration_from_yaml(const Yaml::Node& root);
