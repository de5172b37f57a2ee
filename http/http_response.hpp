#pragma once
// The three response forms of the admin server. Every response closes the
// connection and names the build in its Server line; the reason phrase is
// "OK" for JSON and pages and "Error" for errors, whatever the status.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace server {

// The program's build date and time as "Mmm dd yyyy hh:mm:ss", the day
// padded with a blank below 10.
std::string_view build_stamp();

// `value` written compactly (json_text) with status `status`.
std::string json_response(int status, const nlohmann::json& value);
// A page or other embedded file with status 200.
std::string page_response(std::string_view content_type, std::string_view bytes);
// {"error": message} with status `status`.
std::string error_response(int status, std::string_view message);
// A plain-text body (the Prometheus exposition format) with status 200.
std::string text_response(std::string_view content_type, std::string_view body);

}  // namespace server
