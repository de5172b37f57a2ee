#include "attack_scenarios.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <thread>

#include "enet/client.hpp"
#include "enet/datagram.hpp"
#include "enet/endpoint.hpp"
#include "ser/gp_binary_v18.hpp"
#include "test_client.hpp"

namespace tarko::e2e {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::uint8_t kBystanderEvent = 7;
constexpr milliseconds kBystanderInterval{20};

milliseconds since(Clock::time_point start) {
    return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

ser::OperationRequestMessage make_request(std::uint8_t code, ser::ParameterMap parameters = {}) {
    ser::OperationRequestMessage request;
    request.operation_code = code;
    request.parameters = std::move(parameters);
    return request;
}

ser::OperationRequestMessage join_request(const std::string& room) {
    return make_request(operation::kJoinGame,
                        {{param::kGameId, ser::Value(room)},
                         {param::kCreateIfNotExists, ser::Value(std::uint8_t{1})}});
}

// Whether a datagram the server sent carries application data: then it
// answered something beyond the handshake.
bool carries_data(const Bytes& datagram) {
    try {
        const auto parsed = enet::parse_datagram(datagram);
        for (const auto& command : parsed.commands) {
            switch (static_cast<enet::EnetCommandType>(command.header.type)) {
                case enet::EnetCommandType::SendReliable:
                case enet::EnetCommandType::SendUnreliable:
                case enet::EnetCommandType::SendFragment:
                case enet::EnetCommandType::SendUnsequenced:
                case enet::EnetCommandType::SendReliableUnsequenced:
                case enet::EnetCommandType::SendUnsequencedFragment:
                    return true;
                default:
                    break;
            }
        }
    } catch (const enet::ProtocolError&) {
    }
    return false;
}

double cpu_share(const std::optional<ProcessSample>& before,
                 const std::optional<ProcessSample>& after, milliseconds period) {
    if (!before || !after || period.count() <= 0)
        return 0;
    const double seconds = static_cast<double>(period.count()) / 1000.0;
    return static_cast<double>(after->cpu_ticks - before->cpu_ticks) /
           static_cast<double>(cpu_ticks_per_second()) / seconds;
}

std::uint64_t rss_of(pid_t pid) {
    const auto sample = sample_process(pid);
    return sample ? sample->rss_kib : 0;
}

// One honest handshake, driven a step at a time beside other work.
class HonestAttempt {
public:
    HonestAttempt(std::uint16_t port, milliseconds limit)
        : client_(enet::EnetPeerConfig{}), started_(Clock::now()), limit_(limit) {
        const auto server = enet::EnetEndpoint::from_ip("127.0.0.1", port);
        failed_ = !server || !client_.connect(*server);
    }
    // True once the attempt is over (completed or given up).
    bool step() {
        if (done_)
            return true;
        if (!failed_) {
            client_.receive();
            client_.service();
            if (client_.peer().state() == enet::EnetConnectionState::Connected) {
                done_ = true;
                took_ = since(started_);
                return true;
            }
        }
        if (failed_ || since(started_) >= limit_) {
            done_ = true;
            failed_ = true;
            took_ = since(started_);
        }
        return done_;
    }
    bool failed() const { return failed_; }
    milliseconds took() const { return took_; }
    int fd() { return client_.socket().fd(); }

private:
    enet::EnetClient client_;
    Clock::time_point started_;
    milliseconds limit_;
    milliseconds took_{0};
    bool done_ = false;
    bool failed_ = false;
};

// Reads an HTTP answer's status from a GET sent from 127.0.0.1, or 0 when
// no answer came within `limit`.
int timed_get(std::uint16_t port, const std::string& path, milliseconds limit) {
    const auto start = Clock::now();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    std::size_t sent = 0;
    std::string answer;
    int status = 0;
    while (since(start) < limit) {
        pollfd p{fd, static_cast<short>(sent < request.size() ? POLLOUT : POLLIN), 0};
        ::poll(&p, 1, 20);
        if (sent < request.size()) {
            const auto n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n > 0)
                sent += static_cast<std::size_t>(n);
            continue;
        }
        char buffer[4096];
        const auto n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n > 0) {
            answer.append(buffer, static_cast<std::size_t>(n));
            if (answer.size() >= 12 && answer.starts_with("HTTP/1.1 ")) {
                status = std::atoi(answer.c_str() + 9);
                break;
            }
            continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            break;
    }
    ::close(fd);
    return status;
}

}  // namespace

