#include "http/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <utility>

namespace server {
namespace {

using Clock = std::chrono::steady_clock;

// curl_global_init is not safe to race, and our loop is the only caller.
void init_curl_once() {
    static const bool done = [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        return true;
    }();
    (void)done;
}

HttpFailure classify(CURLcode code, bool too_large) {
    if (too_large)
        return HttpFailure::AnswerTooLarge;
    switch (code) {
        case CURLE_OK:
            return HttpFailure::None;
        case CURLE_OPERATION_TIMEDOUT:
            return HttpFailure::TimedOut;
        case CURLE_FILESIZE_EXCEEDED:
            return HttpFailure::AnswerTooLarge;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
            return HttpFailure::ConnectFailed;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_USE_SSL_FAILED:
            return HttpFailure::TlsFailed;
        default:
            return HttpFailure::Failed;
    }
}

}  // namespace

std::string_view http_failure_text(HttpFailure failure) {
    switch (failure) {
        case HttpFailure::None:
            return "";
        case HttpFailure::TimedOut:
            return "timed out";
        case HttpFailure::ConnectFailed:
            return "connection failed";
        case HttpFailure::TlsFailed:
            return "TLS failure";
        case HttpFailure::AnswerTooLarge:
            return "answer too large";
        case HttpFailure::Failed:
            return "failed";
    }
    return "failed";
}

struct HttpClient::Curl {
    CURLM* multi = nullptr;
    ~Curl() {
        if (multi != nullptr)
            curl_multi_cleanup(multi);
    }
};

struct HttpClient::Transfer {
    RequestId id = 0;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    HttpPostRequest request;
    Done done;
    std::string answer;
    bool too_large = false;
    Clock::time_point started;

    ~Transfer() {
        if (easy != nullptr)
            curl_easy_cleanup(easy);
        if (headers != nullptr)
            curl_slist_free_all(headers);
    }
};

// libcurl's callbacks, with the exact signatures it calls them by.
struct HttpClientCallbacks {
    static int socket(CURL*, curl_socket_t fd, int what, void* client_pointer, void*) {
        auto& client = *static_cast<HttpClient*>(client_pointer);
        if (what == CURL_POLL_REMOVE) {
            client.loop_.unwatch(fd);
            client.watched_.erase(fd);
            return 0;
        }
        const bool read = what == CURL_POLL_IN || what == CURL_POLL_INOUT;
        const bool write = what == CURL_POLL_OUT || what == CURL_POLL_INOUT;
        // A socket the loop refuses is left to curl's time-out.
        if (client.loop_.watch(fd, read, write, [&client, fd] { client.socket_ready(fd); }))
            client.watched_.insert(fd);
        return 0;
    }

    // Only remembers the due time: libcurl must not be re-entered from here.
    static int timer(CURLM*, long timeout_ms, void* client_pointer) {
        auto& client = *static_cast<HttpClient*>(client_pointer);
        if (timeout_ms < 0)
            client.timer_due_.reset();
        else
            client.timer_due_ = Clock::now() + std::chrono::milliseconds(timeout_ms);
        return 0;
    }

