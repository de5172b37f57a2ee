#include "config/config_reader.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <span>
#include <sstream>

#include <fmt/format.h>

#include "config/yaml.hpp"
#include "log/logger.hpp"

namespace {

using Yaml::Node;
using namespace std::string_view_literals;

// 1 << 20 is 1048576 bytes; a file of exactly that size is still read, as read_configuration
// refuses only larger ones.
constexpr std::uintmax_t kMaxConfigBytes = 1 << 20;

// Being noreturn lets callers go on without an else branch: required_entry dereferences its
// pointer right after the null check because of this.
[[noreturn]] void fail(std::string_view path, std::string_view detail) {
    throw ConfigError(fmt::format("Config error at {}: {}", path, detail));
}

std::string key_path(std::string_view map_path, std::string_view key) {
    return fmt::format("{}.{}", map_path, key);
}

std::string index_path(std::string_view list_path, std::size_t index) {
    return fmt::format("{}[{}]", list_path, index);
}

void warn(std::string_view message) {
    server::named_logger("ConfigParser")->warn(message);
}

// Call this before check_keys: walking a scalar or None node yields nothing, so check_keys alone
// would let it pass.
void expect_map(const Node& node, std::string_view path) {
    if (!node.is_map())
        fail(path, "expected a map");
}

void expect_sequence(const Node& node, std::string_view path) {
    if (!node.is_sequence())
        fail(path, "expected a sequence");
}

// The maps below the top level and the keys each may hold. Every such map is
// checked against its list before any of its values is read, so these lists
// are exactly what the reader accepts there (accepted_keys() shows them).
enum class KeyPlace : std::size_t {
    ServerEntry,
    StunServer,
    Proxy,
    Http,
    Cluster,
    AuthProviders,
    Limits,
    Count
};

constexpr std::array kServerEntryKeys{
    "port"sv,       "external_address"sv, "address"sv, "allow_unsolicited"sv,
    "subprocess"sv, "stun_server"sv,      "proxies"sv, "remote"sv};
constexpr std::array kStunServerKeys{"host"sv, "port"sv};
constexpr std::array kProxyKeys{"protocol"sv, "address"sv};
constexpr std::array kHttpKeys{"enabled"sv, "active"sv, "address"sv, "port"sv, "token"sv};
constexpr std::array kClusterKeys{"redis"sv, "channel"sv, "node"sv, "password"sv};
constexpr std::array kAuthProvidersKeys{"timeout_ms"sv, "ca_file"sv, "max_pending_per_app"sv};
constexpr std::array kLimitsKeys{"send_queue_bytes"sv,          "half_open_per_port"sv,
                                 "half_open_per_address"sv,     "half_open_per_prefix"sv,
                                 "key_exchanges_per_address"sv, "key_exchange_burst_per_address"sv,
                                 "missed_events_per_actor"sv,   "missed_bytes_per_actor"sv};

struct KeyList {
    std::string_view place;
    std::span<const std::string_view> keys;
};

// Indexed by KeyPlace; the places are written as error paths are, with
// "<type>" for a server type and "[n]" for any index.
constexpr std::array<KeyList, static_cast<std::size_t>(KeyPlace::Count)> kKeyLists{{
    {"Servers.<type>[n]", kServerEntryKeys},
    {"Servers.<type>[n].stun_server", kStunServerKeys},
    {"Servers.<type>[n].proxies[n]", kProxyKeys},
    {"HTTP", kHttpKeys},
    {"Cluster", kClusterKeys},
    {"AuthProviders", kAuthProvidersKeys},
    {"Limits", kLimitsKeys},
}};

// Every key of the map must be one of those of its place; checked before any
// value of the map is read.
void check_keys(const Node& map, std::string_view path, KeyPlace place) {
    const auto allowed = kKeyLists[static_cast<std::size_t>(place)].keys;
    for (const auto& [key, value] : map) {
        if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
            fail(path, fmt::format("unknown key '{}'", key));
        }
    }
}