// ---- Bystander --------------------------------------------------------------

Bystander::Bystander(std::uint16_t game_port) : client_(std::make_unique<GameClient>(game_port)) {
    if (!client_->ready())
        return;
    std::random_device random;
    const auto answer = client_->authenticate_and_enter(
        "bystander-" + std::to_string(random()), operation::kJoinGame,
        {{param::kCreateIfNotExists, ser::Value(std::uint8_t{1})}});
    ready_ = answer && answer->return_code == return_code::kOk;
    // Its own join event.
    if (ready_)
        client_->next_event();
}

void Bystander::tick() {
    if (pulse_)
        pulse_();
    if (!ready_)
        return;
    client_->service();
    const auto now = Clock::now();
    if (waiting_) {
        while (auto event = client_->next_event(milliseconds(0))) {
            if (event->event.code != kBystanderEvent)
                continue;
            waiting_ = false;
            worst_ = std::max(worst_, since(sent_at_));
            ++rounds_;
            next_at_ = now + kBystanderInterval;
            break;
        }
        return;
    }
    if (now < next_at_)
        return;
    const auto raise = make_request(operation::kRaiseEvent,
                                    {{param::kCode, ser::Value(kBystanderEvent)},
                                     {param::kReceiverGroup, ser::Value(std::uint8_t{1})}});
    if (client_->send(raise)) {
        waiting_ = true;
        sent_at_ = now;
    }
}

void Bystander::idle(milliseconds period) {
    const auto end = Clock::now() + period;
    while (Clock::now() < end) {
        tick();
        std::this_thread::sleep_for(milliseconds(2));
    }
}

milliseconds Bystander::worst() const {
    if (!ready_)
        return milliseconds::max();
    return waiting_ ? std::max(worst_, since(sent_at_)) : worst_;
}

// ---- reflection -------------------------------------------------------------

const char* reflection_name(Reflection variant) {
    switch (variant) {
        case Reflection::ConnectBare:
            return "connect_bare";
        case Reflection::ConnectFull:
            return "connect_full";
        case Reflection::ConnectRepeated:
            return "connect_repeated";
        case Reflection::BlindInit:
            return "blind_init";
        case Reflection::BlindUnknownOps:
            return "blind_unknown_ops";
        case Reflection::BlindJoin:
            return "blind_join";
    }
    return "?";
}

