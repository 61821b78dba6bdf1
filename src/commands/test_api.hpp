#pragma once
// The API test through the relay: the user calls a share's room API the way an outside app would,
// over the internet at the relay's public address, with an app key in X-Kavel-Key. The answer
// tells the status, the time taken, the start of the body and, when the relay rather than the API
// answered, what went wrong on the way. Nothing is stored.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/core.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timings.hpp"
#include "support/error.hpp"
#include "support/json.hpp"

namespace kavel {

struct ApiTestResult {
    bool ok = false;
    std::optional<uint16_t> status;
    std::string url;
    uint64_t ms = 0;
    std::string body; // the first kApiBodyCharacters code points
    std::optional<std::string> problem;
    friend bool operator==(const ApiTestResult&, const ApiTestResult&) = default;
};

inline constexpr size_t kApiBodyCharacters = 1200;

// {"ok","status","url","ms","body","problem"}, absent values as null.
json::Value api_test_result_json(const ApiTestResult& result);

inline constexpr std::string_view kNotAShareApi = "Only a shared server has an API to test.";
inline constexpr std::string_view kNoRoomApi
    = "This server has no room API. Add one in Tovrin Kavel: the room \u2192 Apps & APIs.";
inline constexpr std::string_view kPathHasSpaces = "A path has no spaces, e.g. /api/products.";
inline constexpr std::string_view kPathOutsideApi
    = "Kavel forwards paths under /api/ only, e.g. /api/products. To reach every path, give the API its own address "
      "in Tovrin Kavel.";
inline constexpr std::string_view kPasteAppKey
    = "Paste an app key. Create one in Tovrin Kavel: the room \u2192 Apps & APIs \u2192 New key.";
inline constexpr std::string_view kUseGetPostHead = "Use GET, POST or HEAD here.";
// "Could not reach {0}. Check this PC's internet connection. ({1})", {0} being the base address
// without its leading "https://" (however often it repeats).
std::string could_not_reach_api(std::string_view base, std::string_view client_error);

// The typed path, trimmed, "/" in front; empty gives "/" for the route "host", else "/api/".
// No white space inside; outside the "host" route only "/api" or under "/api/".
Result<std::string> normalize_api_path(std::string_view path, std::string_view app_route);

// What a relay's own answer says went wrong, judged on the status and the whole body.
std::optional<std::string> relay_answer_problem(uint16_t status, std::string_view body);

enum class ApiMethod { Get, Post, Head };
std::string_view api_method_text(ApiMethod method);
// Upper-cased (Unicode case mapping, not trimmed): "" and "GET", "POST", "HEAD".
Result<ApiMethod> parse_api_method(std::string_view method);

// The first `n` code points of valid UTF-8 text.
std::string_view first_characters(std::string_view text, size_t n);

// What the test takes from a share's last report; nothing when there is no report or the room API
// is off there.
struct ShareApiAddress {
    std::string app_url;
    std::string hostname;
    std::string app_route;
};

// The base address: appUrl, else "https://" + hostname, else "https://" + the connection's server.
std::string api_base_address(const ShareApiAddress& share, std::string_view server);

// One call, ready to send.
struct ApiRequest {
    ApiMethod method = ApiMethod::Get;
    std::string base; // for the "Could not reach" text
    std::string url; // the base without trailing "/" followed by the path
    std::string key; // trimmed, not empty
};

// The command's checks in their order: the room API, the path, the key, the method.
Result<ApiRequest> plan_api_test(const std::optional<ShareApiAddress>& share, std::string_view server,
    std::string_view path, std::string_view key, std::string_view method);

// How the call's client is made. The defaults are the program's; tests trust their own server's
// certificate beside the built-in roots, or (never in the program) allow plain HTTP.
struct ApiCallOptions {
    Millis timeout = Timings {}.api_test_timeout;
    std::string extra_roots; // PEM
    bool allow_plain_http = false;
};

// Sends the request and reads the whole answer; a received answer is always a result. Redirects
// are not followed, so the key goes to the relay's address and nowhere else. Blocking.
Result<ApiTestResult> call_api(const ApiRequest& request, const ApiCallOptions& options = {});

// The client settings of the program's call: HTTPS only, the relay calls' roots, Core's time-out.
ApiCallOptions api_call_options(const Core& core);

// The command test_api: the share's last report gives the address and route, the typed path, key
// and method are checked, and the call runs on the blocking pool. Answers the result as JSON, or
// the text of what stopped it ("Connection not found.", "Only a shared server has an API to
// test.", the store's text, the rules' texts, "Could not reach ...").
Task<Result<json::Value>> test_api(Core core, std::string id, std::string path, std::string key, std::string method);
// The same with the call's client settings given (tests reach a plain-HTTP server this way).
Task<Result<json::Value>> test_api(
    Core core, std::string id, std::string path, std::string key, std::string method, ApiCallOptions options);

} // namespace kavel
