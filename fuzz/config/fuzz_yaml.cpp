// Feeds arbitrary bytes to the YAML reader and, when they parse, the tree to
// the configuration reader. Their own exception types are the expected way to
// refuse input; anything else escaping (or a crash, hang or runaway memory)
// is a bug.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config_reader.hpp"
#include "config/regions.hpp"
#include "config/yaml.hpp"
#include "log/logger.hpp"

// The deprecation warnings would flood the output and slow every run.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    server::named_logger("ConfigParser")->set_level(spdlog::level::off);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    Yaml::Node root;
    try {
        Yaml::parse(text, root);
    } catch (const Yaml::Exception&) {
        if (!root.is_none())
            __builtin_trap();  // a failed parse leaves nothing behind
        return 0;
    }
    try {
        ServerManagerConfig config = configuration_from_yaml(root);
        take_over_regions(config.regions);
    } catch (const ConfigError&) {
    }
    return 0;
}
