#include "checks/api_check.hpp"

#include <fmt/format.h>

#include "support/utf8.hpp"

namespace kavel {

namespace {

ApiCheck problem(std::string text) { return ApiCheck { .problem = std::move(text) }; }

// The three characters must be three decimal digits, or "+" and two digits.
std::optional<uint16_t> three_digit_status(std::string_view piece)
{
    // The first three characters: stop early at a non-ASCII byte, which is no digit anyway.
    if (piece.size() < 3)
        return std::nullopt;
    const std::string_view head = piece.substr(0, 3);
    size_t i = head[0] == '+' ? 1 : 0;
    uint16_t value = 0;
    for (; i < 3; ++i) {
        if (head[i] < '0' || head[i] > '9')
            return std::nullopt;
        value = static_cast<uint16_t>(value * 10 + (head[i] - '0'));
    }
    return value;
}

size_t char_count(std::string_view utf8)
{
    size_t n = 0;
    for (char c : utf8)
        if ((static_cast<uint8_t>(c) & 0xC0) != 0x80)
            ++n;
    return n;
}

} // namespace

std::string nothing_answers_api(uint16_t port)
{
    return fmt::format(
        "Nothing answers on port {} on this PC. Start the API, or check its port in Tovrin Kavel.", port);
}

std::string not_http(uint16_t port)
{
    return fmt::format("Something answers on port {}, but not with HTTP. If the API uses HTTPS: {}", port, kHttpsHint);
}

std::string no_http_answer_in_time(uint16_t port)
{
    return fmt::format("Something answers on port {}, but gave no HTTP answer within 5 seconds.", port);
}

ApiCheck judge_http_answer(uint16_t port, std::string_view bytes)
{
    if (!bytes.empty() && (bytes[0] == '\x15' || bytes[0] == '\x16'))
        return problem(fmt::format("Port {} speaks HTTPS. {}", port, kHttpsHint));

    const std::string lowered = ascii_lower(lossy_utf8(bytes));
    if (lowered.find("http request was sent to https port") != std::string::npos
        || lowered.find("client sent an http request to an https server") != std::string::npos)
        return problem(fmt::format("Port {} is an HTTPS port. {}", port, kHttpsHint));

    // The status line: the whole answer when it is valid UTF-8, else its first 12 bytes when
    // those are (a status line followed by a binary body still counts).
    std::string_view line;
    if (is_valid_utf8(bytes))
        line = bytes;
    else if (is_valid_utf8(bytes.substr(0, 12)))
        line = bytes.substr(0, 12);
    const auto pieces = split_whitespace(line);
    if (pieces.size() >= 2 && pieces[0].size() >= 5 && pieces[0].starts_with("HTTP/") && char_count(pieces[1]) >= 3) {
        if (auto status = three_digit_status(pieces[1]))
            return ApiCheck { .ok = true, .status = status };
    }
    return problem(not_http(port));
}

} // namespace kavel
