#pragma once
// The result of probing a local API or service, and how the raw HTTP probe judges the first bytes
// that a port sends back.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavel {

struct ApiCheck {
    bool ok = false;
    // Present exactly when ok: any status counts, a 404 or 500 shows that an HTTP server listens.
    std::optional<uint16_t> status;
    // The advice for the user; present when not ok (except after a probe that ended abnormally).
    std::optional<std::string> problem;
    friend bool operator==(const ApiCheck&, const ApiCheck&) = default;
};

inline constexpr std::string_view kHttpsHint
    = "In Tovrin Kavel, tick \"The program uses HTTPS\" for the room API (the room \u2192 Apps & APIs \u2192 API).";

// The texts of the HTTP and HTTPS probes ({0} is always the port).
std::string nothing_answers_api(uint16_t port);
std::string not_http(uint16_t port);
std::string no_http_answer_in_time(uint16_t port);

// Judges what one read of at most 1024 bytes gave: a TLS record, an HTTP page saying that plain
// HTTP reached an HTTPS port, a status line, or something else.
ApiCheck judge_http_answer(uint16_t port, std::string_view bytes);

} // namespace kavel
