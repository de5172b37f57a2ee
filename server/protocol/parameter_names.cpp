/*
 * Turns parameter keys and value type indices into the names that error texts print. A list of key
 * and name pairs is unfolded at compile time into a table with one slot per possible key, so a
 * lookup is a single array read without a search. parameter_label builds on parameter_name and
 * falls back to the number, while type names come from a separate table. All tables are constant,
 * so calls share no changing state and may come in any order.
 */
#include "server/protocol/parameter_names.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

namespace server {
namespace {

// The name views a string literal, which lives as long as the program, so views handed out by the
// lookups do not dangle.
struct NamedKey {
    std::uint8_t key;
    std::string_view name;
};

// The order of the entries has no effect on lookups; were a key listed twice, the later entry
// would win. A key left out has no name: param::kMasterClientId (203) is absent, so its label is
// "key=203".
constexpr NamedKey kNamedKeys[] = {
    {param::kFindFriendsResponseOnlineList, "FindFriendsResponseOnlineList"},
    {param::kFindFriendsResponseRoomIdList, "FindFriendsResponseRoomIdList"},
    {param::kGameFlags, "GameFlags"},
    {param::kCluster, "Cluster"},
    {param::kPluginVersion, "PluginVersion"},
    {param::kPluginName, "PluginName"},
    {param::kPlugins, "Plugins"},
    {param::kCacheSliceIndex, "CacheSliceIndex"},
    {param::kRpcCallRetMessage, "RpcCallRetMessage"},
    {param::kRpcCallRetCode, "RpcCallRetCode"},
    {param::kRpcCallParams, "RpcCallParams"},
    {param::kUriPath, "UriPath"},
    {param::kRegion, "Region"},
    {param::kLobbyStats, "LobbyStats"},
    {param::kLobbyType, "LobbyType"},
    {param::kLobbyName, "LobbyName"},
    {param::kClientAuthenticationData, "ClientAuthenticationData"},
    {param::kCreateIfNotExists, "CreateIfNotExists"},
    {param::kClientAuthenticationParameters, "ClientAuthenticationParameters"},
    {param::kClientAuthenticationType, "ClientAuthenticationType"},
    {param::kInfo, "Info"},
    {param::kNodeId, "NodeId"},
    {param::kAppVersion, "AppVersion"},
    {param::kToken, "Token"},
    {param::kGameList, "GameList"},
    {param::kPosition, "Position"},
    {param::kApplicationId, "ApplicationId"},
    {param::kUserId, "UserId"},
    {param::kMasterPeerCount, "MasterPeerCount"},
    {param::kGameCount, "GameCount"},
    {param::kPeerCount, "PeerCount"},
    {param::kAddress, "Address"},
    {param::kExpectedValues, "ExpectedValues"},
    {param::kCheckUserOnJoin, "CheckUserOnJoin"},
    {param::kIsInactive, "IsInactive"},
    {param::kPlayerTTL, "PlayerTTL"},
    {param::kEmptyRoomTTL, "EmptyRoomTTL"},
    {param::kSuppressRoomEvents, "SuppressRoomEvents"},
    {param::kAdd, "Add"},
    {param::kRemove, "Remove"},
    {param::kInterestGroup, "InterestGroup"},
    {param::kCleanupCacheOnLeave, "CleanupCacheOnLeave"},
    {param::kFlush, "Flush"},
    {param::kCode, "Code"},
    {param::kData, "Data"},
    {param::kReceiverGroup, "ReceiverGroup"},
    {param::kCache, "Cache"},
    {param::kGameProperties, "GameProperties"},
    {param::kActorProperties, "ActorProperties"},
    {param::kBroadcast, "Broadcast"},
    {param::kProperties, "Properties"},
    {param::kActorList, "ActorList"},
    {param::kTargetActorNo, "TargetActorNo"},
    {param::kActorNo, "ActorNo"},
    {param::kGameId, "GameId"},
};

// Indexed by key; an empty entry is a key without a name.
constexpr std::array<std::string_view, 256> kNameByKey = [] {
    // The braces make all 256 views empty, which is the mark parameter_name tests for.
    std::array<std::string_view, 256> names{};
    for (const auto& [key, name] : kNamedKeys) {
        names[key] = name;
    }
    return names;
}();

// Indexed by Value alternative. The names differ from the Value model's own
// ("byte[]" rather than "bytes") because clients know the types by these.
constexpr std::array<std::string_view, 31> kTypeNames = {
    "null",     "bool",
    "byte",     "int16",
    "int32",    "int64",
    "float",    "double",
    "string",   "byte[]",
    "bool[]",   "int16[]",
    "int32[]",  "int64[]",
    "float[]",  "double[]",
    "string[]", "object[]",
    "unknown",  "dictionary<byte,value>",
    "unknown",  "hashtable<value,value>",
    "custom",   "unknown",
    "unknown",  "unknown",
    "unknown",  "unknown",
    "unknown",  "unknown",
    "unknown",
};

}  // namespace

std::optional<std::string_view> parameter_name(std::uint8_t key) noexcept {
    // A std::uint8_t reaches at most 255 and the table has 256 slots, so the index needs no range
    // check.
    const auto name = kNameByKey[key];
    if (name.empty()) {
        return std::nullopt;
    }
    return name;
}

std::string parameter_label(std::uint8_t key) {
    if (const auto name = parameter_name(key)) {
        return std::string(*name);
    }
    return fmt::format("key={}", static_cast<unsigned>(key));
}

// Index 9 gives "byte[]"; index 31 is one past the last entry and takes the fallback, as does
// anything larger.
std::string_view parameter_type_name(std::size_t index) noexcept {
    return index < kTypeNames.size() ? kTypeNames[index] : std::string_view("unknown");
}

}  // namespace server
