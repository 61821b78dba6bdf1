#include "relay/relay.hpp"

#include <algorithm>
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>

#include <curl/curl.h>
#include <fmt/format.h>

#include "platform/platform.hpp"
#include "support/curl_text.hpp"
#include "support/root_certificates.hpp"
#include "support/utf8.hpp"

namespace kavel {

namespace {

bool curl_ready()
{
    // Once per process, before the first handle; thread-safe through the static's initialisation.
    static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ready;
}

struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
template <class T>
using CurlPtr = std::unique_ptr<T, CurlDeleter>;

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size()
        && std::equal(prefix.begin(), prefix.end(), text.begin(),
            [](char a, char b) { return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b); });
}

// What arrives while one call runs. Every answer head restarts it, so after redirects only the
// last answer is left.
struct Exchange {
    long status = 0;
    bool head_complete = false;
    bool has_location = false;
    std::string body;

    // A head that ended and that curl keeps as the answer: not an interim 1xx, and not a redirect
    // it goes on to follow.
    bool has_final_head() const
    {
        const bool redirect = status >= 300 && status <= 399 && has_location;
        return head_complete && status >= 200 && !redirect;
    }
};

size_t on_header(char* data, size_t size, size_t count, void* user)
{
    auto& exchange = *static_cast<Exchange*>(user);
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        exchange = Exchange {};
        const auto space = line.find(' ');
        if (space != std::string_view::npos && line.size() >= space + 4) {
            long status = 0;
            for (char c : line.substr(space + 1, 3))
                status = (c >= '0' && c <= '9') ? status * 10 + (c - '0') : -1000;
            exchange.status = std::max(status, 0L);
        }
    } else if (line == "\r\n" || line == "\n") {
        exchange.head_complete = true;
    } else if (starts_with_ignoring_case(line, "location:")) {
        exchange.has_location = true;
    }
    return size * count;
}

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

Result<std::string> write_request_body(const json::Value& body) { return json::write_compact(sorted_keys(body)); }

namespace {

// A redirect may lead on to http only from an http base: one from an https base to http would
// resend the request, link secret and all, in clear text.
const char* redirect_protocols(std::string_view base)
{
    constexpr std::string_view https = "https://";
    const bool secure = base.size() >= https.size()
        && std::equal(https.begin(), https.end(), base.begin(),
            [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
    return secure ? "https" : "http,https";
}

} // namespace

RelayResult<RelayAnswer> post_to_relay(std::string_view base, std::string_view path, const json::Value& body,
    const RelayOptions& options)
{
    auto text = write_request_body(body);
    if (!text)
        return std::unexpected(unreachable(text.error().text()));

    if (!curl_ready())
        return std::unexpected(unreachable(curl_easy_strerror(CURLE_FAILED_INIT)));
    CurlPtr<CURL> handle(curl_easy_init());
    if (!handle)
        return std::unexpected(unreachable(curl_easy_strerror(CURLE_FAILED_INIT)));
    CURL* curl = handle.get();

    // Everything that makes up the client; a setting it refuses means it cannot be built.
    CurlPtr<curl_slist> headers;
    for (const char* header : { "Content-Type: application/json", "Expect:" }) {
        curl_slist* longer = curl_slist_append(headers.get(), header);
        if (!longer)
            return std::unexpected(unreachable(curl_easy_strerror(CURLE_OUT_OF_MEMORY)));
        headers.release();
        headers.reset(longer);
    }
    Exchange exchange;
    char error_detail[CURL_ERROR_SIZE] = {};
    const auto timeout_ms = static_cast<long>(std::max<Millis::rep>(options.timeout.count(), 1));
    const CURLcode settings[] = {
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L),
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_detail),
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https"),
        curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, redirect_protocols(base)),
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L),
        curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L),
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms),
        curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)),
        curl_easy_setopt(curl, CURLOPT_POST, 1L),
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(text->size())),
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, text->data()),
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get()),
        // A proxy's answer to the tunnel request is not the service's: without this, a proxy that
        // refuses the tunnel (or opens one that then fails) would pass for a refusal by the service.
        curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L),
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header),
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, &exchange),
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_to_string),
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &exchange.body),
    };
    for (CURLcode rc : settings) {
        if (rc != CURLE_OK)
            return std::unexpected(unreachable(curl_easy_strerror(rc)));
    }
    if (CURLcode rc = use_builtin_roots(curl, options.extra_roots); rc != CURLE_OK)
        return std::unexpected(unreachable(curl_easy_strerror(rc)));

    // The URL is the two texts joined; it has to carry its own scheme (curl would otherwise guess
    // one, and could send the request in the clear).
    const std::string url = std::string(base).append(path);
    CurlPtr<CURLU> parsed(curl_url());
    if (!parsed)
        return std::unexpected(unreachable(curl_easy_strerror(CURLE_OUT_OF_MEMORY)));
    if (CURLUcode uc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0); uc != CURLUE_OK)
        return std::unexpected(unreachable(unreachable_message(base, curl_url_strerror(uc))));
    if (CURLcode rc = curl_easy_setopt(curl, CURLOPT_CURLU, parsed.get()); rc != CURLE_OK)
        return std::unexpected(unreachable(curl_easy_strerror(rc)));

    const CURLcode rc = curl_easy_perform(curl);
    if (rc != CURLE_OK) {
        // Once an answer head is in, a failure while reading the body leaves an empty body and the
        // status decides; before that, the service was not reached.
        if (!exchange.has_final_head())
            return std::unexpected(unreachable(unreachable_message(base, curl_failure_text(rc, error_detail))));
        exchange.body.clear();
    }
    long status = exchange.status;
    if (rc == CURLE_OK)
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    return RelayAnswer { static_cast<uint16_t>(std::clamp(status, 0L, 65535L)), lossy_utf8(exchange.body) };
}

KavelError refusal(const RelayAnswer& answer)
{
    if (auto value = json::parse_strict(answer.body); value && value->is_object()) {
        auto error = value->find("error");
        if (error != value->end() && error->is_string())
            return KavelError { Refused { answer.status, error->get<std::string>() } };
    }
    return KavelError { Refused { answer.status, refused_message(answer.status) } };
}

RelayResult<Activated> activate_server_code(std::string_view base, std::string_view code, std::string_view machine,
    const RelayOptions& options)
{
    json::Value body = json::Value::object();
    body["code"] = std::string(code);
    body["machine"] = std::string(machine);
    body["providers"] = json::Value::array({ "frp" });
    return relay_post(base, activate_path, body, read_activated, options);
}

RelayResult<Redeemed> redeem_client_code(std::string_view base, std::string_view code, std::string_view machine,
    uint16_t port, const RelayOptions& options)
{
    json::Value body = json::Value::object();
    body["bindPort"] = port;
    body["code"] = std::string(code);
    body["machine"] = std::string(machine);
    return relay_post(base, remote_activate_path, body, read_redeemed, options);
}

RelayResult<LinkConfig> fetch_link_config(std::string_view base, std::string_view user, std::string_view secret,
    const RelayOptions& options)
{
    json::Value body = json::Value::object();
    body["secret"] = std::string(secret);
    body["sync"] = false;
    body["user"] = std::string(user);
    return relay_post(base, link_config_path, body, read_link_config, options);
}

} // namespace kavel