// An entry counts as given unless it is missing or None (a "key: |" with no
// lines below).
const Node* optional_entry(const Node& map, std::string_view key) {
    // child() answers a missing key with a None node, so one test covers both cases. The pointer
    // leads into the document tree and is usable only as long as that tree lives unchanged.
    const Node& entry = map.child(key);
    return entry.is_none() ? nullptr : &entry;
}

const Node& required_entry(const Node& map, std::string_view map_path, std::string_view key) {
    const Node* entry = optional_entry(map, key);
    if (entry == nullptr)
        fail(map_path, fmt::format("missing required key '{}'", key));
    return *entry;
}

// Ignores case, so "Yes" and "TRUE" are true. Every other text, such as "on" or the empty text of
// a map, is false and raises no error.
bool read_bool(const Node& node) {
    std::string text = node.text();
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text == "true" || text == "yes" || text == "1";
}

// A number field is read like formatted stream extraction does: leading
// white space is skipped, a sign is allowed and reading stops at the first
// character that cannot continue the number ("5055abc" is 5055). Two faults
// are refused rather than given an arbitrary value:
//   "expected a number"   - no digit where the number should start (an empty
//                           value, a word, a map or a sequence);
//   "number out of range" - the number does not fit the field (a port above
//                           65535 or below 0, a count beyond 32 bits).
template <typename Number>
Number read_number(const Node& node, std::string_view path) {
    // A map or a sequence has an empty text, so it needs no test of its own: the digit check below
    // refuses it.
    std::string_view text = node.text();
    std::size_t at = 0;
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at])))
        ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        negative = text[at] == '-';
        ++at;
    }
    if (at == text.size() || !std::isdigit(static_cast<unsigned char>(text[at]))) {
        fail(path, "expected a number");
    }
    // Saturates far beyond any field's range, so overlong digit runs are
    // still reported as out of range.
    constexpr std::int64_t kCeiling = std::int64_t{1} << 40;
    // With the cap at 2^40, magnitude * 10 plus a digit stays below 2^44, so the 64-bit sum cannot
    // overflow however many digits follow.
    std::int64_t magnitude = 0;
    for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at) {
        magnitude = std::min(kCeiling, magnitude * 10 + (text[at] - '0'));
    }
    std::int64_t value = negative ? -magnitude : magnitude;
    // Compared while still 64 bits wide, because the cast would wrap: for a 16-bit port "-1" would
    // become 65535 and "70000" would become 4464. The limits of Number must lie well inside plus
    // or minus 2^40, or the cap would hide values that are in range.
    if (value < std::numeric_limits<Number>::min() || value > std::numeric_limits<Number>::max()) {
        fail(path, "number out of range");
    }
    return static_cast<Number>(value);
}

void read_optional_bool(const Node& map, std::string_view key, bool& field) {
    if (const Node* entry = optional_entry(map, key))
        field = read_bool(*entry);
}

// Number is deduced from the field, so changing a field's type also changes the range accepted for
// it. An absent entry leaves the field untouched.
template <typename Number>
void read_optional_number(const Node& map, std::string_view map_path, std::string_view key,
                          Number& field) {
    if (const Node* entry = optional_entry(map, key)) {
        field = read_number<Number>(*entry, key_path(map_path, key));
    }
}

void read_optional_text(const Node& map, std::string_view key, std::string& field) {
    if (const Node* entry = optional_entry(map, key))
        field = entry->text();
}

void read_stun_server(const Node& item, std::string_view item_path, server::ServerConfig& server) {
    const Node* stun = optional_entry(item, "stun_server");
    if (stun == nullptr)
        return;
    const std::string path = fmt::format("{}.stun_server", item_path);
    if (stun->is_scalar()) {
        server.stun_host = stun->text();
        server.stun_port = server::kDefaultStunPort;
        return;
    }
    if (!stun->is_map())
        fail(path, "expected a string or a map");
    check_keys(*stun, path, KeyPlace::StunServer);
    server.stun_host = required_entry(*stun, path, "host").text();
    server.stun_port = server::kDefaultStunPort;
    read_optional_number(*stun, path, "port", server.stun_port);
}

