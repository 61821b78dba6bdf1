#include "tunnels/classify.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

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

constexpr std::string_view kelvin_sign = "\xE2\x84\xAA";
constexpr std::string_view capital_i_with_dot = "\xC4\xB0";

// Only the mapping of ASCII letters can make or break a match with the tables' ASCII texts, and
// besides A to Z just two characters lower-case to ASCII: KELVIN SIGN to "k" and LATIN CAPITAL LETTER
// I WITH DOT ABOVE to "i" and a combining dot. Every other character keeps its bytes, which is the
// same for matching as its full lower-case form. The table scan folds A to Z itself, so a line needs
// a lower-cased copy only when it holds one of the two.
bool needs_lowered_copy(std::string_view line)
{
    return !is_ascii(line)
        && (line.find(kelvin_sign) != std::string_view::npos
            || line.find(capital_i_with_dot) != std::string_view::npos);
}

// The line with the two characters above lower-cased; A to Z are left to the scan.
std::string lower_for_matching(std::string_view line)
{
    std::string out;
    out.reserve(line.size() + 8);
    for (size_t i = 0; i < line.size(); ++i) {
        if (line.substr(i, kelvin_sign.size()) == kelvin_sign) {
            out.push_back('k');
            i += kelvin_sign.size() - 1;
        } else if (line.substr(i, capital_i_with_dot.size()) == capital_i_with_dot) {
            out.append("i\xCC\x87");
            i += capital_i_with_dot.size() - 1;
        } else {
            out.push_back(line[i]);
        }
    }
    return out;
}

enum class Outcome : uint8_t { Connected, NoVerdict, CutOff, Error, PortInUse, TunnelRefused };

// A text of a row found at `start`.
struct Match {
    size_t start;
    uint8_t row;
};

// A row matches when the line contains one of its texts (unused slots are empty).
struct Row {
    std::array<std::string_view, 4> texts;
    Outcome outcome;
    std::string_view message;
};

constexpr std::array<std::string_view, 4> unreachable_texts
    = { "connect to server error", "login to the server failed", "i/o timeout", "no such host" };

// A refused login also says "login to the server failed", so its row comes before the unreachable one.
constexpr std::string_view token_refused_text = "token in login doesn't match";

