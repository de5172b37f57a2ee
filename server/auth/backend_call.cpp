#include "server/auth/backend_call.hpp"

#include <mbedtls/md.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "server/admin/value_json.hpp"
#include "server/auth/auth_refusals.hpp"
#include "server/auth/base64.hpp"
#include "server/auth/bounded_json.hpp"
#include "server/auth/query_form.hpp"

namespace server {
namespace {

using nlohmann::json;
using tarko::ser::Value;

json data_to_json(const Value* data) {
    if (data == nullptr)
        return nullptr;
    if (const auto* bytes = data->get_if<tarko::ser::Bytes>())
        return base64_encode(*bytes);
    if (const auto* table = data->get_if<tarko::ser::HashtablePtr>())
        return *table ? properties_to_json(**table) : json::object();
    return value_to_json(*data);
}

// JSON must be valid UTF-8; the client's texts may not be. Invalid bytes
// become U+FFFD rather than failing the whole call.
std::string dump(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Cuts `text` to at most `limit` bytes without splitting a UTF-8 sequence,
// and turns control characters into spaces: the message goes into a client's
// refusal text.
std::string sane_message(std::string_view text, std::size_t limit) {
    std::size_t end = std::min(text.size(), limit);
    if (end < text.size()) {
        while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
            --end;
    }
    std::string out(text.substr(0, end));
    for (char& c : out) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F)
            c = ' ';
    }
    return out;
}

}  // namespace

bool has_control_character(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
    });
}

std::string backend_request_body(const BackendCallInput& input) {
    json parameters = json::object();
    for (auto& [name, value] : parse_query_form(input.parameters))
        parameters[name] = std::move(value);
    json body = {
        {"app_id", input.app_id},
        {"app_version", input.app_version},
        {"auth_type", input.auth_type},
        {"user_id", input.user_id},
        {"parameters", std::move(parameters)},
        {"data", data_to_json(input.data)},
        {"client_address", input.client_address},
        {"request_id", input.request_id},
        {"timestamp", input.timestamp},
    };
    return dump(body);
}

std::string backend_signature(std::string_view secret, std::int64_t timestamp,
                              std::string_view body) {
    const std::string signed_text = fmt::format("{}.{}", timestamp, body);
    std::array<unsigned char, 32> mac{};
    mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256),
                    reinterpret_cast<const unsigned char*>(secret.data()), secret.size(),
                    reinterpret_cast<const unsigned char*>(signed_text.data()), signed_text.size(),
                    mac.data());
    std::string out = "sha256=";
    for (const unsigned char byte : mac)
        out += fmt::format("{:02x}", byte);
    return out;
}

std::vector<std::string> backend_request_headers(std::string_view secret, std::int64_t timestamp,
                                                 std::string_view body) {
    return {
        "Content-Type: application/json",
        fmt::format("{}: {}", kTimestampHeader, timestamp),
        fmt::format("{}: {}", kSignatureHeader, backend_signature(secret, timestamp, body)),
    };
}

BackendVerdict parse_backend_answer(std::string_view body) {
    BackendVerdict verdict;
    if (body.size() > kMaxBackendAnswerBytes)
        return verdict;
    const auto answer = parse_bounded_json(body);
    if (!answer || !answer->is_object())
        return verdict;
    const auto result = answer->find("result");
    if (result == answer->end() || !result->is_string())
        return verdict;
    const std::string& kind = result->get_ref<const std::string&>();
    if (kind == "allow") {
        const auto user_id = answer->find("user_id");
        if (user_id == answer->end() || !user_id->is_string())
            return verdict;
        const std::string& text = user_id->get_ref<const std::string&>();
        if (text.empty() || text.size() > kMaxBackendUserIdBytes || has_control_character(text))
            return verdict;
        verdict.kind = BackendVerdict::Kind::Allow;
        verdict.user_id = text;
        return verdict;
    }
    if (kind == "deny") {
        verdict.kind = BackendVerdict::Kind::Deny;
        if (const auto message = answer->find("message");
            message != answer->end() && message->is_string())
            verdict.message = sane_message(message->get_ref<const std::string&>(),
                                           auth_refusal::kMaxBackendMessageBytes);
        else if (message != answer->end() && !message->is_null())
            verdict.kind = BackendVerdict::Kind::Malformed;
        return verdict;
    }
    return verdict;
}

}  // namespace server
