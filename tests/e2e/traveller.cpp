#include "traveller.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "master_session.hpp"

namespace tarko::e2e {

using ser::EventMessage;
using ser::OperationResponseMessage;
using ser::ParameterMap;
using ser::Value;

namespace {

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds left_until(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return std::max(left, std::chrono::milliseconds(0));
}

}  // namespace

namespace {

std::vector<Traveller*>& live_travellers() {
    static std::vector<Traveller*> live;
    return live;
}

// Waits are cut into slices this long, with everybody serviced between.
constexpr auto kSlice = std::chrono::milliseconds(50);

}  // namespace

void Traveller::keep_others_alive() {
    for (auto* other : live_travellers()) {
        if (other != this)
            other->keep_alive();
    }
}

void Traveller::keep_everyone_alive() {
    for (auto* traveller : live_travellers())
        traveller->keep_alive();
}

Traveller::~Traveller() {
    std::erase(live_travellers(), this);
    // Told, so that the server forgets this client now rather than after
    // its time-out: a later client that the system gives the same local
    // port must not meet this one's peer.
    client_.disconnect();
}

Traveller::Traveller(std::uint16_t port, ClientKind kind) : client_(port), kind_(kind) {
    live_travellers().push_back(this);
    if (!client_.connected() || !client_.send_init(1, kind_.protocol_minor))
        return;
    const auto deadline = Clock::now() + kPatience;
    while (!init_answered_ && Clock::now() < deadline) {
        if (!receive_one(left_until(deadline)))
            return;
    }
    if (!init_answered_)
        return;
    ready_ = !kind_.encrypted || client_.exchange_keys();
}

bool Traveller::receive_one(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    std::optional<ser::MessageEnvelope> message;
    for (;;) {
        message = client_.receive(std::min(left_until(deadline), kSlice));
        if (message || Clock::now() >= deadline)
            break;
        keep_others_alive();
    }
    if (!message)
        return false;
    if (auto* response = std::get_if<OperationResponseMessage>(&message->message)) {
        responses_.emplace_back(std::move(*response), message->encrypted);
    } else if (auto* event = std::get_if<EventMessage>(&message->message)) {
        events_.push_back(std::move(*event));
    } else if (std::holds_alternative<ser::InitResponseMessage>(message->message)) {
        init_answered_ = true;
    } else if (std::holds_alternative<ser::InternalOperationResponse>(message->message)) {
        ++pongs_;
    }
    return true;
}

bool Traveller::send(std::uint8_t code, ParameterMap parameters) {
    return client_.send_request(request(code, std::move(parameters)), kind_.encrypted);
}

std::optional<OperationResponseMessage> Traveller::call(std::uint8_t code,
                                                        ParameterMap parameters) {
    if (!send(code, std::move(parameters)))
        return std::nullopt;
    return next_response();
}

std::optional<OperationResponseMessage> Traveller::next_response(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (responses_.empty()) {
        if (Clock::now() >= deadline || !receive_one(left_until(deadline)))
            return std::nullopt;
    }
    auto [response, encrypted] = std::move(responses_.front());
    responses_.pop_front();
    last_encrypted_ = encrypted;
    return std::move(response);
}

std::optional<EventMessage> Traveller::next_event(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (events_.empty()) {
        if (Clock::now() >= deadline || !receive_one(left_until(deadline)))
            return std::nullopt;
    }
    auto event = std::move(events_.front());
    events_.pop_front();
    return event;
}

std::optional<EventMessage> Traveller::wait_event(std::uint8_t code,
                                                  std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (std::size_t seen = 0;;) {
        for (; seen < events_.size(); ++seen) {
            if (events_[seen].code == code) {
                auto event = std::move(events_[seen]);
                events_.erase(events_.begin() + static_cast<std::ptrdiff_t>(seen));
                return event;
            }
        }
        if (Clock::now() >= deadline || !receive_one(left_until(deadline)))
            return std::nullopt;
    }
}

bool Traveller::ping() {
    ser::InternalOperationRequest ping;
    ping.operation_code = internal_operation::kPing;
    const std::size_t before = pongs_;
    if (!client_.send_internal(ping))
        return false;
    const auto deadline = Clock::now() + kPatience;
    while (pongs_ == before) {
        if (Clock::now() >= deadline || !receive_one(left_until(deadline)))
            return false;
    }
    return true;
}

void Traveller::keep_alive() {
    client_.wait_acknowledged(std::chrono::milliseconds(0));
}

void Traveller::disconnect() {
    client_.disconnect();
}

bool Traveller::wait_disconnected(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        if (client_.wait_disconnected(std::min(left_until(deadline), kSlice)))
            return true;
        if (Clock::now() >= deadline)
            return false;
        keep_others_alive();
    }
}

namespace {

template <class T>
std::string list_text(const std::vector<T>& items) {
    std::vector<std::string> texts;
    for (const auto& item : items)
        texts.push_back(text_of(Value(item)));
    return "[" + fmt::format("{}", fmt::join(texts, ", ")) + "]";
}

}  // namespace