std::vector<ReflectionFigures> run_reflections(ForgedSender& sender, std::uint16_t game_port,
                                               const std::vector<Reflection>& variants,
                                               const std::string& room, Bystander& bystander,
                                               milliseconds collect) {
    std::vector<std::unique_ptr<Victim>> victims;
    std::vector<std::unique_ptr<BlindSession>> sessions;
    std::mt19937 random(std::random_device{}());
    for (std::size_t i = 0; i < variants.size(); ++i) {
        const auto address = loopback_address(10, static_cast<std::uint8_t>(i + 1), 1);
        victims.push_back(std::make_unique<Victim>(address, 0));
        sessions.push_back(std::make_unique<BlindSession>(sender, address, victims.back()->port(),
                                                          game_port, random()));
    }
    const Bytes init = init_payload();
    const Bytes unknown = request_payload(make_request(100));
    const Bytes authenticate = request_payload(
        make_request(operation::kAuthenticate, {{param::kApplicationId, ser::Value("demo")}}));
    const Bytes join = request_payload(join_request(room));
    for (std::size_t i = 0; i < variants.size(); ++i) {
        BlindSession& session = *sessions[i];
        switch (variants[i]) {
            case Reflection::ConnectBare:
                session.connect(0);
                break;
            case Reflection::ConnectFull:
                session.connect();
                break;
            case Reflection::ConnectRepeated:
                for (int n = 0; n < 10; ++n)
                    session.connect();
                break;
            case Reflection::BlindInit:
            case Reflection::BlindUnknownOps:
            case Reflection::BlindJoin:
                session.connect();
                // The attacker cannot read the VerifyConnect: it guesses the
                // id a fresh port hands out first and a sent time of 0.
                session.complete(1, 0);
                session.send_reliable(init);
                if (variants[i] == Reflection::BlindUnknownOps) {
                    for (int n = 0; n < 60; ++n)
                        session.send_reliable(unknown);
                }
                if (variants[i] == Reflection::BlindJoin) {
                    session.send_reliable(authenticate);
                    session.send_reliable(join);
                }
                break;
        }
        bystander.tick();
    }
    const auto end = Clock::now() + collect;
    while (Clock::now() < end) {
        for (auto& victim : victims)
            victim->drain();
        bystander.tick();
        std::this_thread::sleep_for(milliseconds(5));
    }
    std::vector<ReflectionFigures> figures;
    for (std::size_t i = 0; i < variants.size(); ++i) {
        victims[i]->drain();
        ReflectionFigures f;
        f.forged_bytes = sessions[i]->bytes_sent();
        f.victim_bytes = victims[i]->bytes();
        f.victim_datagrams = victims[i]->datagrams();
        f.completed =
            std::any_of(victims[i]->kept().begin(), victims[i]->kept().end(), carries_data);
        figures.push_back(f);
    }
    return figures;
}

void fill_event_cache(GameClient& owner, std::size_t count, std::size_t size,
                      Bystander* bystander) {
    const auto raise =
        make_request(operation::kRaiseEvent, {{param::kCode, ser::Value(std::uint8_t{1})},
                                              {param::kCache, ser::Value(std::uint8_t{4})},
                                              {param::kData, ser::Value(Bytes(size, 0x5A))}});
    // Under the server's 1,500 commands a second.
    constexpr std::size_t kBatch = 100;
    for (std::size_t sent = 0; sent < count; sent += kBatch) {
        for (std::size_t i = sent; i < std::min(count, sent + kBatch); ++i)
            owner.send(raise);
        const auto pause_end = Clock::now() + milliseconds(80);
        while (Clock::now() < pause_end) {
            owner.service();
            if (bystander != nullptr)
                bystander->tick();
            std::this_thread::sleep_for(milliseconds(2));
        }
    }
    // A marker to itself comes back once every raise before it was handled.
    constexpr std::uint8_t kMarker = 8;
    owner.send(make_request(operation::kRaiseEvent,
                            {{param::kCode, ser::Value(kMarker)},
                             {param::kReceiverGroup, ser::Value(std::uint8_t{1})}}));
    while (auto event = owner.next_event()) {
        if (event->event.code == kMarker)
            break;
    }
}

// ---- half-open flood --------------------------------------------------------

