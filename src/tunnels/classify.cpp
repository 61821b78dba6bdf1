#include "tunnels/classify.hpp"

#include <array>
#include <cstring>

#include <fmt/format.h>

namespace kavel {

std::string port_in_use_message(uint16_t port)
{
    return fmt::format("Port {} is in use by another program on this PC. Remove this connection and add it "
                       "again on another port.",
        port);
}

namespace {

constexpr bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The line lower-cased for matching against the tables. Only the mapping of ASCII letters can make or
// break a match with the tables' ASCII texts, and besides A to Z just two characters lower-case to
// ASCII: KELVIN SIGN to "k" and LATIN CAPITAL LETTER I WITH DOT ABOVE to "i" and a combining dot. Every
// other character keeps its bytes, which is the same for matching as its full lower-case form.
std::string lower_for_matching(std::string_view line)
{
    std::string out;
    out.reserve(line.size() + 1);
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c >= 'A' && c <= 'Z') {
            out.push_back(static_cast<char>(c + ('a' - 'A')));
        } else if (c == '\xE2' && line.substr(i, 3) == "\xE2\x84\xAA") {
            out.push_back('k');
            i += 2;
        } else if (c == '\xC4' && line.substr(i, 2) == "\xC4\xB0") {
            out.append("i\xCC\x87");
            i += 1;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

enum class Outcome : uint8_t { Connected, NoVerdict, CutOff, Error, PortInUse };

// A row matches when the line contains one of its texts (unused slots are empty).
struct Row {
    std::array<std::string_view, 4> texts;
    Outcome outcome;
    std::string_view message;
};

constexpr std::array<std::string_view, 4> unreachable_texts = {
    "connect to server error", "login to the server failed", "i/o timeout", "no such host"
};

constexpr std::array<Row, 6> client_rows = { {
    { { "start visitor success" }, Outcome::Connected, {} },
    { { "login to server success" }, Outcome::NoVerdict, {} },
    { { "remote database access for this pc is off", "this tovrin link is disabled" }, Outcome::CutOff, cut_off_message },
    { { "unknown client" }, Outcome::CutOff, unknown_client_message },
    { { "address already in use", "only one usage of each socket address" }, Outcome::PortInUse, {} },
    { unreachable_texts, Outcome::Error, relay_unreachable_message },
} };

constexpr std::array<Row, 4> share_rows = { {
    { { "login to server success" }, Outcome::Connected, {} },
    { { "this tovrin link is disabled" }, Outcome::CutOff, link_disabled_message },
    { { "unknown client" }, Outcome::CutOff, not_the_server_message },
    { unreachable_texts, Outcome::Error, relay_unreachable_message },
} };

template <size_t N>
const Row* first_match(const std::array<Row, N>& rows, std::string_view lowered)
{
    for (const Row& row : rows)
        for (std::string_view text : row.texts)
            if (!text.empty() && lowered.find(text) != std::string_view::npos)
                return &row;
    return nullptr;
}

} // namespace

std::string strip_ansi(std::string_view line)
{
    std::string out;
    out.reserve(line.size());
    size_t i = 0;
    while (i < line.size()) {
        const void* esc = std::memchr(line.data() + i, '\x1b', line.size() - i);
        const size_t at = esc ? static_cast<size_t>(static_cast<const char*>(esc) - line.data()) : line.size();
        out.append(line.substr(i, at - i));
        if (at == line.size())
            break;
        if (at + 1 < line.size() && line[at + 1] == '[') {
            size_t end = at + 2;
            while (end < line.size() && !is_ascii_letter(line[end]))
                ++end;
            i = end < line.size() ? end + 1 : line.size();
        } else {
            // A lone ESC stays; the character after it is looked at afresh.
            out.push_back('\x1b');
            i = at + 1;
        }
    }
    return out;
}

std::optional<Verdict> classify_line(const Kind& kind, std::string_view line)
{
    const std::string lowered = lower_for_matching(line);
    const auto* client = std::get_if<DatabaseKind>(&kind);
    const Row* row = client ? first_match(client_rows, lowered) : first_match(share_rows, lowered);
    if (!row)
        return std::nullopt;
    switch (row->outcome) {
    case Outcome::Connected:
        return Verdict { ConnectionState::Connected, std::nullopt };
    case Outcome::NoVerdict:
        return std::nullopt;
    case Outcome::CutOff:
        return Verdict { ConnectionState::CutOff, std::string(row->message) };
    case Outcome::Error:
        return Verdict { ConnectionState::Error, std::string(row->message) };
    case Outcome::PortInUse:
        return Verdict { ConnectionState::Error, port_in_use_message(client->port) };
    }
    return std::nullopt;
}

} // namespace kavel