void read_external_address(const Node& item, std::string_view item_path,
                           server::ServerConfig& server) {
    const Node* external_address = optional_entry(item, "external_address");
    const Node* address = optional_entry(item, "address");
    // Both keys fill the same field, so giving both is refused even when their texts are equal.
    if (external_address != nullptr && address != nullptr) {
        fail(item_path, "use only one of 'external_address' or 'address'");
    }
    if (external_address != nullptr) {
        server.external_address = external_address->text();
    } else if (address != nullptr) {
        server.external_address = address->text();
        warn(fmt::format(
            "The 'address' key at {} is deprecated. Please migrate to using 'external_address'.",
            item_path));
    }
}

void read_proxies(const Node& item, std::string_view item_path, server::ServerConfig& server) {
    const Node* proxies = optional_entry(item, "proxies");
    if (proxies == nullptr)
        return;
    expect_sequence(*proxies, fmt::format("{}.proxies", item_path));
    std::size_t index = 0;
    for (const auto& [unused, element] : *proxies) {
        const std::string path = fmt::format("{}.proxies[{}]", item_path, index++);
        expect_map(element, path);
        check_keys(element, path, KeyPlace::Proxy);
        ProxyEndpoint proxy;
        if (const Node* protocol = optional_entry(element, "protocol")) {
            auto parsed = proxy_protocol_from_name(protocol->text());
            if (!parsed) {
                fail(key_path(path, "protocol"), "Unknown protocol: " + protocol->text());
            }
            proxy.protocol = *parsed;
        }
        proxy.address = required_entry(element, path, "address").text();
        server.proxies.push_back(std::move(proxy));
    }
}

server::ServerConfig read_server(const Node& item, std::string_view path, ServerType type) {
    expect_map(item, path);
    check_keys(item, path, KeyPlace::ServerEntry);
    server::ServerConfig server;
    server.type = type;
    server.port =
        read_number<std::uint16_t>(required_entry(item, path, "port"), key_path(path, "port"));
    read_optional_bool(item, "allow_unsolicited", server.allow_unsolicited);
    read_optional_bool(item, "subprocess", server.subprocess);
    read_stun_server(item, path, server);
    read_external_address(item, path, server);
    read_proxies(item, path, server);
    read_optional_bool(item, "remote", server.remote);
    if (server.remote) {
        if (server.subprocess)
            fail(path, "use only one of 'remote' or 'subprocess'");
        // Without an address nothing could ever send a client there.
        if (server.external_address.empty())
            fail(path, "a remote server needs an 'external_address'");
        server.served_elsewhere = true;
    }
    return server;
}

// Appends the servers grouped by type: the types come in byte order of their names, whatever their
// order in the text, and the items of one type keep their list order.
void read_servers(const Node& servers, ServerManagerConfig& config) {
    expect_map(servers, "Servers");
    for (const auto& [name, list] : servers) {
        const std::string path = fmt::format("Servers.{}", name);
        auto type = server_type_from_name(name);
        if (!type)
            fail(path, fmt::format("Unknown ServerType: {}", name));
        expect_sequence(list, path);
        std::size_t index = 0;
        for (const auto& [unused, item] : list) {
            // The index restarts at 0 for each type, so it counts within that list and is not a
            // position in config.servers.
            config.servers.push_back(read_server(item, index_path(path, index++), *type));
        }
    }
}

// Keeps the texts as written. Names are not checked here; take_over_regions converts them to codes
// and reports unknown ones.
void read_regions(const Node& regions, ServerManagerConfig& config) {
    expect_sequence(regions, "Regions");
    for (const auto& [unused, item] : regions)
        config.regions.push_back(item.text());
}

HttpServerConfig read_http(const Node& http) {
    constexpr std::string_view path = "HTTP";
    expect_map(http, path);
    check_keys(http, path, KeyPlace::Http);
    const Node* enabled = optional_entry(http, "enabled");
    const Node* active = optional_entry(http, "active");
    if (enabled != nullptr && active != nullptr) {
        fail(path, "use only one of 'enabled' or 'active'");
    }
    HttpServerConfig config;
    if (const Node* the_switch = enabled != nullptr ? enabled : active) {
        config.enabled = read_bool(*the_switch);
    }
    read_optional_text(http, "address", config.address);
    read_optional_number(http, path, "port", config.port);
    read_optional_text(http, "token", config.token);
    return config;
}