FloodFigures run_half_open_flood(ForgedSender& sender, std::uint16_t port, pid_t server,
                                 std::size_t connects, std::size_t per_second,
                                 std::size_t honest_every, milliseconds attempt_limit,
                                 Bystander& bystander, std::uint32_t seed) {
    FloodFigures figures;
    figures.connects = connects;
    figures.rss_before_kib = rss_of(server);
    const auto cpu_before = sample_process(server);
    std::mt19937 random(seed);
    std::vector<enet::EnetCommand> commands;
    commands.push_back(connect_command(0));
    const auto start = Clock::now();
    std::unique_ptr<HonestAttempt> attempt;
    const auto finish_attempt = [&] {
        if (!attempt || !attempt->step())
            return;
        ++figures.honest_attempts;
        figures.slowest_honest = std::max(figures.slowest_honest, attempt->took());
        if (attempt->failed())
            ++figures.honest_failures;
        attempt.reset();
    };
    for (std::size_t i = 0; i < connects; ++i) {
        const auto source = loopback_address(static_cast<std::uint8_t>(1 + random() % 254),
                                             static_cast<std::uint8_t>(random()),
                                             static_cast<std::uint8_t>(1 + random() % 254));
        const auto source_port = static_cast<std::uint16_t>(1024 + random() % 64000);
        const Bytes datagram = client_datagram(0xFFFF, random(), 0, commands);
        sender.send(source, source_port, port, datagram);
        if (i % 500 == 0) {
            finish_attempt();
            bystander.tick();
            if (per_second != 0) {
                const auto due = start + std::chrono::microseconds(i * 1000000 / per_second);
                std::this_thread::sleep_until(due);
            }
        }
        if (honest_every != 0 && i % honest_every == honest_every / 2 && !attempt)
            attempt = std::make_unique<HonestAttempt>(port, attempt_limit);
    }
    figures.flood_time = since(start);
    while (attempt) {
        finish_attempt();
        bystander.tick();
        std::this_thread::sleep_for(milliseconds(1));
    }
    figures.rss_after_kib = rss_of(server);
    // After the flood: attempts until one completes (bounded).
    const auto flood_end = Clock::now();
    while (since(flood_end) < milliseconds(20000)) {
        attempt = std::make_unique<HonestAttempt>(port, attempt_limit);
        bool completed = false;
        while (attempt) {
            if (attempt->step()) {
                completed = !attempt->failed();
                figures.slowest_honest = std::max(figures.slowest_honest, attempt->took());
                ++figures.honest_attempts;
                if (!completed)
                    ++figures.honest_failures;
                attempt.reset();
                break;
            }
            bystander.tick();
            pollfd readable{attempt->fd(), POLLIN, 0};
            ::poll(&readable, 1, 2);
        }
        if (completed) {
            figures.lockout = since(start);
            break;
        }
    }
    figures.cpu_share = cpu_share(cpu_before, sample_process(server), since(start));
    return figures;
}

// ---- joiners that never acknowledge -----------------------------------------

SilentJoinFigures run_silent_joiners(std::uint16_t game_port, pid_t server, const std::string& room,
                                     std::size_t joiners, milliseconds watch, Bystander& bystander,
                                     GameClient& owner) {
    SilentJoinFigures figures;
    figures.rss_before_kib = rss_of(server);
    figures.rss_peak_kib = figures.rss_before_kib;
    std::vector<std::unique_ptr<GameClient>> silent;
    for (std::size_t i = 0; i < joiners; ++i) {
        auto client = std::make_unique<GameClient>(game_port);
        if (!client->ready()) {
            figures.failures.push_back("joiner " + std::to_string(i) +
                                       " not connected: " + client->transport_state());
            continue;
        }
        const auto answer = client->authenticate_and_enter(
            room, operation::kJoinGame, {{param::kCreateIfNotExists, ser::Value(std::uint8_t{1})}});
        if (answer && answer->return_code == return_code::kOk)
            ++figures.joined;
        else
            figures.failures.push_back(
                "joiner " + std::to_string(i) + ": " +
                (answer ? "refused " + std::to_string(answer->return_code) : "no answer") + ", " +
                client->transport_state());
        // From here on it reads nothing and acknowledges nothing.
        silent.push_back(std::move(client));
        owner.service();
        bystander.tick();
        figures.rss_peak_kib = std::max(figures.rss_peak_kib, rss_of(server));
    }
    const auto start = Clock::now();
    while (since(start) < watch) {
        owner.service();
        bystander.tick();
        figures.rss_peak_kib = std::max(figures.rss_peak_kib, rss_of(server));
        std::this_thread::sleep_for(milliseconds(20));
    }
    figures.rss_after_kib = rss_of(server);
    return figures;
}

// ---- the admin port ---------------------------------------------------------

