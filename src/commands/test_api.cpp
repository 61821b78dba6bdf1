#include "commands/test_api.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <utility>

#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "checks/share_checks.hpp"
#include "relay/relay.hpp"
#include "support/curl.hpp"
#include "support/utf8.hpp"

namespace kavel {

namespace {

// The non-ASCII characters whose full upper-case mapping is ASCII letters only; every other
// non-ASCII character upper-cases to non-ASCII and so can never spell a method.
constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kAsciiUpperCase { {
    { "\u0131", "I" },
    { "\u017F", "S" },
    { "\u00DF", "SS" },
    { "\uFB00", "FF" },
    { "\uFB01", "FI" },
    { "\uFB02", "FL" },
    { "\uFB03", "FFI" },
    { "\uFB04", "FFL" },
    { "\uFB05", "ST" },
    { "\uFB06", "ST" },
} };

std::string upper_case(std::string_view text)
{
    std::string out;
    for (size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (static_cast<unsigned char>(c) < 0x80) {
            out.push_back(ascii_upper(c));
            ++i;
            continue;
        }
        bool mapped = false;
        for (const auto& [from, to] : kAsciiUpperCase) {
            if (text.substr(i).starts_with(from)) {
                out.append(to);
                i += from.size();
                mapped = true;
                break;
            }
        }
        if (!mapped)
            out.push_back(text[i++]);
    }
    return out;
}

// Controls, DEL and every non-ASCII byte as %XX: the URL that goes to libcurl is plain printable
// ASCII, so nothing in a path can end the request line or start a header.
std::string encode_for_request(std::string_view url)
{
    std::string out;
    for (char c : url) {
        const auto b = static_cast<unsigned char>(c);
        if (b <= 0x20 || b >= 0x7F)
            out += fmt::format("%{:02X}", b);
        else
            out.push_back(c);
    }
    return out;
}

// What HTTP allows in a field value: visible characters, blanks and tabs, and bytes above ASCII.
bool is_header_value(std::string_view value)
{
    for (char c : value) {
        const auto b = static_cast<unsigned char>(c);
        if ((b < 0x20 && b != '\t') || b == 0x7F)
            return false;
    }
    return true;
}

} // namespace

json::Value api_test_result_json(const ApiTestResult& result)
{
    json::Value out = json::Value::object();
    out["ok"] = result.ok;
    out["status"] = http_status_json(result.status);
    out["url"] = result.url;
    out["ms"] = result.ms;
    out["body"] = result.body;
    out["problem"] = json::optional_text(result.problem);
    return out;
}

std::string could_not_reach_api(std::string_view base, std::string_view client_error)
{
    while (base.starts_with("https://"))
        base.remove_prefix(8);
    return fmt::format("Could not reach {}. Check this PC's internet connection. ({})", base, client_error);
}

Result<std::string> normalize_api_path(std::string_view typed, std::string_view app_route)
{
    const std::string_view trimmed = trim_whitespace(typed);
    const bool host_route = app_route == "host";
    if (trimmed.empty())
        return std::string(host_route ? "/" : "/api/");
    std::string path = trimmed.starts_with('/') ? std::string(trimmed) : "/" + std::string(trimmed);
    // Trimmed and not empty: more than one piece means white space inside.
    if (split_whitespace(path).size() != 1)
        return fail(std::string(kPathHasSpaces));
    if (host_route)
        return path;
    if (path != "/api" && !path.starts_with("/api/"))
        return fail(std::string(kPathOutsideApi));
    return path;
}

std::optional<std::string> relay_answer_problem(uint16_t status, std::string_view body)
{
    if (status == 401 && body.find("X-Kavel-Key") != std::string_view::npos)
        return "The relay refused the key: it is missing, revoked, mistyped or belongs to another server. The room API "
               "may also be off for this server in Tovrin Kavel (the room \u2192 Apps & APIs).";
    if (body.find("Faithfully yours, frp") != std::string_view::npos)
        return "The relay took the key, but the API on the server PC did not answer through the link. See the API "
               "check above; the link may also be reconnecting.";
    if ((status == 502 || status == 503 || status == 504) && body.size() < 200)
        return fmt::format("The relay could not reach the server PC (HTTP {}). Is it switched on and sharing?", status);
    return std::nullopt;
}

std::string_view api_method_text(ApiMethod method)
{
    switch (method) {
    case ApiMethod::Post:
        return "POST";
    case ApiMethod::Head:
        return "HEAD";
    case ApiMethod::Get:
        break;
    }
    return "GET";
}

Result<ApiMethod> parse_api_method(std::string_view method)
{
    const std::string upper = upper_case(method);
    if (upper.empty() || upper == "GET")
        return ApiMethod::Get;
    if (upper == "POST")
        return ApiMethod::Post;
    if (upper == "HEAD")
        return ApiMethod::Head;
    return fail(std::string(kUseGetPostHead));
}

std::string_view first_characters(std::string_view text, size_t n)
{
    size_t i = 0;
    for (size_t seen = 0; i < text.size(); ++i) {
        // Each character starts at a byte that is not a continuation byte (10xxxxxx).
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && seen++ == n)
            break;
    }
    return text.substr(0, i);
}

std::string api_base_address(const ShareApiAddress& share, std::string_view server)
{
    if (!share.app_url.empty())
        return share.app_url;
    if (!share.hostname.empty())
        return "https://" + share.hostname;
    return "https://" + std::string(server);
}