// "host:port" with a non-empty host and a port from 1 to 65535; the host
// may be a bracketed IPv6 address.
void read_redis_address(const Node& node, std::string_view path, ClusterConfig& cluster) {
    const std::string text = node.text();
    // Splits at the last colon, so the colons of an IPv6 host stay in the host: "[::1]:6379" gives
    // "[::1]" and "6379", and the brackets are then removed.
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size())
        fail(path, "expected host:port");
    std::string host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    const std::string port_text = text.substr(colon + 1);
    // The host is tested again after the brackets are gone, which catches "[]:6379". Unlike
    // read_number, the port must be digits to its end, so "6379x" is refused.
    if (host.empty() || !std::all_of(port_text.begin(), port_text.end(),
                                     [](unsigned char c) { return std::isdigit(c) != 0; }))
        fail(path, "expected host:port");
    // The cap of 1 << 20 is above 65535 and keeps a long run of digits from overflowing, so such a
    // port still fails the range check below.
    std::int64_t port = 0;
    for (const char c : port_text)
        port = std::min<std::int64_t>(port * 10 + (c - '0'), 1 << 20);
    if (port < 1 || port > 65535)
        fail(path, "number out of range");
    // Written only once both parts have passed, so a failure leaves cluster as it was.
    cluster.redis_host = std::move(host);
    cluster.redis_port = static_cast<std::uint16_t>(port);
}

ClusterConfig read_cluster(const Node& node) {
    constexpr std::string_view path = "Cluster";
    expect_map(node, path);
    check_keys(node, path, KeyPlace::Cluster);
    ClusterConfig cluster;
    read_redis_address(required_entry(node, path, "redis"), key_path(path, "redis"), cluster);
    read_optional_text(node, "channel", cluster.channel);
    if (cluster.channel.empty())
        fail(key_path(path, "channel"), "must not be empty");
    read_optional_text(node, "node", cluster.node);
    // The node name tags every record; it must fit the one-byte length.
    if (cluster.node.size() > 255)
        fail(key_path(path, "node"), "longer than 255 bytes");
    read_optional_text(node, "password", cluster.password);
    return cluster;
}

// The `AuthProviders` block: the limits of the calls to the games'
// authentication backends.
void read_auth_providers(const Node& node, ServerManagerConfig& config) {
    constexpr std::string_view path = "AuthProviders";
    expect_map(node, path);
    check_keys(node, path, KeyPlace::AuthProviders);
    read_optional_number(node, path, "timeout_ms", config.auth_provider_timeout_ms);
    if (config.auth_provider_timeout_ms < 1 || config.auth_provider_timeout_ms > 60000)
        fail(key_path(path, "timeout_ms"), "must be between 1 and 60000");
    read_optional_text(node, "ca_file", config.auth_provider_ca_file);
    read_optional_number(node, path, "max_pending_per_app", config.auth_provider_max_pending);
    if (config.auth_provider_max_pending < 1)
        fail(key_path(path, "max_pending_per_app"), "must be at least 1");
}

// The smallest send queue limit that still holds the largest message (its
// fragments with their bookkeeping), so that no honest connection is cut
// for one big message.
constexpr std::int32_t kMinSendQueueBytes = 1 << 20;

