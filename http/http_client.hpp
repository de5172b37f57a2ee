#pragma once
// Outbound HTTP(S) POST requests over libcurl's multi interface, driven by
// the process's loop: curl's sockets are watched through an HttpClientLoop,
// its timer is run from service(), which the loop calls once per tick. No
// call blocks and no thread of our own is started.
//
// Every request has a time-out, a bound on the answer's size and no
// redirects (a 3xx answer is handed back as it is); TLS certificates and host
// names are verified, against the configured CA file when one is given.
// Proxies named by the environment are not used: the requests go straight to
// the address they name.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "http/http_client_loop.hpp"

namespace server {

// Why a request ended without an HTTP answer.
enum class HttpFailure : std::uint8_t {
    None = 0,        // an answer came; see status
    TimedOut,        // no complete answer within the time-out
    ConnectFailed,   // no connection (refused, unreachable, name not found)
    TlsFailed,       // the TLS handshake or the certificate check failed
    AnswerTooLarge,  // the answer's body exceeded the bound
    Failed,          // anything else (reset connection, garbled HTTP, ...)
};

// "timed out", "connection failed", "TLS failure", "answer too large",
// "failed"; "" for None.
std::string_view http_failure_text(HttpFailure failure);

struct HttpPostRequest {
    std::string url;
    // Complete header lines, "Name: value".
    std::vector<std::string> headers;
    std::string body;
    std::chrono::milliseconds timeout{2000};
    std::size_t max_answer_bytes = 64 * 1024;
};

struct HttpAnswer {
    HttpFailure failure = HttpFailure::None;
    long status = 0;  // the HTTP status when failure is None
    std::string body;
    // libcurl's fixed text for the failure (never the URL or any data).
    std::string detail;
    std::chrono::microseconds elapsed{0};
};

struct HttpClientOptions {
    // PEM file of the certificate authorities to trust; empty: the system's.
    std::string ca_file;
};

class HttpClient {
public:
    using RequestId = std::uint64_t;

    // Connections to one host at a time; further requests queue for one.
    static constexpr long kMaxConnectionsPerHost = 64;
    using Done = std::function<void(HttpAnswer)>;

    // `loop` must outlive the client. libcurl is set up on the first request.
    HttpClient(HttpClientLoop& loop, HttpClientOptions options);
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;
    // Ends every request under way without calling its `done`.
    ~HttpClient();

    // Starts a request; `done` runs exactly once on the loop's thread (from a
    // socket callback or service(), never inside this call) unless the
    // request is cancelled first. Returns its id (never 0). When libcurl
    // cannot even start the request, `done` gets a Failed answer from the
    // next service().
    RequestId post(HttpPostRequest request, Done done);
    // Ends a request under way; its `done` is not called. False when no such
    // request is under way (it finished or never existed).
    bool cancel(RequestId id);

    // Runs libcurl's timer when it is due and hands finished requests to
    // their `done`. Called by the loop once per tick.
    void service();
    // Milliseconds until service() has work; nothing when idle.
    std::optional<std::int64_t> next_due_in_ms() const;

    std::size_t in_flight() const { return transfers_.size(); }

private:
    struct Transfer;
    struct Curl;

    void ensure_started();
    void socket_ready(int fd);
    void collect_finished();
    void finish(RequestId id, HttpAnswer answer);

    friend struct HttpClientCallbacks;

    HttpClientLoop& loop_;
    HttpClientOptions options_;
    std::unique_ptr<Curl> curl_;
    std::map<RequestId, std::unique_ptr<Transfer>> transfers_;
    // Requests libcurl refused to start, answered by the next service().
    std::vector<std::pair<RequestId, HttpAnswer>> refused_;
    // The descriptors libcurl asked the loop to watch.
    std::set<int> watched_;
    RequestId next_id_ = 1;
    std::optional<std::chrono::steady_clock::time_point> timer_due_;
};

}  // namespace server
