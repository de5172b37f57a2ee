#include "server/auth/jwt_verifier.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include <nlohmann/json.hpp>

#include "server/auth/auth_refusals.hpp"
#include "server/auth/backend_call.hpp"
#include "server/auth/base64.hpp"
#include "server/auth/bounded_json.hpp"

namespace server {
namespace {

using nlohmann::json;

// A JSON object decoded from one base64url part of the token.
std::optional<json> decode_object(std::string_view part) {
    const auto text = base64url_decode(part);
    if (!text)
        return std::nullopt;
    auto value = parse_bounded_json(*text);
    if (!value || !value->is_object())
        return std::nullopt;
    return value;
}

// A NumericDate claim: absent, a number, or malformed (anything else).
struct Date {
    bool present = false;
    bool valid = true;
    double seconds = 0;
};

Date date_claim(const json& claims, const char* name) {
    Date date;
    const auto it = claims.find(name);
    if (it == claims.end())
        return date;
    date.present = true;
    date.valid = it->is_number();
    if (date.valid)
        date.seconds = it->get<double>();
    return date;
}

bool audience_matches(const json& claims, const std::string& audience) {
    const auto it = claims.find("aud");
    if (it == claims.end())
        return false;
    if (it->is_string())
        return it->get_ref<const std::string&>() == audience;
    if (!it->is_array())
        return false;
    return std::any_of(it->begin(), it->end(), [&](const json& entry) {
        return entry.is_string() && entry.get_ref<const std::string&>() == audience;
    });
}

}  // namespace

std::string_view jwt_refusal_text(JwtRefusal refusal) {
    switch (refusal) {
        case JwtRefusal::None:
            return "";
        case JwtRefusal::Malformed:
            return auth_refusal::kTokenMalformed;
        case JwtRefusal::AlgorithmNotAllowed:
            return auth_refusal::kTokenAlgorithmNotAllowed;
        case JwtRefusal::BadSignature:
            return auth_refusal::kTokenBadSignature;
        case JwtRefusal::Expired:
            return auth_refusal::kTokenExpired;
        case JwtRefusal::NotYetValid:
            return auth_refusal::kTokenNotYetValid;
        case JwtRefusal::WrongAudience:
            return auth_refusal::kTokenWrongAudience;
    }
    return auth_refusal::kTokenMalformed;
}

JwtVerifier::JwtVerifier(JwtRules rules, std::vector<JwtKey> keys)
    : rules_(std::move(rules)), keys_(std::move(keys)) {}

tarko::ser::Result<JwtVerifier, std::string> JwtVerifier::create(JwtRules rules,
                                                                  std::string_view secret) {
    auto keys = parse_jwt_keys(secret);
    if (!keys)
        return std::move(keys).error();
    for (const JwtAlgorithm algorithm : rules.algorithms) {
        const bool fitting = std::any_of(keys->begin(), keys->end(),
                                         [&](const JwtKey& key) { return key.fits(algorithm); });
        if (!fitting) {
            return std::string("the secret holds no key fit for ") +
                   std::string(jwt_algorithm_name(algorithm)) +
                   " (HMAC keys at least as long as the hash, RSA keys of 2048 bits or more, EC "
                   "keys on the algorithm's curve)";
        }
    }
    return JwtVerifier(std::move(rules), std::move(*keys));
}

bool JwtVerifier::allows(JwtAlgorithm algorithm) const {
    return std::find(rules_.algorithms.begin(), rules_.algorithms.end(), algorithm) !=
           rules_.algorithms.end();
}

bool JwtVerifier::signature_holds(JwtAlgorithm algorithm, const std::string* kid,
                                  std::string_view input, std::string_view signature) const {
    // A token naming a key is checked with that key only; keys without names
    // (a secret of one key) answer to any name.
    const bool named_keys = std::any_of(keys_.begin(), keys_.end(),
                                        [](const JwtKey& key) { return !key.kid().empty(); });
    for (const JwtKey& key : keys_) {
        if (kid != nullptr && named_keys && key.kid() != *kid)
            continue;
        if (key.verify(algorithm, input, signature))
            return true;
    }
    return false;
}

JwtOutcome JwtVerifier::verify(std::string_view token, std::int64_t now) const {
    const auto refused = [](JwtRefusal refusal) { return JwtOutcome{refusal, {}}; };
    if (token.size() > kMaxTokenBytes)
        return refused(JwtRefusal::Malformed);
    const auto first_dot = token.find('.');
    const auto second_dot =
        first_dot == std::string_view::npos ? first_dot : token.find('.', first_dot + 1);
    if (second_dot == std::string_view::npos ||
        token.find('.', second_dot + 1) != std::string_view::npos)
        return refused(JwtRefusal::Malformed);
    const std::string_view header_part = token.substr(0, first_dot);
    const std::string_view payload_part = token.substr(first_dot + 1, second_dot - first_dot - 1);
    const std::string_view signature_part = token.substr(second_dot + 1);

    const auto header = decode_object(header_part);
    if (!header)
        return refused(JwtRefusal::Malformed);
    const auto alg = header->find("alg");
    if (alg == header->end() || !alg->is_string())
        return refused(JwtRefusal::Malformed);
    // Extensions the token says must be understood are not: refuse them.
    if (header->contains("crit"))
        return refused(JwtRefusal::Malformed);
    const std::string* kid = nullptr;
    if (const auto it = header->find("kid"); it != header->end()) {
        if (!it->is_string())
            return refused(JwtRefusal::Malformed);
        kid = &it->get_ref<const std::string&>();
    }
    const auto algorithm = jwt_algorithm_from_name(alg->get_ref<const std::string&>());
    if (!algorithm || !allows(*algorithm))
        return refused(JwtRefusal::AlgorithmNotAllowed);

    const auto signature = base64url_decode(signature_part);
    if (!signature)
        return refused(JwtRefusal::Malformed);
    const std::string_view signing_input = token.substr(0, second_dot);
    if (!signature_holds(*algorithm, kid, signing_input, *signature))
        return refused(JwtRefusal::BadSignature);

    // Only a signed payload is read.
    const auto claims = decode_object(payload_part);
    if (!claims)
        return refused(JwtRefusal::Malformed);
    const auto sub = claims->find("sub");
    if (sub == claims->end() || !sub->is_string() || sub->get_ref<const std::string&>().empty() ||
        sub->get_ref<const std::string&>().size() > kMaxSubjectBytes ||
        has_control_character(sub->get_ref<const std::string&>()))
        return refused(JwtRefusal::Malformed);
    const Date exp = date_claim(*claims, "exp");
    const Date nbf = date_claim(*claims, "nbf");
    const Date iat = date_claim(*claims, "iat");
    if (!exp.present || !exp.valid || !nbf.valid || !iat.valid)
        return refused(JwtRefusal::Malformed);
    const auto at = static_cast<double>(now);
    const auto leeway = static_cast<double>(kClockLeewaySeconds);
    if (at >= exp.seconds + leeway)
        return refused(JwtRefusal::Expired);
    if ((nbf.present && nbf.seconds > at + leeway) || (iat.present && iat.seconds > at + leeway))
        return refused(JwtRefusal::NotYetValid);
    if (rules_.audience && !audience_matches(*claims, *rules_.audience))
        return refused(JwtRefusal::WrongAudience);
    return JwtOutcome{JwtRefusal::None, sub->get<std::string>()};
}

}  // namespace server