LimitsConfig read_limits(const Node& node) {
    constexpr std::string_view path = "Limits";
    expect_map(node, path);
    check_keys(node, path, KeyPlace::Limits);
    LimitsConfig limits;
    read_optional_number(node, path, "send_queue_bytes", limits.send_queue_bytes);
    if (limits.send_queue_bytes != 0 && limits.send_queue_bytes < kMinSendQueueBytes)
        fail(key_path(path, "send_queue_bytes"),
             fmt::format("must be 0 (no limit) or at least {}", kMinSendQueueBytes));
    read_optional_number(node, path, "half_open_per_port", limits.half_open_per_port);
    if (limits.half_open_per_port < 1 || limits.half_open_per_port > 65534)
        fail(key_path(path, "half_open_per_port"), "must be from 1 to 65534");
    for (const auto& [key, field] :
         {std::pair<std::string_view, std::int32_t*>{"half_open_per_address",
                                                     &limits.half_open_per_address},
          std::pair<std::string_view, std::int32_t*>{"half_open_per_prefix",
                                                     &limits.half_open_per_prefix},
          std::pair<std::string_view, std::int32_t*>{"key_exchanges_per_address",
                                                     &limits.key_exchanges_per_address},
          std::pair<std::string_view, std::int32_t*>{"missed_events_per_actor",
                                                     &limits.missed_events_per_actor},
          std::pair<std::string_view, std::int32_t*>{"missed_bytes_per_actor",
                                                     &limits.missed_bytes_per_actor}}) {
        read_optional_number(node, path, key, *field);
        if (*field < 0)
            fail(key_path(path, key), "must be 0 (no limit) or more");
    }
    read_optional_number(node, path, "key_exchange_burst_per_address",
                         limits.key_exchange_burst_per_address);
    if (limits.key_exchange_burst_per_address < 1)
        fail(key_path(path, "key_exchange_burst_per_address"), "must be 1 or more");
    return limits;
}

// Matches exactly, unlike read_bool: "Random" is refused. A map or a sequence has an empty text
// and is refused the same way.
GameServerChoice read_game_server_choice(const Node& node) {
    const std::string text = node.text();
    if (text == "random")
        return GameServerChoice::Random;
    if (text == "least_loaded")
        return GameServerChoice::LeastLoaded;
    fail("GameServerChoice", fmt::format("Unknown choice: {} (random or least_loaded)", text));
}

// The top-level keys, each with the reader of its value (the key is passed
// for the paths of errors).
struct TopLevelKey {
    std::string_view key;
    void (*read)(const Node& value, std::string_view key, ServerManagerConfig& config);
};

void read_number_of(const Node& value, std::string_view key, std::int32_t& field) {
    field = read_number<std::int32_t>(value, key);
}

constexpr TopLevelKey kTopLevelKeys[] = {
    {"Servers",
     [](const Node& v, std::string_view, ServerManagerConfig& c) { read_servers(v, c); }},
    {"External",
     [](const Node&, std::string_view, ServerManagerConfig&) {
         warn(
             "The 'External' configuration block is deprecated and will be ignored. Please "
             "migrate to using 'proxies' within the 'Servers' block.");
     }},
    {"EnableIPv6",
     [](const Node& v, std::string_view, ServerManagerConfig& c) { c.enable_ipv6 = read_bool(v); }},
    {"NoBanner",
     [](const Node& v, std::string_view, ServerManagerConfig& c) { c.no_banner = read_bool(v); }},
    {"MaxConnections", [](const Node& v, std::string_view k,
                          ServerManagerConfig& c) { read_number_of(v, k, c.max_connections); }},
    {"CCU", [](const Node& v, std::string_view k,
               ServerManagerConfig& c) { read_number_of(v, k, c.max_connections); }},
    {"MaxGamePeers", [](const Node& v, std::string_view k,
                        ServerManagerConfig& c) { read_number_of(v, k, c.max_game_peers); }},
    {"TickTimeBudget", [](const Node& v, std::string_view k,
                          ServerManagerConfig& c) { read_number_of(v, k, c.tick_time_budget); }},
    {"Regions",
     [](const Node& v, std::string_view, ServerManagerConfig& c) { read_regions(v, c); }},
    {"SettingsDatabase", [](const Node& v, std::string_view,
                            ServerManagerConfig& c) { c.settings_database = v.text(); }},
    {"HTTP",
     [](const Node& v, std::string_view, ServerManagerConfig& c) { c.http = read_http(v); }},
    {"Cluster",
     [](const Node& v, std::string_view, ServerManagerConfig& c) { c.cluster = read_cluster(v); }},
    {"GameServerChoice",
     [](const Node& v, std::string_view, ServerManagerConfig& c) {
         c.game_server_choice = read_game_server_choice(v);
     }},
    {"DisconnectClientsOnStop",
     [](const Node& v, std::string_view, ServerManagerConfig& c) {
         c.disconnect_clients_on_stop = read_bool(v);
     }},
    {"AuthProviders",
     [](const Node& v, std::string_view, ServerManagerConfig& c) { read_auth_providers(v, c); }},
    {"Limits",
     [](const Node& v, std::string_view, ServerManagerConfig& c) { c.limits = read_limits(v); }},
};

