#pragma once
// The wire numbers of the client protocol under the names the server uses,
// for the end-to-end clients (which do not link the server library).

#include "server/protocol/wire_codes.hpp"

namespace tarko::e2e {

namespace param = ::server::param;
namespace operation = ::server::operation;
namespace internal_operation = ::server::internal_operation;
namespace internal_param = ::server::internal_param;
namespace event_code = ::server::event_code;
namespace return_code = ::server::return_code;
namespace game_keys = ::server::game_keys;
namespace actor_keys = ::server::actor_keys;
namespace join_mode = ::server::join_mode;
namespace cache_option = ::server::cache_option;
namespace receiver_group = ::server::receiver_group;

}  // namespace tarko::e2e