Result<ApiRequest> plan_api_test(const std::optional<ShareApiAddress>& share, std::string_view server,
    std::string_view path, std::string_view key, std::string_view method)
{
    if (!share)
        return fail(std::string(kNoRoomApi));
    ApiRequest request;
    request.base = api_base_address(*share, server);
    auto normalized = normalize_api_path(path, share->app_route);
    if (!normalized)
        return fail(std::move(normalized.error()));
    request.key = std::string(trim_whitespace(key));
    if (request.key.empty())
        return fail(std::string(kPasteAppKey));
    auto parsed = parse_api_method(method);
    if (!parsed)
        return fail(std::move(parsed.error()));
    request.method = *parsed;
    std::string_view base = request.base;
    while (base.ends_with('/'))
        base.remove_suffix(1);
    request.url = std::string(base) + *normalized;
    return request;
}

Result<ApiTestResult> call_api(const ApiRequest& request, const ApiCallOptions& options)
{
    // A key that cannot stand in a header (a line break would end it and start another) is not sent.
    if (!is_header_value(request.key))
        return fail(could_not_reach_api(request.base, "the app key holds a character that a header cannot carry"));

    // No redirect is followed, so the key goes to the relay's address and nowhere else.
    curl::Client client({
        .protocols = options.allow_plain_http ? "http,https" : "https",
        .redirects = curl::Redirects::None,
        .certificates = curl::Certificates::BuiltinRoots,
        .extra_roots = options.extra_roots,
        .total_timeout = options.timeout,
        // The path goes out as the user typed it: "/api/../x" is not folded into "/x".
        .path_as_is = true,
    });
    const std::string key_header = "X-Kavel-Key: " + request.key;
    client.add_header(key_header.c_str());
    client.add_header("User-Agent: Tovrin-Kavel-Connect");
    client.add_header("Content-Type:");
    switch (request.method) {
    case ApiMethod::Get:
        client.set(CURLOPT_HTTPGET, 1L);
        break;
    case ApiMethod::Head:
        client.set(CURLOPT_NOBODY, 1L);
        break;
    case ApiMethod::Post:
        // No body: an empty one with "Content-Length: 0" (and no Content-Type, removed above).
        client.set(CURLOPT_POST, 1L);
        client.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
        client.set(CURLOPT_POSTFIELDS, "");
        break;
    }
    std::string received;
    // The answer is shown cut to its first characters: past the relay's answer limit the rest is
    // not read (and, as any body that could not be read whole, is the empty text).
    client.body_to(received, relay_body_limit);
    if (client.failure() != CURLE_OK)
        return fail(client.failure_text());

    const auto started = std::chrono::steady_clock::now();
    const curl::Outcome outcome = client.perform(encode_for_request(request.url));
    const auto elapsed = std::chrono::steady_clock::now() - started;
    if (!outcome.status || *outcome.status > 65535)
        return fail(could_not_reach_api(request.base, outcome.error));
    const auto status = static_cast<uint16_t>(*outcome.status);
    // Once the head is in, a body that could not be read whole is the empty text.
    const std::string body = outcome.ok() ? lossy_utf8(received) : std::string();

    ApiTestResult result;
    result.problem = relay_answer_problem(status, body);
    result.ok = !result.problem;
    result.status = status;
    result.url = request.url;
    result.ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    result.body = std::string(first_characters(body, kApiBodyCharacters));
    return result;
}

ApiCallOptions api_call_options(const Core& core)
{
    return ApiCallOptions { core.timings().api_test_timeout, core.relay_options().extra_roots, false };
}

Task<Result<json::Value>> test_api(Core core, std::string id, std::string path, std::string key, std::string method)
{
    // Not a coroutine: the options are made here, outside any co_await.
    ApiCallOptions options = api_call_options(core);
    return test_api(
        std::move(core), std::move(id), std::move(path), std::move(key), std::move(method), std::move(options));
}

Task<Result<json::Value>> test_api(
    Core core, std::string id, std::string path, std::string key, std::string method, ApiCallOptions options)
{
    auto found = core.store().find(id);
    if (!found)
        co_return Result<json::Value>(std::unexpected(std::move(found.error())));
    const std::optional<Connection>& connection = *found;
    if (!connection)
        co_return Result<json::Value>(std::unexpected(Error { std::string(connection_not_found_message), {} }));
    if (!is_share(*connection))
        co_return Result<json::Value>(std::unexpected(Error { std::string(kNotAShareApi), {} }));

    std::optional<ShareApiAddress> share;
    if (auto report = core.share_report(id); report && report->link.app_access)
        share = ShareApiAddress { std::move(report->link.app_url), std::move(report->link.hostname),
            std::move(report->link.app_route) };
    auto planned = plan_api_test(share, connection->server, path, key, method);
    if (!planned)
        co_return Result<json::Value>(std::unexpected(std::move(planned.error())));

    // libcurl blocks for up to the whole time-out.
    auto job = answering_failures(
        [request = std::move(*planned), options = std::move(options)] { return call_api(request, options); });
    Result<ApiTestResult> called = co_await run_blocking(core.blocking_executor(), std::move(job));
    if (!called)
        co_return Result<json::Value>(std::unexpected(std::move(called.error())));
    co_return api_test_result_json(*called);
}

} // namespace kavel