AdminFigures run_admin_lockout(std::uint16_t http_port, std::size_t idle, std::size_t trickling,
                               std::size_t addresses, milliseconds trickle_every,
                               milliseconds period, milliseconds answer_limit,
                               const std::vector<std::string>& paths, Bystander& bystander) {
    AdminFigures figures;
    std::vector<std::unique_ptr<HeldConnections>> silent;
    std::vector<std::unique_ptr<HeldConnections>> trickles;
    const auto open_group = [&](std::size_t count, std::uint8_t net,
                                std::vector<std::unique_ptr<HeldConnections>>& group) {
        if (count == 0)
            return;
        const std::size_t per_address = (count + addresses - 1) / addresses;
        for (std::size_t a = 0; a < addresses; ++a) {
            const auto source = loopback_address(net, static_cast<std::uint8_t>(a / 250),
                                                 static_cast<std::uint8_t>(1 + a % 250));
            group.push_back(std::make_unique<HeldConnections>(http_port, source, per_address));
            figures.held += group.back()->size();
        }
    };
    open_group(idle, 20, silent);
    open_group(trickling, 21, trickles);
    const auto start = Clock::now();
    auto next_trickle = start + trickle_every;
    auto next_ask = start;
    std::size_t asked = 0;
    while (since(start) < period) {
        if (Clock::now() >= next_trickle) {
            for (auto& group : trickles)
                group->trickle();
            next_trickle += trickle_every;
        }
        if (Clock::now() >= next_ask && !paths.empty()) {
            const auto asked_at = Clock::now();
            const int status = timed_get(http_port, paths[asked++ % paths.size()], answer_limit);
            ++figures.asked;
            if (status == 200)
                ++figures.answered;
            figures.slowest = std::max(figures.slowest, since(asked_at));
            next_ask = asked_at + milliseconds(1000);
        }
        bystander.tick();
        std::this_thread::sleep_for(milliseconds(10));
    }
    for (auto* groups : {&silent, &trickles}) {
        for (auto& group : *groups)
            figures.cut_by_server += group->closed_by_server();
    }
    return figures;
}

// ---- key exchanges ----------------------------------------------------------

KeyExchangeFigures run_key_exchange_flood(std::uint16_t port, pid_t server, std::size_t connections,
                                          std::size_t per_second, milliseconds period,
                                          Bystander& bystander) {
    KeyExchangeFigures figures;
    std::vector<std::unique_ptr<TestClient>> clients;
    for (std::size_t i = 0; i < connections; ++i) {
        auto client = std::make_unique<TestClient>(port);
        if (client->connected() && client->send_init(1, 8))
            clients.push_back(std::move(client));
    }
    ser::GpBinaryV18 protocol;
    const auto opening = protocol.begin_key_exchange();
    if (!opening)
        return figures;
    const auto cpu_before = sample_process(server);
    const auto start = Clock::now();
    constexpr milliseconds kStep{10};
    const std::size_t per_step = std::max<std::size_t>(1, per_second * kStep.count() / 1000);
    auto next_step = start;
    while (since(start) < period) {
        if (Clock::now() >= next_step) {
            for (auto& client : clients) {
                for (std::size_t n = 0; n < per_step; ++n) {
                    if (client->send_raw(*opening))
                        ++figures.requests;
                }
            }
            next_step += kStep;
        }
        for (auto& client : clients) {
            while (auto message = client->receive(milliseconds(0))) {
                const auto* answer = std::get_if<ser::InternalOperationResponse>(&message->message);
                if (answer == nullptr || answer->operation_code != 0)
                    continue;
                if (answer->return_code == return_code::kOk)
                    ++figures.answered_ok;
                else
                    ++figures.refused;
            }
        }
        bystander.tick();
        std::this_thread::sleep_for(milliseconds(1));
    }
    figures.cpu_share = cpu_share(cpu_before, sample_process(server), since(start));
    return figures;
}

}  // namespace tarko::e2e
