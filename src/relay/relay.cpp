#include "relay/relay.hpp"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/platform.hpp"
#include "support/curl.hpp"
#include "support/utf8.hpp"

namespace kavel {

namespace {

KavelError unreachable(std::string text) { return KavelError { Unreachable { std::move(text) } }; }

json::Value sorted_keys(const json::Value& value)
{
    if (value.is_array()) {
        json::Value out = json::Value::array();
        for (const auto& element : value)
            out.push_back(sorted_keys(element));
        return out;
    }
    if (!value.is_object())
        return value;
    std::vector<std::string> keys;
    for (const auto& [key, _] : value.items())
        keys.push_back(key);
    // std::string compares its characters as unsigned bytes.
    std::sort(keys.begin(), keys.end());
    json::Value out = json::Value::object();
    for (const auto& key : keys)
        out[key] = sorted_keys(value.at(key));
    return out;
}

} // namespace

std::string base_url()
{
    std::string base;
    const char* variable = std::getenv("KAVEL_URL");
    if (variable && is_valid_utf8(variable))
        base = variable;
    else
        base = fmt::format("https://{}", relay_api_host);
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    return base;
}

std::string host_name() { return platform::host_name(); }

const std::string& KavelError::text() const
{
    if (const auto* unreachable = std::get_if<Unreachable>(&failure))
        return unreachable->text;
    return std::get<Refused>(failure).message;
}

std::optional<uint16_t> KavelError::refused_status() const
{
    if (const auto* refused = std::get_if<Refused>(&failure))
        return refused->status;
    return std::nullopt;
}

std::string KavelError::debug() const
{
    if (const auto* unreachable = std::get_if<Unreachable>(&failure))
        return fmt::format("Unreachable({:?})", unreachable->text);
    const auto& refused = std::get<Refused>(failure);
    return fmt::format("Refused {{ status: {}, message: {:?} }}", refused.status, refused.message);
}

std::string unreachable_message(std::string_view base, std::string_view client_error)
{
    return fmt::format("Could not reach Tovrin Kavel ({}). Check this PC's internet connection. ({})", lossy_utf8(base),
        lossy_utf8(client_error));
}

std::string unreadable_message(std::string_view fault)
{
    // The JSON reader quotes what it last read, which can end inside a multi-byte character; the
    // message goes on to the page as JSON, so it has to stay valid UTF-8.
    return fmt::format("Tovrin Kavel sent an answer this app cannot read: {}", lossy_utf8(fault));
}

std::string refused_message(uint16_t status) { return fmt::format("Tovrin Kavel refused (HTTP {}).", status); }

std::string too_long_fault(size_t limit)
{
    return fmt::format("the answer is longer than {} MiB", limit / (1024 * 1024));
}

Result<std::string> write_request_body(const json::Value& body) { return json::write_compact(sorted_keys(body)); }

RelayResult<RelayAnswer> post_to_relay(
    std::string_view base, std::string_view path, const json::Value& body, const RelayOptions& options)
{
    auto text = write_request_body(body);
    if (!text)
        return std::unexpected(unreachable(text.error().text()));

    // Redirects stay with the service: one to another scheme, host or port would resend the body,
    // link secret and all, elsewhere (307, 308), or take another server's answer for the
    // service's (301 to 303). Such a redirect is the answer.
    curl::Client client({
        .protocols = "http,https",
        .redirects = curl::Redirects::SameOrigin,
        .max_redirects = 10,
        .certificates = curl::Certificates::BuiltinRoots,
        .extra_roots = options.extra_roots,
        .total_timeout = options.timeout,
    });
    client.set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    client.set(CURLOPT_POST, 1L);
    client.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(text->size()));
    client.set(CURLOPT_POSTFIELDS, text->data());
    client.add_header("Content-Type: application/json");
    client.add_header("Expect:");
    std::string answer_body;
    client.body_to(answer_body, options.body_limit);
    if (client.failure() != CURLE_OK)
        return std::unexpected(unreachable(client.failure_text()));

    // The URL is the two texts joined.
    const curl::Outcome outcome = client.perform(std::string(base).append(path));
    // Once an answer head is in, a failure while reading the body leaves an empty body and the
    // status decides; before that, the service was not reached.
    if (!outcome.status)
        return std::unexpected(unreachable(unreachable_message(base, outcome.error)));
    const auto status = static_cast<uint16_t>(std::clamp(*outcome.status, 0L, 65535L));
    if (outcome.body_over_limit) {
        // Nothing of it is taken: a success cannot be read, a refusal has no message of its own.
        if (status >= 200 && status <= 299)
            return std::unexpected(
                KavelError { Refused { 0, unreadable_message(too_long_fault(options.body_limit)) } });
        answer_body.clear();
    }
    if (!outcome.ok())
        answer_body.clear();
    return RelayAnswer { status, lossy_utf8(answer_body) };
}

KavelError refusal(const RelayAnswer& answer)
{
    // Only "error" is read: other members may repeat keys; an "error" given twice is no string.
    if (auto value = json::parse_records(answer.body); value && value->is_object()) {
        auto error = value->find("error");
        if (error != value->end() && error->is_string())
            return KavelError { Refused { answer.status, error->get<std::string>() } };
    }
    return KavelError { Refused { answer.status, refused_message(answer.status) } };
}

RelayResult<Activated> activate_server_code(
    std::string_view base, std::string_view code, std::string_view machine, const RelayOptions& options)
{
    json::Value body = json::Value::object();
    body["code"] = std::string(code);
    body["machine"] = std::string(machine);
    body["providers"] = json::Value::array({ "frp" });
    return relay_post(base, activate_path, body, read_activated, options);
}

RelayResult<Redeemed> redeem_client_code(
    std::string_view base, std::string_view code, std::string_view machine, uint16_t port, const RelayOptions& options)
{
    json::Value body = json::Value::object();
    body["bindPort"] = port;
    body["code"] = std::string(code);
    body["machine"] = std::string(machine);
    return relay_post(base, remote_activate_path, body, read_redeemed, options);
}

RelayResult<LinkConfig> fetch_link_config(
    std::string_view base, std::string_view user, std::string_view secret, const RelayOptions& options)
{
    json::Value body = json::Value::object();
    body["secret"] = std::string(secret);
    body["sync"] = false;
    body["user"] = std::string(user);
    return relay_post(base, link_config_path, body, read_link_config, options);
}

} // namespace kavel