std::string text_of(const Value& value) {
    if (value.is_null())
        return "null";
    if (const auto* v = value.get_if<bool>())
        return *v ? "true" : "false";
    if (const auto* v = value.get_if<std::uint8_t>())
        return fmt::format("{}b", *v);
    if (const auto* v = value.get_if<std::int16_t>())
        return fmt::format("{}s", *v);
    if (const auto* v = value.get_if<std::int32_t>())
        return fmt::format("{}", *v);
    if (const auto* v = value.get_if<std::int64_t>())
        return fmt::format("{}L", *v);
    if (const auto* v = value.get_if<std::string>())
        return "'" + *v + "'";
    if (const auto* v = value.get_if<ser::Bytes>())
        return fmt::format("bytes[{}]", fmt::join(*v, ", "));
    if (const auto* v = value.get_if<std::vector<std::string>>())
        return list_text(*v);
    if (const auto* v = value.get_if<std::vector<std::int32_t>>())
        return list_text(*v);
    if (const auto* v = value.get_if<std::vector<bool>>()) {
        std::vector<std::string> texts;
        for (const bool item : *v)
            texts.push_back(item ? "true" : "false");
        return fmt::format("[{}]", fmt::join(texts, ", "));
    }
    if (const auto* v = value.get_if<ser::HashtablePtr>()) {
        if (!*v)
            return "{null}";
        std::vector<std::string> entries;
        for (const auto& [key, item] : **v)
            entries.push_back(text_of(key) + ": " + text_of(item));
        std::sort(entries.begin(), entries.end());
        return fmt::format("{{{}}}", fmt::join(entries, ", "));
    }
    return std::string("<") + std::string(ser::type_name(value.index())) + ">";
}

std::string text_of(const ParameterMap& parameters) {
    std::vector<std::string> entries;
    for (const auto& [key, item] : parameters)
        entries.push_back(fmt::format("{}: {}", key, text_of(item)));
    return fmt::format("{{{}}}", fmt::join(entries, ", "));
}

bool eventually(const std::function<bool()>& attempt, std::chrono::milliseconds patience) {
    const auto deadline = Clock::now() + patience;
    for (;;) {
        if (attempt())
            return true;
        if (Clock::now() >= deadline)
            return false;
        wait_keeping_everyone_alive(std::chrono::milliseconds(100));
    }
}

void wait_keeping_everyone_alive(std::chrono::milliseconds how_long) {
    const auto until = Clock::now() + how_long;
    do {
        Traveller::keep_everyone_alive();
        std::this_thread::sleep_for(std::min(left_until(until), kSlice));
    } while (Clock::now() < until);
}

std::string describe(const std::optional<OperationResponseMessage>& response) {
    if (!response)
        return "<no response>";
    return std::to_string(response->return_code) + " " + response->debug_message.value_or("");
}

std::string name_server_token(Deployment& deployment, ClientKind kind, const std::string& user_id) {
    Traveller name(deployment.name_port(), kind);
    EXPECT_TRUE(name.ready()) << kind.name << " at the name server";
    if (!name.ready())
        return {};
    const auto answer = name.call(operation::kAuthenticate, {{param::kApplicationId, Value("demo")},
                                                             {param::kUserId, Value(user_id)}});
    EXPECT_TRUE(answer && answer->return_code == return_code::kOk)
        << "name server: " << describe(answer);
    if (!answer || answer->return_code != return_code::kOk)
        return {};
    EXPECT_EQ(name.last_response_encrypted(), kind.encrypted);
    EXPECT_EQ(text_parameter(*answer, param::kUserId), user_id);
    EXPECT_EQ(text_parameter(*answer, param::kAddress), deployment.master_address());
    const std::string token = text_parameter(*answer, param::kToken);
    EXPECT_EQ(token.size(), 32U) << token;
    name.disconnect();
    EXPECT_TRUE(name.wait_disconnected());
    return token;
}

std::optional<OperationResponseMessage> call_with_retry(Traveller& master, std::uint8_t code,
                                                        const ParameterMap& parameters,
                                                        const Retry& retry) {
    const auto deadline = Clock::now() + kPatience;
    for (;;) {
        auto answer = master.call(code, parameters);
        if (!answer || std::find(retry.begin(), retry.end(), answer->return_code) == retry.end() ||
            Clock::now() >= deadline)
            return answer;
        wait_keeping_everyone_alive(kSlice);
    }
}

Ticket ticket_of(const OperationResponseMessage& answer, const std::string& requested_id) {
    Ticket ticket;
    ticket.address = text_parameter(answer, param::kAddress);
    ticket.token = text_parameter(answer, param::kToken);
    ticket.game_id = answer.parameters.contains(param::kGameId)
                         ? text_parameter(answer, param::kGameId)
                         : requested_id;
    return ticket;
}

