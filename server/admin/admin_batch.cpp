/*
 * Runs the steps of a batch in order through handle_api, keeping each answer so that later paths
 * can refer to it. For each step, expand finds the references in the path, looks them up in the
 * earlier results and yields one or more concrete paths; run_step calls the API for each and
 * merges the answers. Errors from bad pointers or malformed steps become the step's own error, and
 * the first failing step ends the run. Only a malformed request as a whole is refused without a
 * response array.
 */
#include "server/admin/admin_batch.hpp"

#include <string_view>
#include <vector>

#include "http/json_text.hpp"
#include "server/admin/admin_api.hpp"

namespace server {
namespace {

using json = nlohmann::json;

// The JSON pointer follows directly, so "{$steps/0/id}" holds the pointer "/0/id" into the array
// of results.
constexpr std::string_view kReferenceStart = "{$steps";
constexpr std::string_view kWildcard = "/*";

// Every "{$steps...}" of the path, in order of appearance.
std::vector<std::string> references(const std::string& path) {
    // A reference used twice is listed twice, which matches replace_first filling one occurrence
    // per call. A start without a closing brace is not a reference and stays in the path as plain
    // text.
    std::vector<std::string> found;
    std::size_t from = 0;
    for (;;) {
        const auto start = path.find(kReferenceStart, from);
        if (start == std::string::npos)
            break;
        const auto close = path.find('}', start);
        if (close == std::string::npos)
            break;
        found.push_back(path.substr(start, close - start + 1));
        from = close + 1;
    }
    return found;
}

// Strings are taken raw because their JSON form would put quotes into the path; a number such as
// 42 becomes its JSON text.
std::string as_text(const json& value) {
    return value.is_string() ? value.get<std::string>() : json_text(value);
}

void replace_first(std::string& path, const std::string& reference, const std::string& text) {
    if (const auto at = path.find(reference); at != std::string::npos)
        path.replace(at, reference.size(), text);
}

// The concrete paths of one step. The JSON library's exceptions (bad or
// unresolvable pointers) carry its own message to the step's error.
tarko::ser::Result<std::vector<std::string>, ApiError> expand(const std::string& path,
                                                              const json& results) {
    // Starts with one path. A plain reference keeps the count, and a wildcard multiplies it by the
    // length of its array.
    std::vector<std::string> paths{path};
    for (const std::string& reference : references(path)) {
        const std::string inner =
            reference.substr(kReferenceStart.size(), reference.size() - kReferenceStart.size() - 1);
        const auto wildcard = inner.find(kWildcard);
        if (wildcard == std::string::npos) {
            const std::string text = as_text(results.at(json::json_pointer(inner)));
            for (auto& concrete : paths)
                replace_first(concrete, reference, text);
        } else {
            const json& base = results.at(json::json_pointer(inner.substr(0, wildcard)));
            // An object could be iterated as well, but only arrays may fan out.
            if (!base.is_array())
                return ApiError::step("Wildcard base must be an array");
            const std::string rest = inner.substr(wildcard + kWildcard.size());
            const json::json_pointer pointer(rest);
            std::vector<std::string> expanded;
            for (const json& element : base) {
                // With nothing after the wildcard, the element itself is the text. Otherwise an
                // element lacking the pointed value throws, which fails the whole step.
                const std::string text = as_text(rest.empty() ? element : element.at(pointer));
                for (const auto& concrete : paths) {
                    // Checked while growing: a large array must not build a
                    // huge list only to refuse it.
                    if (expanded.size() == kMaxBatchFanOut)
                        return ApiError::step("Batch fan-out limit exceeded (max 50)");
                    expanded.push_back(concrete);
                    replace_first(expanded.back(), reference, text);
                }
            }
            // An empty array leaves no paths, and the step then answers with an empty array.
            paths = std::move(expanded);
        }
        if (paths.size() > kMaxBatchFanOut)
            return ApiError::step("Batch fan-out limit exceeded (max 50)");
    }
    return paths;
}

// A missing or non-string path, a step that is not an object and an unresolvable pointer all
// throw, and the handler below turns them into a step error.
ApiResult run_step(AdminSource& source, const json& step, const json& results) {
    try {
        const std::string method = step.value("method", std::string("GET"));
        const std::string path = step.at("path").get<std::string>();
        TARKO_ASSIGN(paths, expand(path, results));
        // A single path returns its answer unchanged, so an object stays an object. This also
        // holds for a wildcard over one element.
        if (paths.size() == 1)
            return handle_api(source, method, paths.front());
        json combined = json::array();
        for (const auto& concrete : paths) {
            TARKO_ASSIGN(answer, handle_api(source, method, concrete));
            // Array answers are flattened by one level: two lists of three give six elements, not
            // two lists.
            if (answer.is_array()) {
                for (auto& element : answer)
                    combined.push_back(std::move(element));
            } else {
                combined.push_back(std::move(answer));
            }
        }
        return combined;
    } catch (const json::exception& e) {
        return ApiError::step(e.what());
    }
}

}  // namespace

// The string error means that no step was run. Failures of single steps are reported inside the
// response instead.
tarko::ser::Result<json, std::string> handle_batch(AdminSource& source, const json& request) {
    if (!request.is_object())
        return std::string("batch request is not an object");
    const auto steps = request.find("steps");
    if (steps == request.end() || !steps->is_array())
        return std::string("batch request has no steps array");
    if (steps->size() > kMaxBatchSteps)
        return std::string("batch request has too many steps");

    // results[i] is the body of step i, which is what references index. Stopping at the first
    // failure keeps this free of gaps.
    json results = json::array();
    json response = json::array();
    std::size_t index = 0;
    for (const json& step : *steps) {
        auto result = run_step(source, step, results);
        if (!result) {
            response.push_back({{"step", index},
                                {"status", 500},
                                {"body", {{"error", std::move(result).error().text}}}});
            break;
        }
        // Copied before the next line moves the value into the response, so the order of these two
        // lines matters.
        results.push_back(*result);
        response.push_back({{"step", index}, {"status", 200}, {"body", std::move(*result)}});
        ++index;
    }
    return response;
}

}  // namespace server
