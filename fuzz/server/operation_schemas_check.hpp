/*
 * Runs one request through a series of parameter decoders and checks the form of each outcome,
 * whether record or refusal. check_all_schemas builds the request and calls well_formed once per
 * decoder; well_formed passes an accepted record to a touch callback, which feeds its fields to
 * the read helpers. These add to g_sink, so the results of their work are used. The request has to
 * outlive the records, because they can hold views into it.
 */
#pragma once
// Shared by the parameter-schema fuzzer and the test that replays its corpus:
// input is an operation code followed by a GpBinaryV18 parameter table; every
// schema decodes the table and the outcome must be well formed.

#include <cstddef>
#include <cstdint>
#include <span>

#include "ser/gp_binary_v18_codec.hpp"
#include "ser/value_reader.hpp"
#include "server/protocol/operation_schemas.hpp"

namespace server::fuzz {

// False when some decoder produced an ill-formed outcome. Inputs that are not
// a parameter table pass trivially.
template <class Record>
bool well_formed(const tarko::ser::OperationRequestMessage& request,
                 DecodeResult<Record> (*decode)(const tarko::ser::OperationRequestMessage&),
                 void (*touch)(const Record&)) {
    // The record stays local to this call, so touch runs while both it and the request are alive.
    const auto result = decode(request);
    if (result) {
        touch(*result);
        return true;
    }
    const auto& refusal = result.error();
    // A refusal must echo the request's operation code, return -2, explain itself in a non-empty
    // debug message and carry no parameters.
    return refusal.operation_code == request.operation_code && refusal.return_code == -2 &&
           refusal.debug_message.has_value() && !refusal.debug_message->empty() &&
           refusal.parameters.empty();
}

// Reads every byte a record views, so a sanitizer sees any dangling view.
inline std::size_t g_sink = 0;

// The cast keeps a char above 127 from being sign-extended where char is signed. An empty view
// adds nothing.
inline void read_text(std::string_view text) {
    for (const char c : text) {
        g_sink += static_cast<unsigned char>(c);
    }
}
template <class T>
void read_items(std::span<const T> items) {
    g_sink += items.size();
    if (!items.empty()) {
        g_sink += sizeof(items.back());
    }
}
inline void read_table(const tarko::ser::Hashtable& table) {
    g_sink += table.size();
}

// The first byte does not select a decoder: it only becomes the request's operation code, which
// refusals must echo. All the decoders below run on the same table, so most inputs exercise both
// acceptance and refusal.
inline bool check_all_schemas(std::span<const std::uint8_t> input) {
    if (input.empty()) {
        return true;
    }
    tarko::ser::ValueReader reader(input.subspan(1));
    auto parameters = tarko::ser::v18::decode_parameters(reader, 0);
    if (!parameters) {
        return true;
    }
    // Takes ownership of the decoded parameters and stays const, so no decoder can alter what the
    // next one sees.
    const tarko::ser::OperationRequestMessage request{input[0], std::move(*parameters)};

    bool ok = true;
    // The &= does not short-circuit, so the remaining decoders still run after a failure. Naming
    // the record type explicitly lets the captureless lambda convert to the function pointer
    // well_formed takes.
    ok &= well_formed<TokenAuthParameters>(request, decode_token_auth,
                                           [](const auto& r) { read_text(r.token); });
    ok &= well_formed<AppAuthParameters>(request, decode_app_auth, [](const auto& r) {
        read_text(r.app_id);
        read_text(r.auth_parameters);
        // An absent optional becomes empty text, which passes through read_text without effect.
        read_text(r.app_version.value_or(""));
        read_text(r.user_id.value_or(""));
    });
    // The callback does nothing, so for this record only the outcome is checked.
    ok &= well_formed<MasterAuthExtras>(request, decode_master_auth_extras, [](const auto&) {});
    ok &= well_formed<LobbySelection>(request, decode_lobby_selection,
                                      [](const auto& r) { read_text(r.lobby_name); });
    ok &= well_formed<LobbyStatsFilter>(request, decode_lobby_stats_filter, [](const auto& r) {
        read_text(r.lobby_name.value_or(""));
    });
    ok &= well_formed<SqlGameListParameters>(request, decode_sql_game_list,
                                             [](const auto& r) { read_text(r.sql_filter); });
    ok &= well_formed<FindFriendsParameters>(request, decode_find_friends, [](const auto& r) {
        for (const auto& id : r.user_ids) {
            read_text(id);
        }
    });
    ok &=
        well_formed<JoinRandomGameParameters>(request, decode_join_random_game, [](const auto& r) {
            read_text(r.sql_filter);
            read_table(r.expected_properties);
            read_text(r.game_id);
        });
    ok &= well_formed<JoinGameParameters>(request, decode_join_game,
                                          [](const auto& r) { read_text(r.game_id); });
    ok &= well_formed<CreateGameParameters>(request, decode_create_game,
                                            [](const auto& r) { read_text(r.game_id); });
    ok &= well_formed<EnterGameParameters>(request, decode_enter_game, [](const auto& r) {
        read_text(r.game_id);
        read_items(r.plugins);
        read_table(r.game_properties);
        read_table(r.actor_properties);
    });
    ok &= well_formed<SetPropertiesParameters>(request, decode_set_properties, [](const auto& r) {
        read_table(r.properties);
        read_table(r.expected_values);
    });
    ok &= well_formed<ChangeInterestGroupsParameters>(
        request, decode_change_interest_groups, [](const auto& r) {
            // A missing list is treated as an empty span, so absent and empty lists add the same
            // zero.
            read_items(r.add.value_or(std::span<const std::uint8_t>{}));
            read_items(r.remove.value_or(std::span<const std::uint8_t>{}));
        });
    ok &= well_formed<RaiseEventParameters>(request, decode_raise_event, [](const auto& r) {
        read_items(r.target_actors.value_or(std::span<const std::int32_t>{}));
    });
    return ok;
}

}  // namespace server::fuzz