std::optional<Ticket> master_ticket(Deployment& deployment, ClientKind kind,
                                    const std::string& token, std::uint8_t code,
                                    ParameterMap parameters, const Retry& retry) {
    Traveller master(deployment.master_port(), kind);
    EXPECT_TRUE(master.ready()) << kind.name << " at the master server";
    if (!master.ready())
        return std::nullopt;
    const auto authenticated =
        master.call(operation::kAuthenticate,
                    {{param::kToken, Value(token)}, {param::kLobbyStats, Value(false)}});
    EXPECT_TRUE(authenticated && authenticated->return_code == return_code::kOk)
        << "master server, the name server's token: " << describe(authenticated);
    if (!authenticated || authenticated->return_code != return_code::kOk)
        return std::nullopt;
    EXPECT_EQ(master.last_response_encrypted(), kind.encrypted);
    EXPECT_EQ(authenticated->parameters.find_parameter(param::kPosition), Value(std::int32_t{0}));
    // Renewed: the name server's token is spent.
    const std::string renewed = text_parameter(*authenticated, param::kToken);
    EXPECT_EQ(renewed.size(), 32U) << renewed;
    EXPECT_NE(renewed, token);

    const auto* requested = parameters.find_parameter(param::kGameId).get_if<std::string>();
    const std::string requested_id = requested ? *requested : std::string();
    const auto sent = call_with_retry(master, code, parameters, retry);
    EXPECT_TRUE(sent && sent->return_code == return_code::kOk)
        << "master server, operation " << int(code) << ": " << describe(sent);
    if (!sent || sent->return_code != return_code::kOk)
        return std::nullopt;
    const Ticket ticket = ticket_of(*sent, requested_id);
    EXPECT_TRUE(deployment.is_game_address(ticket.address)) << ticket.address;
    EXPECT_EQ(ticket.token, renewed);
    master.disconnect();
    EXPECT_TRUE(master.wait_disconnected());
    return ticket;
}

std::unique_ptr<Player> enter_game(Deployment& deployment, ClientKind kind, const Ticket& ticket,
                                   std::uint8_t code, ParameterMap parameters) {
    if (!deployment.is_game_address(ticket.address))
        return nullptr;
    auto player = std::make_unique<Player>();
    player->client = std::make_unique<Traveller>(port_of(ticket.address), kind);
    player->address = ticket.address;
    player->game_id = ticket.game_id;
    Traveller& game = *player->client;
    EXPECT_TRUE(game.ready()) << kind.name << " at the game server";
    if (!game.ready())
        return nullptr;
    const auto admitted =
        game.call(operation::kAuthenticate, {{param::kToken, Value(ticket.token)}});
    EXPECT_TRUE(admitted && admitted->return_code == return_code::kOk)
        << "game server, the master's token: " << describe(admitted);
    if (!admitted || admitted->return_code != return_code::kOk)
        return nullptr;
    EXPECT_EQ(game.last_response_encrypted(), kind.encrypted);
    EXPECT_EQ(admitted->parameters.find_parameter(param::kPosition), Value(std::int32_t{0}));
    EXPECT_FALSE(admitted->parameters.contains(param::kToken));

    parameters[param::kGameId] = Value(ticket.game_id);
    auto entered = game.call(code, std::move(parameters));
    EXPECT_TRUE(entered && entered->return_code == return_code::kOk)
        << "game server, entering " << ticket.game_id << ": " << describe(entered);
    if (!entered || entered->return_code != return_code::kOk)
        return nullptr;
    if (const auto* number =
            entered->parameters.find_parameter(param::kActorNo).get_if<std::int32_t>())
        player->actor = *number;
    player->entered = std::move(*entered);
    return player;
}

std::unique_ptr<Player> travel(Deployment& deployment, ClientKind kind, const std::string& user_id,
                               std::uint8_t code, ParameterMap master_parameters,
                               ParameterMap enter_parameters, const Retry& retry) {
    const std::string token = name_server_token(deployment, kind, user_id);
    if (token.empty())
        return nullptr;
    const auto ticket =
        master_ticket(deployment, kind, token, code, std::move(master_parameters), retry);
    if (!ticket)
        return nullptr;
    auto player =
        enter_game(deployment, kind, *ticket,
                   code == operation::kCreateGame ? operation::kCreateGame : operation::kJoinGame,
                   std::move(enter_parameters));
    if (player)
        player->user_id = user_id;
    return player;
}

std::unique_ptr<Traveller> master_client(Deployment& deployment, const std::string& user_id,
                                         ClientKind kind) {
    auto client = std::make_unique<Traveller>(deployment.master_port(), kind);
    EXPECT_TRUE(client->ready());
    if (!client->ready())
        return nullptr;
    const auto answer =
        client->call(operation::kAuthenticate, {{param::kApplicationId, Value("demo")},
                                                {param::kUserId, Value(user_id)},
                                                {param::kLobbyStats, Value(false)}});
    EXPECT_TRUE(answer && answer->return_code == return_code::kOk) << describe(answer);
    if (!answer || answer->return_code != return_code::kOk)
        return nullptr;
    return client;
}

}  // namespace tarko::e2e
