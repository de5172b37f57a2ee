// A C++ player on the Tarko client library: enters a room, shows what it
// holds, marks itself with an actor property, greets the others with an event
// whose content is a table, and leaves after a while.
//
//   tarko-sample HOST:PORT ROOM [SECONDS]
//
// Exit status 0 when it got into the room.
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <tarko/client.hpp>

namespace {

constexpr std::uint8_t kGreeting = 2;

void print_table(const char* what, tarko::ValueView table) {
    std::printf("%s:", what);
    for (std::size_t i = 0; i < table.size(); ++i) {
        const auto [key, value] = table.entry(i);
        if (const auto name = key.as_string())
            std::printf(" %.*s", static_cast<int>(name->size()), name->data());
        else if (const auto number = key.as_int())
            std::printf(" %lld", static_cast<long long>(*number));
        if (const auto text = value.as_string())
            std::printf("=%.*s", static_cast<int>(text->size()), text->data());
        else if (const auto number = value.as_int())
            std::printf("=%lld", static_cast<long long>(*number));
    }
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s HOST:PORT ROOM [SECONDS]\n", argv[0]);
        return 2;
    }
    const auto stay = std::chrono::seconds(argc > 3 ? std::atoi(argv[3]) : 5);

    tarko_client_config config;
    tarko_client_config_init(&config);
    config.name_server = argv[1];
    config.app_id = "chat";
    tarko::Client client(config);
    if (!client.ok() || client.connect() != TARKO_OK) {
        std::fprintf(stderr, "tarko-sample: %.*s\n", static_cast<int>(client.error().size()),
                     client.error().data());
        return 1;
    }

    bool joined = false;
    bool done = false;
    auto leave_at = std::chrono::steady_clock::time_point::max();
    while (!done) {
        client.service();
        while (auto event = client.poll()) {
            switch (event->kind()) {
                case TARKO_EVENT_CONNECTED:
                    client.join_or_create(argv[2], 8);
                    break;
                case TARKO_EVENT_JOINED: {
                    joined = true;
                    leave_at = std::chrono::steady_clock::now() + stay;
                    std::printf("joined %s as actor %d\n", std::string(event->game_id()).c_str(),
                                event->actor());
                    print_table("room", event->value());
                    auto mark = tarko::Value::table();
                    mark.set("role", tarko::Value::string("sample"));
                    client.set_actor_properties(event->actor(), mark);
                    tarko_raise_options greeting;
                    tarko_raise_options_init(&greeting);
                    auto content = tarko::Value::table();
                    content.set("hello", tarko::Value::string("from C++"));
                    greeting.code = kGreeting;
                    greeting.content = content.get();
                    client.raise_event(greeting);
                    break;
                }
                case TARKO_EVENT_CUSTOM:
                    std::printf("actor %d raised %u\n", event->actor(), event->code());
                    break;
                case TARKO_EVENT_PROPERTIES_CHANGED:
                    print_table("properties changed", event->value());
                    break;
                case TARKO_EVENT_ERROR:
                    std::printf("refused: %.*s\n", static_cast<int>(event->message().size()),
                                event->message().data());
                    done = true;
                    break;
                case TARKO_EVENT_LEFT:
                case TARKO_EVENT_DISCONNECTED:
                    done = true;
                    break;
                default:
                    break;
            }
        }
        if (std::chrono::steady_clock::now() >= leave_at) {
            leave_at = std::chrono::steady_clock::time_point::max();
            client.leave();
        }
        pollfd wake{client.socket(), POLLIN, 0};
        ::poll(&wake, wake.fd >= 0 ? 1 : 0, 16);
    }
    std::printf("%s\n", joined ? "left" : "never got in");
    return joined ? 0 : 1;
}
