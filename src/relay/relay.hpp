#pragma once
// The relay service's HTTPS API: where it is, how this PC names itself to it, and the three POST
// calls. Every call builds its own libcurl client and blocks until the answer is in (at most the
// time-out, 30 s), so callers run it on the blocking pool. Nothing is retried and no state
// survives a call.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "relay/records.hpp"
#include "runtime/timings.hpp"
#include "support/error.hpp"
#include "support/json.hpp"

namespace kavel {

// The relay service's API host: the built-in base URL is "https://" followed by it.
inline constexpr std::string_view relay_api_host = "kavel.tovrin.com";

inline constexpr std::string_view activate_path = "/api/activate";
inline constexpr std::string_view remote_activate_path = "/api/remote/activate";
inline constexpr std::string_view link_config_path = "/api/link/config";

// KAVEL_URL when it is set and valid UTF-8 (also when empty), else the built-in base; then every
// trailing "/" removed. Nothing else is touched: no trimming, no scheme check. Read anew each call.
std::string base_url();

// This PC's host name as the system reports it, as UTF-8 (invalid sequences become U+FFFD).
std::string host_name();

// The call got no HTTP answer.
struct Unreachable {
    std::string text;
    friend bool operator==(const Unreachable&, const Unreachable&) = default;
};

// The service answered, but not with a readable success; status 0 when a success answer could
// not be read as its record.
struct Refused {
    uint16_t status = 0;
    std::string message;
    friend bool operator==(const Refused&, const Refused&) = default;
};

struct KavelError {
    std::variant<Unreachable, Refused> failure;

    // The text for the user: the Unreachable text, or the Refused message alone.
    const std::string& text() const;
    // The status of a refusal; nothing for Unreachable.
    std::optional<uint16_t> refused_status() const;
    // `Unreachable("…")` or `Refused { status: 404, message: "…" }`.
    std::string debug() const;
    // As the program's error value, whose text is the display text.
    Error to_error() const { return Error { text(), {} }; }

    friend bool operator==(const KavelError&, const KavelError&) = default;
};

template <class T>
using RelayResult = std::expected<T, KavelError>;

// The user's texts of a failed call. Each is valid UTF-8 whatever the fault text holds.
std::string unreachable_message(std::string_view base, std::string_view client_error);
std::string unreadable_message(std::string_view fault);
std::string refused_message(uint16_t status);
// The reader's fault for an answer body cut at `limit` bytes: "the answer is longer than 16 MiB".
std::string too_long_fault(size_t limit);

// The largest answer body taken: frpc configurations and records are a few KiB.
inline constexpr size_t relay_body_limit = 16 * 1024 * 1024;

// How the client of a call is made. The defaults are the program's; tests shorten the time-out
// or trust their own test server's certificate beside the built-in roots.
struct RelayOptions {
    Millis timeout = Timings {}.relay_timeout;
    std::string extra_roots; // PEM
    size_t body_limit = relay_body_limit;
};

// A relay request body: the object written compactly with its keys (at every level) in
// ascending byte order, whatever order they were added in.
Result<std::string> write_request_body(const json::Value& body);

// What came back from one POST: the status and the whole body (empty when reading it failed),
// invalid UTF-8 replaced by U+FFFD.
struct RelayAnswer {
    uint16_t status = 0;
    std::string body;
};

// The POST itself; Unreachable when the client cannot be built, the request cannot be sent or no
// answer head arrives. Redirects are followed (at most 10) within the base's scheme, host and port
// only; one leading elsewhere is the answer. Certificates are checked against the built-in roots,
// and the request carries only Content-Type and curl's own Accept "*/*". A body longer than
// `body_limit` is not taken: Refused with status 0 and too_long_fault() for a success, an empty
// body for any other status.
RelayResult<RelayAnswer> post_to_relay(
    std::string_view base, std::string_view path, const json::Value& body, const RelayOptions& options = {});

// A status outside 200 to 299 as Refused: the body's string member "error" as the message, else
// "Tovrin Kavel refused (HTTP {0}).".
KavelError refusal(const RelayAnswer& answer);

// One relay call: POST, then a success read by `read` into its record (a fault of the reader is
// Refused with status 0), anything else as refusal() says.
template <class Record>
RelayResult<Record> relay_post(std::string_view base, std::string_view path, const json::Value& body,
    Result<Record> (*read)(std::string_view text), const RelayOptions& options = {})
{
    auto answer = post_to_relay(base, path, body, options);
    if (!answer)
        return std::unexpected(std::move(answer.error()));
    if (answer->status < 200 || answer->status > 299)
        return std::unexpected(refusal(*answer));
    auto record = read(answer->body);
    if (!record)
        return std::unexpected(KavelError { Refused { 0, unreadable_message(record.error().text()) } });
    return std::move(*record);
}

// "/api/activate" with `code`, `machine` and `providers` ["frp"].
RelayResult<Activated> activate_server_code(
    std::string_view base, std::string_view code, std::string_view machine, const RelayOptions& options = {});
// "/api/remote/activate" with `bindPort`, `code` and `machine`.
RelayResult<Redeemed> redeem_client_code(std::string_view base, std::string_view code, std::string_view machine,
    uint16_t port, const RelayOptions& options = {});
// "/api/link/config" with `secret`, `sync` false and `user`.
RelayResult<LinkConfig> fetch_link_config(
    std::string_view base, std::string_view user, std::string_view secret, const RelayOptions& options = {});

} // namespace kavel
