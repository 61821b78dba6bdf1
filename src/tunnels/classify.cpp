#include "tunnels/classify.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "support/utf8.hpp"

namespace kavel {

std::string port_in_use_message(uint16_t port)
{
    return fmt::format("Port {} is in use by another program on this PC. This connects by itself once that "
                       "program lets the port go. To use another port instead, remove this connection and add "
                       "it again with a new client code from the server's owner.",
        port);
}

namespace {

constexpr bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// A to Z lower-cased in eight bytes at once; every other byte, ASCII or not, kept.
constexpr uint64_t lower_ascii_letters(uint64_t word)
{
    constexpr uint64_t high = 0x8080'8080'8080'8080ull;
    const uint64_t low7 = word & ~high;
    const uint64_t above_z = low7 + 0x2525'2525'2525'2525ull; // high bit set where the byte is above 'Z'
    const uint64_t from_a = low7 + 0x3F3F'3F3F'3F3F'3F3Full;  // high bit set where it is 'A' or above
    const uint64_t upper = (from_a ^ above_z) & ~word & high;
    return word | upper >> 2;
}

// The line lower-cased for matching against the tables. Only the mapping of ASCII letters can make or
// break a match with the tables' ASCII texts, and besides A to Z just two characters lower-case to
// ASCII: KELVIN SIGN to "k" and LATIN CAPITAL LETTER I WITH DOT ABOVE to "i" and a combining dot. Every
// other character keeps its bytes, which is the same for matching as its full lower-case form.
std::string lower_for_matching(std::string_view line)
{
    // Nearly every line is ASCII: then the copy keeps its length and is lower-cased eight bytes at a
    // time. A line with any other byte is copied again below, character by character.
    std::string out(line);
    uint64_t seen = 0;
    size_t i = 0;
    for (; i + 8 <= out.size(); i += 8) {
        uint64_t word;
        std::memcpy(&word, out.data() + i, 8);
        seen |= word;
        word = lower_ascii_letters(word);
        std::memcpy(out.data() + i, &word, 8);
    }
    for (; i < out.size(); ++i) {
        seen |= static_cast<uint8_t>(out[i]);
        out[i] = ascii_lower(out[i]);
    }
    if ((seen & 0x8080'8080'8080'8080ull) == 0)
        return out;

    out.clear();
    out.reserve(line.size() + 1);
    for (i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c >= 'A' && c <= 'Z') {
            out.push_back(ascii_lower(c));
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

enum class Outcome : uint8_t { Connected, NoVerdict, CutOff, Error, PortInUse, TunnelRefused };

// A row matches when the line contains one of its texts (unused slots are empty).
struct Row {
    std::array<std::string_view, 4> texts;
    Outcome outcome;
    std::string_view message;
};

constexpr std::array<std::string_view, 4> unreachable_texts = {
    "connect to server error", "login to the server failed", "i/o timeout", "no such host"
};

// A refused login also says "login to the server failed", so its row comes before the unreachable one.
constexpr std::string_view token_refused_text = "token in login doesn't match";

constexpr std::array<Row, 8> client_rows = { {
    { { "start visitor success" }, Outcome::Connected, {} },
    { { "login to server success" }, Outcome::NoVerdict, {} },
    { { "remote database access for this pc is off", "this tovrin link is disabled" }, Outcome::CutOff, cut_off_message },
    { { "unknown client" }, Outcome::CutOff, unknown_client_message },
    { { "address already in use", "only one usage of each socket address" }, Outcome::PortInUse, {} },
    { { token_refused_text }, Outcome::Error, client_login_refused_message },
    { unreachable_texts, Outcome::Error, relay_unreachable_message },
    // The relay's answer to a connection through the port when the sharing side has no such share.
    { { "custom listener for" }, Outcome::TunnelRefused, server_gone_message },
} };

constexpr std::array<Row, 7> share_rows = { {
    { { "login to server success", "start proxy success" }, Outcome::Connected, {} },
    { { "this tovrin link is disabled" }, Outcome::CutOff, link_disabled_message },
    { { "unknown client" }, Outcome::CutOff, not_the_server_message },
    { { "already exists" }, Outcome::Error, shared_elsewhere_message },
    { { "start error" }, Outcome::Error, share_refused_message },
    { { token_refused_text }, Outcome::Error, share_login_refused_message },
    { unreachable_texts, Outcome::Error, relay_unreachable_message },
} };

// A table's texts found in one pass over the line, skipping ahead as Wu and Manber do: with m the
// length of the shortest text, the pair of bytes ending at the window's last place says how far the
// window can move before any text could end inside it. Only where it cannot move are the texts with
// that pair at that place compared. Pairs are hashed into 4,096 slots so the tables stay small.
template <size_t N>
struct Table {
    static constexpr size_t slots = 4096;
    std::array<Row, N> rows;
    struct Text {
        std::string_view text;
        uint8_t row;
    };
    std::array<Text, 16> texts {};
    size_t text_count = 0;
    size_t m = SIZE_MAX;
    std::array<uint8_t, slots> shift {};
    std::array<uint16_t, slots> candidates {}; // the texts (as bits) whose pair at m-2 hashes here

    static constexpr size_t slot(char a, char b)
    {
        return (static_cast<uint8_t>(a) * 67u ^ static_cast<uint8_t>(b)) % slots;
    }

    constexpr explicit Table(const std::array<Row, N>& table)
        : rows(table)
    {
        for (size_t r = 0; r < N; ++r)
            for (std::string_view text : rows[r].texts)
                if (!text.empty()) {
                    texts[text_count++] = { text, static_cast<uint8_t>(r) };
                    m = std::min(m, text.size());
                }
        shift.fill(static_cast<uint8_t>(m - 1));
        for (size_t t = 0; t < text_count; ++t) {
            const std::string_view text = texts[t].text;
            for (size_t end = 1; end < m; ++end) {
                const size_t at = slot(text[end - 1], text[end]);
                shift[at] = std::min<uint8_t>(shift[at], static_cast<uint8_t>(m - 1 - end));
            }
            candidates[slot(text[m - 2], text[m - 1])] |= static_cast<uint16_t>(1u << t);
        }
    }

    // The first row, in table order, with a text anywhere in the line.
    const Row* first_match(std::string_view lowered) const
    {
        size_t best = N;
        for (size_t end = m - 1; end < lowered.size() && best > 0;) {
            const size_t at = slot(lowered[end - 1], lowered[end]);
            if (const uint8_t skip = shift[at]) {
                end += skip;
                continue;
            }
            const size_t start = end + 1 - m;
            for (uint16_t bits = candidates[at]; bits; bits &= static_cast<uint16_t>(bits - 1)) {
                const Text& t = texts[static_cast<size_t>(std::countr_zero(bits))];
                if (t.row < best && lowered.compare(start, t.text.size(), t.text) == 0)
                    best = t.row;
            }
            ++end;
        }
        return best < N ? &rows[best] : nullptr;
    }
};

constexpr Table client_table(client_rows);
constexpr Table share_table(share_rows);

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
    const Row* row = client ? client_table.first_match(lowered) : share_table.first_match(lowered);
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
    case Outcome::TunnelRefused:
        return Verdict { ConnectionState::Error, std::string(row->message), true };
    }
    return std::nullopt;
}

} // namespace kavel
