// What the admin server answers per request: pages and files, batch, API
// errors as HTTP errors, the access token, health and metrics.

#include "server/admin/admin_routes.hpp"

#include <gtest/gtest.h>

#include "tests/server/admin/admin_api_fixture.hpp"

namespace server::testing {
namespace {

// Hands requests to answer_admin_request without a socket and checks the raw HTTP response it
// returns. The request helper builds the input, the fixture's ask sends it with the current access
// settings, and parse cuts the response into the three parts kept here. Tests prepare the fake
// source or the token first and ask afterwards, because both are read while the request is
// answered. Page, API, batch, health, metrics and cluster answers all go through this one path.
struct Answer {
    std::string status_line;
    std::string content_type;
    std::string body;
};

// Expects a complete response with a Content-Type header and a blank line after the headers; the
// searches are not checked for a miss.
Answer parse(const std::string& response) {
    Answer answer;
    answer.status_line = response.substr(0, response.find("\r\n"));
    const auto type = response.find("Content-Type: ");
    // 14 is the length of "Content-Type: ". If that header directly follows "HTTP/1.1 200 OK", it
    // starts at 17; for text/css the line ends at 39, so the value has 39 - 17 - 14 = 8
    // characters.
    answer.content_type = response.substr(type + 14, response.find("\r\n", type) - type - 14);
    // Skips the four characters of the blank line that ends the headers.
    answer.body = response.substr(response.find("\r\n\r\n") + 4);
    return answer;
}

HttpRequest request(std::string method, std::string path, std::string body = {},
                    std::string authorization = {}) {
    HttpRequest r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.body.assign(body.begin(), body.end());
    // An empty argument leaves the header out altogether, which is how the tests express a request
    // without credentials. The key is written in lower case, as the map is filled directly here
    // and no HTTP parser runs.
    if (!authorization.empty())
        r.headers["authorization"] = authorization;
    return r;
}

class AdminHttpRoutesTest : public ::testing::Test {
protected:
    // Reads `access` at the time of the call, so a test can change the token between two requests.
    Answer ask(const HttpRequest& r) {
        return parse(answer_admin_request(world.admin.source, access, r));
    }
    AdminApiFixture world;
    // Holds no token by default, and the API then answers without credentials.
    AdminAccess access;
};

// Page paths match exactly, so /stats/ with a trailing slash is not the page, and POST to / finds
// nothing. DELETE on an API path gets the same answer as GET. A batch whose step fails is still
// 200, because the failure is in its entry; only a payload that does not parse or lacks `steps` is
// a 400.
TEST_F(AdminHttpRoutesTest, RoutesWithoutToken) {
    const struct {
        HttpRequest request;
        const char* status_line;
        const char* content_type;
        const char* body_contains;
    } rows[] = {
        {request("GET", "/"), "HTTP/1.1 200 OK", "text/html", "Tarko Server Monitor"},
        {request("GET", "/stats"), "HTTP/1.1 200 OK", "text/html", "Server Performance Metrics"},
        {request("GET", "/style.css"), "HTTP/1.1 200 OK", "text/css", ":root"},
        {request("GET", "/assets/chart.min.js"), "HTTP/1.1 200 OK", "text/javascript", "Chart"},
        {request("GET", "/stats/"), "HTTP/1.1 404 Error", "application/json",
         R"({"error":"Not Found"})"},
        {request("POST", "/"), "HTTP/1.1 404 Error", "application/json",
         R"({"error":"Not Found"})"},
        {request("GET", "/apps/demo"), "HTTP/1.1 200 OK", "application/json", R"("id":"demo")"},
        {request("DELETE", "/apps/demo"), "HTTP/1.1 200 OK", "application/json", R"("id":"demo")"},
        {request("GET", "/stats/busy_time/avg/x"), "HTTP/1.1 500 Error", "application/json",
         R"({"error":"Internal Error: Invalid duration parameter"})"},
        {request("POST", "/batch", R"({"steps":[{"path":"/apps/nope"}]})"), "HTTP/1.1 200 OK",
         "application/json", R"([{"body":{"error":"App not found"},"status":500,"step":0}])"},
        {request("POST", "/batch", "{not json"), "HTTP/1.1 400 Error", "application/json",
         R"({"error":"Invalid JSON payload"})"},
        {request("POST", "/batch", R"({"step":[]})"), "HTTP/1.1 400 Error", "application/json",
         R"({"error":"Invalid JSON payload"})"},
        {request("GET", "/healthz"), "HTTP/1.1 200 OK", "application/json", R"({"status":"ok"})"},
    };
    for (const auto& row : rows) {
        const Answer answer = ask(row.request);
        EXPECT_EQ(answer.status_line, row.status_line)
            << row.request.method << " " << row.request.path;
        EXPECT_EQ(answer.content_type, row.content_type) << row.request.path;
        // A substring is enough here, as whole pages are too long to spell out; the failure output
        // is cut to 200 characters for the same reason.
        EXPECT_NE(answer.body.find(row.body_contains), std::string::npos)
            << row.request.path << ": " << answer.body.substr(0, 200);
    }
}

// The refused rows cover a missing header, a wrong token, a token that is only the beginning of
// the right one, and the right token under another scheme. The last three rows send no credentials
// and still get 200.
TEST_F(AdminHttpRoutesTest, TokenGuardsEverythingButHealthAndStaticFiles) {
    access.token = "s3cret";
    const struct {
        HttpRequest request;
        const char* status_line;
    } rows[] = {
        {request("GET", "/apps"), "HTTP/1.1 401 Error"},
        {request("GET", "/apps", {}, "Bearer wrong"), "HTTP/1.1 401 Error"},
        {request("GET", "/apps", {}, "Bearer s3cre"), "HTTP/1.1 401 Error"},
        {request("GET", "/apps", {}, "Basic s3cret"), "HTTP/1.1 401 Error"},
        {request("GET", "/apps", {}, "Bearer s3cret"), "HTTP/1.1 200 OK"},
        {request("POST", "/batch", R"({"steps":[]})"), "HTTP/1.1 401 Error"},
        {request("POST", "/batch", R"({"steps":[]})", "Bearer s3cret"), "HTTP/1.1 200 OK"},
        {request("GET", "/metrics"), "HTTP/1.1 401 Error"},
        {request("GET", "/healthz"), "HTTP/1.1 200 OK"},
        {request("GET", "/"), "HTTP/1.1 200 OK"},
        {request("GET", "/assets/monitor.js"), "HTTP/1.1 200 OK"},
    };
    for (const auto& row : rows) {
        const Answer answer = ask(row.request);
        EXPECT_EQ(answer.status_line, row.status_line)
            << row.request.method << " " << row.request.path;
        // Checked for accepted and refused requests alike: the token must not be echoed in a body.
        EXPECT_EQ(answer.body.find("s3cret"), std::string::npos);
    }
    EXPECT_EQ(ask(request("GET", "/apps")).body, R"({"error":"Unauthorized"})");
}

TEST_F(AdminHttpRoutesTest, HealthNamesThePortsNotServed) {
    // One port that is not served is enough for a 503. The message lists 5056 alone, so ports in
    // order are left out of it.
    world.admin.source.port_list = {{5055, "MasterServer", true}, {5056, "GameServer", false}};
    const Answer answer = ask(request("GET", "/healthz"));
    EXPECT_EQ(answer.status_line, "HTTP/1.1 503 Error");
    EXPECT_EQ(answer.body, R"({"error":"Ports not served: 5056"})");
}

TEST_F(AdminHttpRoutesTest, MetricsInTheExpositionFormat) {
    PortStatus game{5056, "GameServer", true, 3, 10, 20, 1000, 2000, 4, {}};
    game.abuse = PortAbuse{5, 6, 7, 8, 9, 10, 11, 12};
    world.admin.source.port_list = {game};
    world.admin.source.admin_status = AdminServerStatus{13, 14};
    world.admin.source.totals = {1'500'000, 250'000};
    auto& counters = world.admin.world.manager.world().counters;
    counters.events_relayed = 42;
    counters.key_exchanges = 2;
    counters.refused_authentications = 1;
    counters.refused_key_exchanges = 15;
    counters.connections_without_init = 16;

    const Answer answer = ask(request("GET", "/metrics"));
    EXPECT_EQ(answer.content_type, "text/plain; version=0.0.4; charset=utf-8");
    for (const char* line : {
             "# TYPE tarko_clients_connected gauge\n",
             "tarko_clients_connected{port=\"5056\",role=\"GameServer\"} 3\n",
             "tarko_port_up{port=\"5056\",role=\"GameServer\"} 1\n",
             "tarko_handlers{role=\"GameServer\"} 2\n",
             "tarko_datagrams_received_total{port=\"5056\",role=\"GameServer\"} 10\n",
             "tarko_datagrams_sent_total{port=\"5056\",role=\"GameServer\"} 20\n",
             "tarko_received_bytes_total{port=\"5056\",role=\"GameServer\"} 1000\n",
             "tarko_sent_bytes_total{port=\"5056\",role=\"GameServer\"} 2000\n",
             "tarko_apps 3\n",
             "tarko_games 1\n",
             "tarko_actors 2\n",
             "tarko_events_relayed_total 42\n",
             "tarko_key_exchanges_total 2\n",
             "tarko_authentications_refused_total 1\n",
             "tarko_loop_busy_seconds_total 1.5\n",
             "tarko_loop_idle_seconds_total 0.25\n",
             "tarko_half_open_connections{port=\"5056\",role=\"GameServer\"} 4\n",
             "tarko_handshakes_refused_total{port=\"5056\",role=\"GameServer\","
             "reason=\"no_free_id\"} 5\n",
             "tarko_handshakes_refused_total{port=\"5056\",role=\"GameServer\","
             "reason=\"bad_proof\"} 6\n",
             "tarko_handshakes_refused_total{port=\"5056\",role=\"GameServer\","
             "reason=\"expired\"} 7\n",
             "tarko_half_open_evictions_total{port=\"5056\",role=\"GameServer\","
             "scope=\"address\"} 8\n",
             "tarko_half_open_evictions_total{port=\"5056\",role=\"GameServer\","
             "scope=\"prefix\"} 9\n",
             "tarko_half_open_evictions_total{port=\"5056\",role=\"GameServer\","
             "scope=\"port\"} 10\n",
             "tarko_send_queue_cuts_total{port=\"5056\",role=\"GameServer\",reason=\"bytes\"} "
             "11\n",
             "tarko_send_queue_cuts_total{port=\"5056\",role=\"GameServer\",reason=\"backlog\"} "
             "12\n",
             "tarko_admin_evictions_total 13\n",
             "tarko_admin_refused_total 14\n",
             "tarko_key_exchanges_refused_total 15\n",
             "tarko_connections_without_init_total 16\n",
         })
        EXPECT_NE(answer.body.find(line), std::string::npos) << line << answer.body;
}

TEST_F(AdminHttpRoutesTest, ClusterShowsOnlyOnANodeAndEscapesNodeNames) {
    // The source has no cluster status yet. The metrics then leave the series out entirely, while
    // the cluster view still answers and says it is disabled.
    EXPECT_EQ(ask(request("GET", "/metrics")).body.find("tarko_cluster"), std::string::npos);
    EXPECT_EQ(ask(request("GET", "/cluster")).body, R"({"enabled":false})");

    ClusterStatus status;
    status.node = "a";
    status.state = "connected";
    status.records_out = 7;
    status.client_records_dropped = 1;
    ClusterNodeStatus other;
    // Contains the three characters that must be escaped in a label value: the quote, the
    // backslash and the newline. An unescaped newline would break the metric line in two.
    other.name = "eu \"b\"\\1\n";
    other.alive = true;
    other.games = 2;
    status.nodes = {other};
    // Stores a copy, so every field has to be filled in before this line.
    world.admin.source.cluster_status = status;
    const Answer metrics = ask(request("GET", "/metrics"));
    for (const char* line : {
             "tarko_cluster_connected 1\n",
             "tarko_cluster_records_sent_total 7\n",
             "tarko_cluster_records_dropped_total{kind=\"client\"} 1\n",
             "tarko_cluster_node_up{node=\"eu \\\"b\\\"\\\\1\\n\"} 1\n",
         })
        EXPECT_NE(metrics.body.find(line), std::string::npos) << line << metrics.body;
    // Two states appear in the view: "connected" is the text set for this node, and "alive" is
    // derived from the other node's flag.
    const Answer view = ask(request("GET", "/cluster"));
    EXPECT_NE(view.body.find(R"("state":"connected")"), std::string::npos) << view.body;
    EXPECT_NE(view.body.find(R"("games":2)"), std::string::npos) << view.body;
    EXPECT_NE(view.body.find(R"("state":"alive")"), std::string::npos) << view.body;
}

}  // namespace
}  // namespace server::testing