constexpr std::array<Row, 8> client_rows = { {
    { { "start visitor success" }, Outcome::Connected, {} },
    { { "login to server success" }, Outcome::NoVerdict, {} },
    { { "remote database access for this pc is off", "this tovrin link is disabled" }, Outcome::CutOff,
        cut_off_message },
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

// A table's texts found on the line as it stands, skipping ahead as Wu and Manber do: with m the
// length of the shortest text, the four bytes ending at the window's last place say how far the
// window can move before any text could end inside it. Nearly every window of an ordinary line moves
// most of the way, so a line that matches nothing is passed over in a few steps and never copied;
// only where the window cannot move are the texts with those bytes at that place compared. The four
// bytes are hashed with bit 0x20 set, which is the same for a capital letter and its small one, into
// 4,096 slots, so the tables stay small and the scan needs no lower-cased copy. Since each step waits
// on the one before it, several windows move at once, each over its own part of the text: two over
// the halves of one line, eight over a block of many lines.
//
// Every text is lower-case ASCII: folding A to Z is then all a match needs, save for the two
// characters beyond ASCII that lower-case to ASCII letters (see classify_line). A table that breaks
// this does not compile.
template <size_t N>
struct Table {
    static constexpr size_t slots = 4096;
    static constexpr size_t gram = 4;
    std::array<Row, N> rows;
    struct Text {
        std::string_view text;
        uint8_t row;
    };
    std::array<Text, 16> texts {};
    size_t text_count = 0;
    size_t m = SIZE_MAX;
    std::array<uint8_t, slots> shift {};
    std::array<uint16_t, slots> candidates {}; // the texts (as bits) whose bytes m-4 to m-1 hash here

    // The slot of the four bytes that end at `end`.
    static constexpr size_t slot_of(uint32_t four) { return ((four | 0x2020'2020u) * 2654435761u) >> 20; }
    static constexpr size_t slot_at(const char* s, size_t end)
    {
        const auto at = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(s[i])); };
        return slot_of(at(end - 3) | at(end - 2) << 8 | at(end - 1) << 16 | at(end) << 24);
    }
    static size_t slot_loaded(const char* s, size_t end)
    {
        uint32_t four;
        std::memcpy(&four, s + end - 3, 4);
        if constexpr (std::endian::native == std::endian::big)
            four = std::byteswap(four);
        return slot_of(four);
    }

    constexpr explicit Table(const std::array<Row, N>& table)
        : rows(table)
    {
        for (size_t r = 0; r < N; ++r)
            for (std::string_view text : rows[r].texts)
                if (!text.empty()) {
                    for (char c : text)
                        if (static_cast<uint8_t>(c) >= 0x80 || ascii_lower(c) != c)
                            throw "a table text is not lower-case ASCII";
                    if (text.size() < gram || text_count == texts.size())
                        throw "a table text is shorter than four bytes, or there are too many";
                    texts[text_count++] = { text, static_cast<uint8_t>(r) };
                    m = std::min(m, text.size());
                }
        shift.fill(static_cast<uint8_t>(m - gram + 1));
        for (size_t t = 0; t < text_count; ++t) {
            const std::string_view text = texts[t].text;
            for (size_t end = gram - 1; end < m; ++end) {
                const size_t at = slot_at(text.data(), end);
                shift[at] = std::min<uint8_t>(shift[at], static_cast<uint8_t>(m - 1 - end));
            }
            candidates[slot_at(text.data(), m - 1)] |= static_cast<uint16_t>(1u << t);
        }
    }

    // Eight bytes with A to Z lower-cased and every other byte as it is.
    static uint64_t lower_eight(uint64_t bytes)
    {
        constexpr uint64_t ones = 0x0101'0101'0101'0101u, high = ones * 0x80;
        const uint64_t low = bytes & ~high;
        const uint64_t capital = (low + ones * (0x80 - 'A')) & ~(low + ones * (0x80 - 'Z' - 1)) & ~bytes & high;
        return bytes | capital >> 2;
    }

    static bool folded_equal(std::string_view line, size_t start, std::string_view text)
    {
        if (line.size() - start < text.size())
            return false;
        const char* at = line.data() + start;
        size_t i = 0;
        for (; i + 8 <= text.size(); i += 8) {
            uint64_t got, want;
            std::memcpy(&got, at + i, 8);
            std::memcpy(&want, text.data() + i, 8);
            if (lower_eight(got) != want)
                return false;
        }
        for (; i < text.size(); ++i)
            if (ascii_lower(at[i]) != text[i])
                return false;
        return true;
    }

    // Calls found(start, row) for each text that starts at `end + 1 - m`, of the rows before `below`.
    template <class Found>
    void texts_at(std::string_view line, size_t end, size_t below, Found&& found) const
    {
        const size_t start = end + 1 - m;
        for (uint16_t bits = candidates[slot_loaded(line.data(), end)]; bits; bits &= static_cast<uint16_t>(bits - 1)) {
            const Text& t = texts[static_cast<size_t>(std::countr_zero(bits))];
            if (t.row < below && folded_equal(line, start, t.text))
                found(start, t.row);
        }
    }

    // One window's step over a line: moves `end` on, and past a place it had to look at; `best` is
    // the earliest row found so far.
    void step(std::string_view line, size_t& end, size_t& best) const
    {
        if (const uint8_t skip = shift[slot_loaded(line.data(), end)]) {
            end += skip;
            return;
        }
        texts_at(line, end, best, [&](size_t, uint8_t row) { best = std::min<size_t>(best, row); });
        ++end;
    }

    // The first row, in table order, with a text anywhere in the line, A to Z taken as a to z.
    const Row* first_match(std::string_view line) const
    {
        size_t best = N;
        // Every place a text can end at lies in one of the two halves.
        const size_t half = m - 1 + (line.size() - std::min(line.size(), m - 1)) / 2;
        size_t first = m - 1, second = half;
        while (first < half && second < line.size() && best > 0) {
            step(line, first, best);
            step(line, second, best);
        }
        while (first < half && best > 0)
            step(line, first, best);
        while (second < line.size() && best > 0)
            step(line, second, best);
        return best < N ? &rows[best] : nullptr;
    }

    // Every text found in `text`, as its start and its row, in the order of their starts. The text
    // goes by in pieces of eight parts, with a window moving over each part in turn; the places where
    // a window could not move are noted, and the texts compared there once the piece is passed.
    void all_matches(std::string_view text, std::vector<Match>& out) const
    {
        constexpr size_t part = 4096;
        std::array<std::array<uint16_t, part>, 8> noted; // places, from the piece's start
        for (size_t base = m - 1; base < text.size(); base += noted.size() * part) {
            const size_t piece_end = std::min(text.size(), base + noted.size() * part);
            const auto step = [&](size_t& end, size_t& count, std::array<uint16_t, part>& places) {
                if (const uint8_t skip = shift[slot_loaded(text.data(), end)]) [[likely]] {
                    end += skip;
                } else {
                    places[count++] = static_cast<uint16_t>(end - base);
                    ++end;
                }
            };
            std::array<size_t, 8> end, stop, count {};
            for (size_t w = 0; w < end.size(); ++w) {
                end[w] = std::min(piece_end, base + w * part);
                stop[w] = std::min(piece_end, base + (w + 1) * part);
            }
            // Each window by name, so that all eight stay in registers.
            auto [e0, e1, e2, e3, e4, e5, e6, e7] = end;
            const auto [s0, s1, s2, s3, s4, s5, s6, s7] = stop;
            auto [c0, c1, c2, c3, c4, c5, c6, c7] = count;
            while (e0 < s0 && e1 < s1 && e2 < s2 && e3 < s3 && e4 < s4 && e5 < s5 && e6 < s6 && e7 < s7) {
                step(e0, c0, noted[0]);
                step(e1, c1, noted[1]);
                step(e2, c2, noted[2]);
                step(e3, c3, noted[3]);
                step(e4, c4, noted[4]);
                step(e5, c5, noted[5]);
                step(e6, c6, noted[6]);
                step(e7, c7, noted[7]);
            }
            end = { e0, e1, e2, e3, e4, e5, e6, e7 };
            count = { c0, c1, c2, c3, c4, c5, c6, c7 };
            for (size_t w = 0; w < end.size(); ++w) {
                while (end[w] < stop[w])
                    step(end[w], count[w], noted[w]);
                for (size_t i = 0; i < count[w]; ++i)
                    texts_at(text, base + noted[w][i], N, [&](size_t start, uint8_t row) {
                        out.push_back({ start, row });
                    });
            }
        }
    }
};

constexpr Table client_table(client_rows);
constexpr Table share_table(share_rows);

} // namespace

std::string strip_ansi(std::string_view line)
{
    std::string out;
    out.reserve(line.size());
    append_without_ansi(out, line);
    return out;
}

namespace {

std::optional<Verdict> verdict_of(const Row& row, const Kind& kind)
{
    switch (row.outcome) {
    case Outcome::Connected:
        return Verdict { ConnectionState::Connected, std::nullopt };
    case Outcome::NoVerdict:
        return std::nullopt;
    case Outcome::CutOff:
        return Verdict { ConnectionState::CutOff, std::string(row.message) };
    case Outcome::Error:
        return Verdict { ConnectionState::Error, std::string(row.message) };
    case Outcome::PortInUse:
        return Verdict { ConnectionState::Error, port_in_use_message(std::get<DatabaseKind>(kind).port) };
    case Outcome::TunnelRefused:
        return Verdict { ConnectionState::Error, std::string(row.message), true };
    }
    return std::nullopt;
}

template <size_t N>
void verdicts_of_lines(const Table<N>& table, const Kind& kind, std::string_view lines, std::vector<Verdict>& out)
{
    std::vector<Match> matches;
    table.all_matches(lines, matches);
    // The matches of one line stand together: the line's first row in table order decides.
    size_t i = 0;
    while (i < matches.size()) {
        const void* feed = std::memchr(lines.data() + matches[i].start, '\n', lines.size() - matches[i].start);
        const size_t line_end
            = feed ? static_cast<size_t>(static_cast<const char*>(feed) - lines.data()) : lines.size();
        size_t best = matches[i].row;
        for (++i; i < matches.size() && matches[i].start < line_end; ++i)
            best = std::min<size_t>(best, matches[i].row);
        if (auto verdict = verdict_of(table.rows[best], kind))
            out.push_back(std::move(*verdict));
    }
}

} // namespace

void append_without_ansi(std::string& out, std::string_view lines)
{
    size_t i = 0;
    while (i < lines.size()) {
        const void* esc = std::memchr(lines.data() + i, '\x1b', lines.size() - i);
        const size_t at = esc ? static_cast<size_t>(static_cast<const char*>(esc) - lines.data()) : lines.size();
        out.append(lines.substr(i, at - i));
        if (at == lines.size())
            break;
        if (at + 1 < lines.size() && lines[at + 1] == '[') {
            // The sequence ends at its letter, or else with its line.
            size_t end = at + 2;
            while (end < lines.size() && !is_ascii_letter(lines[end]) && lines[end] != '\n')
                ++end;
            i = end < lines.size() && lines[end] != '\n' ? end + 1 : end;
        } else {
            // A lone ESC stays; the character after it is looked at afresh.
            out.push_back('\x1b');
            i = at + 1;
        }
    }
}

std::optional<Verdict> classify_line(const Kind& kind, std::string_view line)
{
    std::string lowered;
    if (needs_lowered_copy(line)) {
        lowered = lower_for_matching(line);
        line = lowered;
    }
    const Row* row
        = std::holds_alternative<DatabaseKind>(kind) ? client_table.first_match(line) : share_table.first_match(line);
    if (!row)
        return std::nullopt;
    return verdict_of(*row, kind);
}

void classify_lines(const Kind& kind, std::string_view lines, std::vector<Verdict>& out)
{
    if (std::holds_alternative<DatabaseKind>(kind))
        verdicts_of_lines(client_table, kind, lines, out);
    else
        verdicts_of_lines(share_table, kind, lines, out);
}

} // namespace kavel
