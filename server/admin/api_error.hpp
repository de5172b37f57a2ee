#pragma once
// Why the admin API could not answer. A not-found error becomes 404 "Not
// Found" in a direct request (its text is dropped); any other error 500
// "Internal Error: " and the text. Inside a batch every error is the step's
// 500 with the text.

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "ser/result.hpp"

namespace server {

struct ApiError {
    enum class Kind : std::uint8_t { NotFound, Argument, Step };

    Kind kind = Kind::NotFound;
    std::string text;

    static ApiError not_found(std::string text) { return {Kind::NotFound, std::move(text)}; }
    static ApiError argument(std::string text) { return {Kind::Argument, std::move(text)}; }
    static ApiError step(std::string text) { return {Kind::Step, std::move(text)}; }
};

using ApiResult = tarko::ser::Result<nlohmann::json, ApiError>;

}  // namespace server
