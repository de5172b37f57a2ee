#pragma once
// The parameter vocabulary of the client protocol: well-known parameter keys
// with the names that error texts print, and the value type names those texts
// use.
//
// Some operations use a key for a meaning other than its name (223 carries the
// matchmaking mode, 239 the switch that publishes user ids, 1 and 2 the
// find-friends request); texts still print the table's name.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace server {

namespace param {
inline constexpr std::uint8_t kFindFriendsResponseOnlineList = 1;
inline constexpr std::uint8_t kFindFriendsResponseRoomIdList = 2;
inline constexpr std::uint8_t kGameFlags = 191;
inline constexpr std::uint8_t kCluster = 196;
inline constexpr std::uint8_t kPluginVersion = 200;
inline constexpr std::uint8_t kPluginName = 201;
inline constexpr std::uint8_t kPlugins = 204;
inline constexpr std::uint8_t kCacheSliceIndex = 205;
inline constexpr std::uint8_t kRpcCallRetMessage = 206;
inline constexpr std::uint8_t kRpcCallRetCode = 207;
inline constexpr std::uint8_t kRpcCallParams = 208;
inline constexpr std::uint8_t kUriPath = 209;
inline constexpr std::uint8_t kRegion = 210;
inline constexpr std::uint8_t kLobbyStats = 211;
inline constexpr std::uint8_t kLobbyType = 212;
inline constexpr std::uint8_t kLobbyName = 213;
inline constexpr std::uint8_t kClientAuthenticationData = 214;
inline constexpr std::uint8_t kCreateIfNotExists = 215;
inline constexpr std::uint8_t kClientAuthenticationParameters = 216;
inline constexpr std::uint8_t kClientAuthenticationType = 217;
inline constexpr std::uint8_t kInfo = 218;
inline constexpr std::uint8_t kNodeId = 219;
inline constexpr std::uint8_t kAppVersion = 220;
inline constexpr std::uint8_t kToken = 221;
inline constexpr std::uint8_t kGameList = 222;
inline constexpr std::uint8_t kPosition = 223;
inline constexpr std::uint8_t kApplicationId = 224;
inline constexpr std::uint8_t kUserId = 225;
inline constexpr std::uint8_t kMasterPeerCount = 227;
inline constexpr std::uint8_t kGameCount = 228;
inline constexpr std::uint8_t kPeerCount = 229;
inline constexpr std::uint8_t kAddress = 230;
inline constexpr std::uint8_t kExpectedValues = 231;
inline constexpr std::uint8_t kCheckUserOnJoin = 232;
inline constexpr std::uint8_t kIsInactive = 233;
inline constexpr std::uint8_t kPlayerTTL = 235;
inline constexpr std::uint8_t kEmptyRoomTTL = 236;
inline constexpr std::uint8_t kSuppressRoomEvents = 237;
inline constexpr std::uint8_t kAdd = 238;
inline constexpr std::uint8_t kRemove = 239;
inline constexpr std::uint8_t kInterestGroup = 240;
inline constexpr std::uint8_t kCleanupCacheOnLeave = 241;
inline constexpr std::uint8_t kFlush = 243;
inline constexpr std::uint8_t kCode = 244;
inline constexpr std::uint8_t kData = 245;
inline constexpr std::uint8_t kReceiverGroup = 246;
inline constexpr std::uint8_t kCache = 247;
inline constexpr std::uint8_t kGameProperties = 248;
inline constexpr std::uint8_t kActorProperties = 249;
inline constexpr std::uint8_t kBroadcast = 250;
inline constexpr std::uint8_t kProperties = 251;
inline constexpr std::uint8_t kActorList = 252;
inline constexpr std::uint8_t kTargetActorNo = 253;
inline constexpr std::uint8_t kActorNo = 254;
inline constexpr std::uint8_t kGameId = 255;
}  // namespace param

// The protocol's name for `key` ("GameId" for 255), or none for a key without
// a name.
std::optional<std::string_view> parameter_name(std::uint8_t key) noexcept;

// How texts refer to a parameter: its name, or "key=<number>" when it has none.
std::string parameter_label(std::uint8_t key);

// The name of Value alternative `index` as parameter texts print it ("byte[]",
// "hashtable<value,value>", ...). Alternatives that no parameter is declared
// with, and indices outside the Value model, print as "unknown".
std::string_view parameter_type_name(std::size_t index) noexcept;

}  // namespace server
