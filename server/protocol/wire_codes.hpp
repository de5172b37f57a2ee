#pragma once
// The numbers of the client protocol, one name each: parameter keys,
// operation codes (the roles' operations and the protocol layer's internal
// ones), the event codes the server sends and the return codes it answers
// with. Header-only, so that the clients of tests, tools and benchmarks speak
// the same vocabulary without linking the server library.

#include <cstdint>

namespace server {

// Parameter keys. Some operations use a key for a meaning other than its name
// (223 carries the matchmaking mode and the 0 in the answer to
// authentication, 239 the switch that publishes user ids, 1 and 2 the
// find-friends request); error texts still print the key's name.
namespace param {
inline constexpr std::uint8_t kFindFriendsResponseOnlineList = 1;
inline constexpr std::uint8_t kFindFriendsResponseRoomIdList = 2;
inline constexpr std::uint8_t kGameFlags = 191;
inline constexpr std::uint8_t kCluster = 196;
inline constexpr std::uint8_t kPluginVersion = 200;
inline constexpr std::uint8_t kPluginName = 201;
inline constexpr std::uint8_t kPlugins = 204;
inline constexpr std::uint8_t kMasterClientId = 203;  // not in the name table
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
// In the answer to a rejoin: how many missed events the backlog dropped
// (only when it had to).
inline constexpr std::uint8_t kMissedEventsDropped = 234;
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

// Operation codes of requests.
namespace operation {
inline constexpr std::uint8_t kSqlGameList = 217;
inline constexpr std::uint8_t kGetRegions = 220;
inline constexpr std::uint8_t kLobbyStatistics = 221;
inline constexpr std::uint8_t kFindFriends = 222;
inline constexpr std::uint8_t kJoinRandomGame = 225;
// Join by id and create: on the master server they choose the game, on the
// game server they enter it.
inline constexpr std::uint8_t kJoinGame = 226;
inline constexpr std::uint8_t kCreateGame = 227;
inline constexpr std::uint8_t kLeaveLobby = 228;
inline constexpr std::uint8_t kJoinLobby = 229;
inline constexpr std::uint8_t kAuthenticate = 230;
inline constexpr std::uint8_t kAuthenticateOnce = 231;
inline constexpr std::uint8_t kChangeGroups = 248;
inline constexpr std::uint8_t kSetProperties = 252;
inline constexpr std::uint8_t kRaiseEvent = 253;
inline constexpr std::uint8_t kLeave = 254;
}  // namespace operation

// Operation codes of the protocol layer's internal requests, and the
// parameter keys they use.
namespace internal_operation {
inline constexpr std::uint8_t kEstablishEncryption = 0;
inline constexpr std::uint8_t kPing = 1;
inline constexpr std::uint8_t kTransportInformation = 255;
}  // namespace internal_operation

namespace internal_param {
inline constexpr std::uint8_t kPingEcho = 1;  // any value, sent back as it came
inline constexpr std::uint8_t kServerTime = 2;
inline constexpr std::uint8_t kTransportProtocol = 1;
}  // namespace internal_param

// Keys of the game properties whose values the server keeps itself (the
// others are the clients' own).
namespace game_keys {
inline constexpr std::uint8_t kMaxPlayers = 255;
inline constexpr std::uint8_t kIsVisible = 254;
inline constexpr std::uint8_t kIsOpen = 253;
inline constexpr std::uint8_t kPlayerCount = 252;
inline constexpr std::uint8_t kRemoved = 251;  // only in game-list updates
inline constexpr std::uint8_t kLobbyPropertyNames = 250;
inline constexpr std::uint8_t kMasterClientId = 248;
inline constexpr std::uint8_t kPlayerTtl = 246;
inline constexpr std::uint8_t kEmptyRoomTtl = 245;
}  // namespace game_keys

// Actor property keys the server itself sets.
namespace actor_keys {
inline constexpr std::uint8_t kUserId = 253;  // set when the game publishes user ids
}  // namespace actor_keys

// Codes of the events the server sends.
namespace event_code {
inline constexpr std::uint8_t kLobbyStatistics = 224;
inline constexpr std::uint8_t kAppStatistics = 226;
inline constexpr std::uint8_t kGameList = 230;
inline constexpr std::uint8_t kPropertiesChanged = 253;
inline constexpr std::uint8_t kLeave = 254;
inline constexpr std::uint8_t kJoin = 255;
// A raised event without a code of its own has this one; clients may raise
// codes up to kHighestRaisable, the codes above belong to the server.
inline constexpr std::uint8_t kDefaultRaised = 200;
inline constexpr std::uint8_t kHighestRaisable = 220;
}  // namespace event_code

// Return codes of operation responses.
namespace return_code {
inline constexpr std::int16_t kOk = 0;
inline constexpr std::int16_t kGameExpired = -1;
// Unsupported operation, refused parameters, failed compare-and-set, SQL
// filter error.
inline constexpr std::int16_t kInvalidOperation = -2;
// Already authenticated, not joined yet, switched off for the application.
inline constexpr std::int16_t kNotAllowed = -3;
inline constexpr std::int16_t kNoActorNumberLeft = 32734;
inline constexpr std::int16_t kInactiveActorExpired = 32748;
inline constexpr std::int16_t kNoInactiveActor = 32749;
inline constexpr std::int16_t kGameAlreadyJoined = 32750;
inline constexpr std::int16_t kNoPersistentPeer = 32753;
inline constexpr std::int16_t kAuthenticationRefused = 32755;
inline constexpr std::int16_t kMaxCcuReached = 32757;
// Also an empty game id, and a token presented for another game.
inline constexpr std::int16_t kGameDoesNotExist = 32758;
inline constexpr std::int16_t kNoMatchingGame = 32760;
inline constexpr std::int16_t kNotInvited = 32761;
inline constexpr std::int16_t kGameCountLimitReached = 32762;
inline constexpr std::int16_t kGameClosed = 32764;
inline constexpr std::int16_t kGameFull = 32765;
inline constexpr std::int16_t kGameIdExists = 32766;
inline constexpr std::int16_t kInvalidAuthentication = 32767;
}  // namespace return_code

// Receiver groups of an event.
namespace receiver_group {
inline constexpr std::uint8_t kOthers = 0;
inline constexpr std::uint8_t kAll = 1;
inline constexpr std::uint8_t kMasterClient = 2;
}  // namespace receiver_group

// Cache options of a raised event; 0 to 3 and 10 to 13 only relay.
namespace cache_option {
inline constexpr std::uint8_t kAdd = 4;
inline constexpr std::uint8_t kAddGlobal = 5;
inline constexpr std::uint8_t kRemove = 6;
inline constexpr std::uint8_t kRemoveOfDeparted = 7;
}  // namespace cache_option

// Join modes of the join and join-random requests (parameter 215).
namespace join_mode {
inline constexpr std::uint8_t kJoinOnly = 0;
inline constexpr std::uint8_t kCreateIfMissing = 1;
// Back into the seat the user's actor kept (or, with kRejoinOrJoin, a join
// as usual when it kept none); neither creates a game.
inline constexpr std::uint8_t kRejoinOrJoin = 2;
inline constexpr std::uint8_t kRejoinOnly = 3;
}  // namespace join_mode

// Whether a join mode asks for the user's kept seat.
inline constexpr bool is_rejoin(std::uint8_t mode) {
    return mode == join_mode::kRejoinOrJoin || mode == join_mode::kRejoinOnly;
}
// Whether a join mode creates a missing game: any value but 0 that is not a
// rejoin.
inline constexpr bool creates_missing(std::uint8_t mode) {
    return mode != join_mode::kJoinOnly && !is_rejoin(mode);
}

// Lobby types; the master server accepts 0, 2 and 3.
inline constexpr std::uint8_t kDefaultLobbyType = 0;
inline constexpr std::uint8_t kSqlLobbyType = 2;

}  // namespace server
