/* A two-player chat on the Tarko client library, in plain C.
 *
 *   chat HOST:PORT ROOM NAME
 *
 * Run it in two terminals with the same room: each line typed in one shows
 * in the other. Ctrl-D leaves. HOST:PORT is the name server (5058 with the
 * server's shipped config.yml).
 *
 * The frame loop is what a game's would be: service the client, take its
 * events, read the keyboard without blocking, wait a little. */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <tarko/client.h>

/* The event code this sample's lines travel under (0 to 220 are the game's). */
#define CHAT_LINE 1
#define FRAME_MS 16

static void show(const tarko_client_event* event, int* done) {
    switch (event->kind) {
        case TARKO_EVENT_CONNECTED:
            printf("connected as %s\n", event->message);
            break;
        case TARKO_EVENT_JOINED:
            printf("joined room %s as actor %d (%zu here)\n", event->game_id, (int)event->actor,
                   event->actor_count);
            break;
        case TARKO_EVENT_ACTOR_JOINED:
            printf("actor %d joined the room\n", (int)event->actor);
            break;
        case TARKO_EVENT_ACTOR_LEFT:
            printf("actor %d left the room\n", (int)event->actor);
            break;
        case TARKO_EVENT_CUSTOM:
            if (event->code == CHAT_LINE)
                printf("[%d] %.*s\n", (int)event->actor, (int)event->length,
                       (const char*)event->data);
            break;
        case TARKO_EVENT_ERROR:
            printf("the server refused operation %u: %d %s\n", (unsigned)event->code,
                   (int)event->return_code, event->message);
            break;
        case TARKO_EVENT_LEFT:
            *done = 1;
            break;
        case TARKO_EVENT_DISCONNECTED:
            printf("disconnected: %s\n", event->message);
            *done = 1;
            break;
        default:
            break; /* kinds this sample does not use */
    }
    fflush(stdout);
}

/* Reads what the keyboard has (never waiting) and sends each whole line.
 * 0 once standard input has ended. */
static int read_keyboard(tarko_client* client, char* line, size_t* used, size_t capacity) {
    struct pollfd input = {STDIN_FILENO, POLLIN, 0};
    while (poll(&input, 1, 0) > 0) {
        char c;
        const ssize_t got = read(STDIN_FILENO, &c, 1);
        if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN))
            return 0;
        if (got < 0)
            break;
        if (c == '\n' || *used == capacity) {
            if (tarko_client_state(client) == TARKO_STATE_IN_ROOM && *used > 0 &&
                tarko_client_raise_event(client, CHAT_LINE, (const uint8_t*)line, *used,
                                         TARKO_RECEIVERS_OTHERS, 1) != TARKO_OK) {
                printf("not sent: %s\n", tarko_client_last_error(client));
            }
            *used = 0;
        }
        if (c != '\n')
            line[(*used)++] = c;
    }
    return 1;
}

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s HOST:PORT ROOM NAME\n", argv[0]);
        return 2;
    }
    tarko_client_config config;
    tarko_client_config_init(&config);
    config.name_server = argv[1];
    config.app_id = "chat";
    config.user_id = argv[3];
    tarko_client* client = tarko_client_create(&config);
    if (client == NULL) {
        fprintf(stderr, "chat: %s\n", tarko_client_last_error(NULL));
        return 1;
    }
    if (tarko_client_connect(client) != TARKO_OK) {
        fprintf(stderr, "chat: %s\n", tarko_client_last_error(client));
        tarko_client_destroy(client);
        return 1;
    }

    char line[512];
    size_t used = 0;
    int done = 0;
    int typing = 1;
    while (!done) {
        tarko_client_service(client);
        tarko_client_event event;
        event.size = sizeof event;
        while (tarko_client_poll(client, &event) == 1) {
            if (event.kind == TARKO_EVENT_CONNECTED)
                tarko_client_join_or_create(client, argv[2], 2);
            show(&event, &done);
            tarko_client_event_release(&event);
        }
        if (typing && !read_keyboard(client, line, &used, sizeof line)) {
            typing = 0;
            if (tarko_client_leave(client) != TARKO_OK)
                done = 1; /* not in a room: nothing to leave */
        }
        /* Sleep until the next frame, or until the server sends something. */
        struct pollfd wake = {tarko_client_socket(client), POLLIN, 0};
        poll(&wake, wake.fd >= 0 ? 1 : 0, FRAME_MS);
    }
    tarko_client_destroy(client);
    return 0;
}