const TopLevelKey* top_level_key(std::string_view key) {
    for (const TopLevelKey& entry : kTopLevelKeys) {
        if (entry.key == key)
            return &entry;
    }
    return nullptr;
}

}  // namespace

std::vector<AcceptedKeys> accepted_keys() {
    std::vector<AcceptedKeys> places;
    AcceptedKeys& top = places.emplace_back();
    for (const TopLevelKey& entry : kTopLevelKeys)
        top.keys.push_back(entry.key);
    AcceptedKeys& servers = places.emplace_back(AcceptedKeys{"Servers", {}});
    for (const ServerType type : kServerTypes)
        servers.keys.push_back(server_type_name(type));
    for (const KeyList& list : kKeyLists)
        places.push_back({list.place, {list.keys.begin(), list.keys.end()}});
    return places;
}

ServerManagerConfig configuration_from_yaml(const Node& root) {
    if (!root.is_map())
        throw ConfigError("Root of config must be a map");
    if (!root.child("MaxConnections").is_none() && !root.child("CCU").is_none()) {
        fail("root", "use only one of 'MaxConnections' or 'CCU'");
    }

    ServerManagerConfig config;
    for (const auto& [key, value] : root) {
        const TopLevelKey* entry = top_level_key(key);
        if (entry == nullptr)
            fail(key, fmt::format("unknown top-level key: {}", key));
        entry->read(value, key, config);
    }
    return config;
}

ServerManagerConfig parse_configuration(std::string_view text) {
    Yaml::Node root;
    // Only the parser runs inside the try block. Yaml::Exception is the base of both parser
    // errors, while a ConfigError thrown by configuration_from_yaml below passes to the caller
    // unchanged.
    try {
        Yaml::parse(text, root);
    } catch (const Yaml::Exception& error) {
        throw ConfigError(std::string("YAML Parsing failed: ") + error.what());
    }
    return configuration_from_yaml(root);
}

ServerManagerConfig read_configuration(const std::string& path) {
    // Only a regular file is read: a directory opens like a file here but
    // reads as nothing, and a named pipe or a device would hold the start
    // forever. Refuse them as unopenable.
    std::error_code ignored;
    // The overload with an error code returns false for a missing file instead of throwing a
    // filesystem_error, so callers have to handle ConfigError alone. Symbolic links are followed,
    // so a link to a regular file is accepted.
    if (!std::filesystem::is_regular_file(path, ignored))
        throw ConfigError("Failed to open config file: " + path);
    // A configuration is a few kilobytes; a file far beyond that is a
    // mistake (the wrong path, a log file), and parsing it would take the
    // start seconds and a lot of memory before it failed anyway.
    if (const auto size = std::filesystem::file_size(path, ignored); size > kMaxConfigBytes)
        fail("root", fmt::format("the file has {} bytes, more than the {} a configuration may have",
                                 size, kMaxConfigBytes));
    // Binary mode passes the bytes on unchanged; the carriage return of a CRLF line end is removed
    // later, when the YAML reader makes its line records.
    std::ifstream file(path, std::ios::binary);
    if (!file)
        throw ConfigError("Failed to open config file: " + path);
    std::ostringstream contents;
    // For an empty file this inserts nothing and sets the fail bit of contents, which does no
    // harm: str() then returns an empty text.
    contents << file.rdbuf();
    return parse_configuration(contents.str());
}