    static std::size_t write(char* data, std::size_t size, std::size_t count, void* transfer) {
        auto& t = *static_cast<HttpClient::Transfer*>(transfer);
        const std::size_t bytes = size * count;
        if (t.answer.size() + bytes > t.request.max_answer_bytes) {
            t.too_large = true;
            return 0;  // ends the transfer with CURLE_WRITE_ERROR
        }
        t.answer.append(data, bytes);
        return bytes;
    }
};

HttpClient::HttpClient(HttpClientLoop& loop, HttpClientOptions options)
    : loop_(loop), options_(std::move(options)) {}

HttpClient::~HttpClient() {
    if (!curl_)
        return;
    for (auto& [id, transfer] : transfers_) {
        if (transfer->easy != nullptr)
            curl_multi_remove_handle(curl_->multi, transfer->easy);
    }
    transfers_.clear();
    // Connections libcurl keeps for reuse may still be watched.
    for (const int fd : watched_)
        loop_.unwatch(fd);
    watched_.clear();
    curl_.reset();
}

void HttpClient::ensure_started() {
    if (curl_)
        return;
    init_curl_once();
    curl_ = std::make_unique<Curl>();
    curl_->multi = curl_multi_init();
    if (curl_->multi == nullptr)
        return;
    curl_multi_setopt(curl_->multi, CURLMOPT_SOCKETFUNCTION, &HttpClientCallbacks::socket);
    curl_multi_setopt(curl_->multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(curl_->multi, CURLMOPT_TIMERFUNCTION, &HttpClientCallbacks::timer);
    curl_multi_setopt(curl_->multi, CURLMOPT_TIMERDATA, this);
    // A crowd of clients must not become a crowd of connections to one
    // backend: beyond these, requests wait for a connection to come free
    // (their time-out runs meanwhile) and reuse it.
    curl_multi_setopt(curl_->multi, CURLMOPT_MAX_HOST_CONNECTIONS, kMaxConnectionsPerHost);
}

HttpClient::RequestId HttpClient::post(HttpPostRequest request, Done done) {
    ensure_started();
    const RequestId id = next_id_++;
    auto transfer = std::make_unique<Transfer>();
    transfer->id = id;
    transfer->request = std::move(request);
    transfer->done = std::move(done);
    transfer->started = Clock::now();

    CURL* easy = curl_->multi != nullptr ? curl_easy_init() : nullptr;
    if (easy == nullptr) {
        HttpAnswer answer;
        answer.failure = HttpFailure::Failed;
        answer.detail = "the HTTP client could not be set up";
        refused_.emplace_back(id, std::move(answer));
        transfers_.emplace(id, std::move(transfer));
        return id;
    }
    transfer->easy = easy;
    const HttpPostRequest& r = transfer->request;
    for (const auto& line : r.headers)
        transfer->headers = curl_slist_append(transfer->headers, line.c_str());
    // Without it curl waits for a "100 Continue" before sending larger bodies.
    transfer->headers = curl_slist_append(transfer->headers, "Expect:");

    const auto timeout_ms = static_cast<long>(r.timeout.count());
    curl_easy_setopt(easy, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, timeout_ms);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options_.ca_file.empty())
        curl_easy_setopt(easy, CURLOPT_CAINFO, options_.ca_file.c_str());
    curl_easy_setopt(easy, CURLOPT_USERAGENT, "tarko-server");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->headers);
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, r.body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
    curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE,
                     static_cast<curl_off_t>(r.max_answer_bytes));
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &HttpClientCallbacks::write);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
    // The id, not the transfer: finished handles are looked up in the map.
    curl_easy_setopt(easy, CURLOPT_PRIVATE, reinterpret_cast<char*>(static_cast<std::uintptr_t>(id)));

    Transfer& added = *transfer;
    transfers_.emplace(id, std::move(transfer));
    if (curl_multi_add_handle(curl_->multi, added.easy) != CURLM_OK) {
        HttpAnswer answer;
        answer.failure = HttpFailure::Failed;
        answer.detail = "the request could not be started";
        curl_easy_cleanup(added.easy);
        added.easy = nullptr;
        refused_.emplace_back(id, std::move(answer));
    }
    return id;
}

bool HttpClient::cancel(RequestId id) {
    const auto it = transfers_.find(id);
    if (it == transfers_.end())
        return false;
    if (curl_ && it->second->easy != nullptr)
        curl_multi_remove_handle(curl_->multi, it->second->easy);
    transfers_.erase(it);
    return true;
}

void HttpClient::socket_ready(int fd) {
    int running = 0;
    curl_multi_socket_action(curl_->multi, fd, 0, &running);
    collect_finished();
}

void HttpClient::service() {
    if (!refused_.empty()) {
        auto refused = std::move(refused_);
        refused_.clear();
        for (auto& [id, answer] : refused)
            finish(id, std::move(answer));
    }
    if (!curl_ || curl_->multi == nullptr || !timer_due_ || Clock::now() < *timer_due_)
        return;
    timer_due_.reset();
    int running = 0;
    curl_multi_socket_action(curl_->multi, CURL_SOCKET_TIMEOUT, 0, &running);
    collect_finished();
}

std::optional<std::int64_t> HttpClient::next_due_in_ms() const {
    if (!refused_.empty())
        return 0;
    if (!timer_due_)
        return std::nullopt;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*timer_due_ - Clock::now());
    return std::max<std::int64_t>(left.count(), 0);
}

void HttpClient::collect_finished() {
    // Collected first: a `done` may start or cancel requests, which must not
    // happen while curl's message queue is read.
    std::vector<std::pair<RequestId, HttpAnswer>> finished;
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(curl_->multi, &left)) {
        if (message->msg != CURLMSG_DONE)
            continue;
        char* private_data = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &private_data);
        const auto id = static_cast<RequestId>(reinterpret_cast<std::uintptr_t>(private_data));
        const auto it = transfers_.find(id);
        if (it == transfers_.end())
            continue;
        Transfer& transfer = *it->second;
        HttpAnswer answer;
        const CURLcode code = message->data.result;
        answer.failure = classify(code, transfer.too_large);
        if (answer.failure == HttpFailure::None) {
            curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &answer.status);
            answer.body = std::move(transfer.answer);
        } else {
            answer.detail = curl_easy_strerror(code);
        }
        finished.emplace_back(id, std::move(answer));
    }
    for (auto& [id, answer] : finished)
        finish(id, std::move(answer));
}

void HttpClient::finish(RequestId id, HttpAnswer answer) {
    const auto it = transfers_.find(id);
    if (it == transfers_.end())
        return;  // cancelled by an earlier `done` of the same batch
    std::unique_ptr<Transfer> transfer = std::move(it->second);
    transfers_.erase(it);
    if (curl_ && transfer->easy != nullptr)
        curl_multi_remove_handle(curl_->multi, transfer->easy);
    answer.elapsed =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - transfer->started);
    Done done = std::move(transfer->done);
    transfer.reset();
    if (done)
        done(std::move(answer));
}

}  // namespace server
