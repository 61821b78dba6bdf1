#include <gtest/gtest.h>

#include "support/utf8.hpp"
#include "tunnels/classify.hpp"
#include "tunnels/status.hpp"
#include "tunnels/tunnel.hpp"

using namespace kavel;
using namespace std::chrono_literals;

namespace {

const Kind client = DatabaseKind { 14333, DbKind::SqlServer };
const Kind share = ShareKind { "link-user" };

std::optional<Verdict> verdict(ConnectionState state, std::optional<std::string_view> message = std::nullopt)
{
    return Verdict { state, message ? std::optional<std::string>(std::string(*message)) : std::nullopt };
}

} // namespace

TEST(StripAnsi, DropsEscapeSequencesOnly)
{
    struct Case {
        std::string_view line, expected;
    };
    const Case cases[] = {
        { "", "" },
        { "plain text", "plain text" },
        { "\x1b[1;34m2025/01/01 [I]\x1b[0m [service.go:301] start visitor success",
            "2025/01/01 [I] [service.go:301] start visitor success" },
        { "\x1b[31mred\x1b[0m and \x1b[32mgreen\x1b[0m", "red and green" },
        { "a lone escape at the end\x1b", "a lone escape at the end\x1b" },
        { "rest dropped \x1b[12;34", "rest dropped " },
        { "\x1b[", "" },
        { "two escapes \x1b\x1b[0mthen text",
            "two escapes \x1b"
            "then text" },
        { "escape then other \x1bX stays", "escape then other \x1bX stays" },
        { "letter ends it \x1b[?25hvisible", "letter ends it visible" },
        { "unicode \xC3\xA9\x1b[0m kept", "unicode \xC3\xA9 kept" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(strip_ansi(c.line), c.expected) << c.line;
}

TEST(ClassifyLine, ClientTableInRowOrder)
{
    struct Case {
        std::string_view line;
        std::optional<Verdict> expected;
    };
    const Case cases[] = {
        { "2025/01/01 [I] [proxy_manager.go:144] [x] start visitor success", verdict(ConnectionState::Connected) },
        { "START VISITOR SUCCESS", verdict(ConnectionState::Connected) },
        { "[I] login to server success, get run id [abc]", std::nullopt },
        // Row 2 ends the tests: the later rows are not looked at.
        { "login to server success; unknown client", std::nullopt },
        { "remote database access for this PC is off", verdict(ConnectionState::CutOff, cut_off_message) },
        { "This Tovrin link is disabled", verdict(ConnectionState::CutOff, cut_off_message) },
        { "[W] unknown client", verdict(ConnectionState::CutOff, unknown_client_message) },
        { "[W] [visitor_manager.go:126] [r] start error: listen tcp 127.0.0.1:14333: bind: address already in use",
            verdict(ConnectionState::Error,
                "Port 14333 is in use by another program on this PC. This connects by itself "
                "once that program lets the port go. To use another port instead, remove "
                "this connection and add it again with a new client code from the server's "
                "owner.") },
        { "Only one usage of each socket address (protocol/network address/port) is normally permitted",
            verdict(ConnectionState::Error, port_in_use_message(14333)) },
        { "connect to server error: dial tcp", verdict(ConnectionState::Error, relay_unreachable_message) },
        { "login to the server failed: EOF", verdict(ConnectionState::Error, relay_unreachable_message) },
        { "dial tcp: i/o timeout", verdict(ConnectionState::Error, relay_unreachable_message) },
        { "lookup relay: no such host", verdict(ConnectionState::Error, relay_unreachable_message) },
        // The relay was reached and turned the login down: both of frpc's lines say so, although the
        // second also holds the unreachable row's text.
        { "[W] [service.go:319] connect to server error: token in login doesn't match token from configuration",
            verdict(ConnectionState::Error, client_login_refused_message) },
        { "login to the server failed: token in login doesn't match token from configuration. With loginFailExit "
          "enabled, no additional retries will be attempted",
            verdict(ConnectionState::Error, client_login_refused_message) },
        // A connection through the port refused at the far side: the server is not sharing.
        { "[W] [stcp.go:70] [r] [db-visitor] dialRawVisitorConn error: start new visitor connection error: custom "
          "listener for [db] doesn't exist",
            Verdict { ConnectionState::Error, std::string(server_gone_message), true } },
        { "[W] [visitor.go:135] [r] [db-visitor] stcp local listener closed", std::nullopt },
        // An earlier row wins over a later one on the same line.
        { "unknown client, address already in use", verdict(ConnectionState::CutOff, unknown_client_message) },
        { "start visitor success after i/o timeout", verdict(ConnectionState::Connected) },
        { "", std::nullopt },
        { "[I] something else entirely", std::nullopt },
        // Full lower-case mapping: KELVIN SIGN is a "k"; a dotted capital I is not a plain "i".
        { "un\xE2\x84\xAAnown client", verdict(ConnectionState::CutOff, unknown_client_message) },
        { "start vis\xC4\xB0tor success", std::nullopt },
    };
    for (const Case& c : cases)
        EXPECT_EQ(classify_line(client, c.line), c.expected) << c.line;
}

TEST(ClassifyLine, ShareTableInRowOrder)
{
    struct Case {
        std::string_view line;
        std::optional<Verdict> expected;
    };
    const Case cases[] = {
        { "[I] Login To Server Success, get run id", verdict(ConnectionState::Connected) },
        { "this tovrin link is disabled", verdict(ConnectionState::CutOff, link_disabled_message) },
        { "unknown client", verdict(ConnectionState::CutOff, not_the_server_message) },
        { "connect to server error", verdict(ConnectionState::Error, relay_unreachable_message) },
        { "i/o timeout", verdict(ConnectionState::Error, relay_unreachable_message) },
        { "login to server success but unknown client", verdict(ConnectionState::Connected) },
        // Logged in, but the proxy itself refused: not sharing until frpc's next offer goes through.
        { "[W] [control.go:163] [r] [db] start error: proxy [db] already exists",
            verdict(ConnectionState::Error, shared_elsewhere_message) },
        { "[W] [control.go:163] [r] [db] start error: port not allowed",
            verdict(ConnectionState::Error, share_refused_message) },
        { "[I] [control.go:165] [r] [db] start proxy success", verdict(ConnectionState::Connected) },
        { "connect to server error: token in login doesn't match token from configuration",
            verdict(ConnectionState::Error, share_login_refused_message) },
        { "login to the server failed: token in login doesn't match",
            verdict(ConnectionState::Error, share_login_refused_message) },
        // The client-only rows mean nothing for a share.
        { "start visitor success", std::nullopt },
        { "bind: address already in use", std::nullopt },
        { "remote database access for this pc is off", std::nullopt },
        { "dialRawVisitorConn error: custom listener for [db] doesn't exist", std::nullopt },
        { "", std::nullopt },
    };
    for (const Case& c : cases)
        EXPECT_EQ(classify_line(share, c.line), c.expected) << c.line;
}

TEST(ClassifyLine, PortMessageNamesTheConnectionsPort)
{
    const Kind other = DatabaseKind { 1025, DbKind::Postgres };
    EXPECT_EQ(
        classify_line(other, "x address already in use"), verdict(ConnectionState::Error, port_in_use_message(1025)));
    EXPECT_EQ(port_in_use_message(1025),
        "Port 1025 is in use by another program on this PC. This connects by itself once that program lets the port "
        "go. To use another port instead, remove this connection and add it again with a new client code from the "
        "server's owner.");
}

TEST(ClassifyLine, OnlyCapitalsAToZAreFoldedWhateverTheirPlace)
{
    // Every byte value in place of the space of "start visitor success", at each place in the line
    // (the scan hashes bytes with bit 0x20 set, so that "@" and "`" or a control byte and a space
    // look alike to it): only the space itself matches; A to Z in place of a letter of the text
    // match as that letter.
    for (size_t lead = 0; lead < 17; ++lead) {
        const std::string before(lead, '.');
        for (int b = 0; b < 256; ++b) {
            const char c = static_cast<char>(b);
            const std::string in_space = before + "start" + c + "visitor success";
            EXPECT_EQ(classify_line(client, in_space).has_value(), c == ' ') << lead << " " << b;
            const std::string in_letter = before + std::string(1, c) + "tart visitor success";
            EXPECT_EQ(classify_line(client, in_letter).has_value(), c == 's' || c == 'S') << lead << " " << b;
        }
    }
}

TEST(ClassifyLine, ATextIsFoundWhereverItStandsAndInEitherCase)
{
    // The scan skips ahead over the line in two halves at once: each text, in mixed case, at every
    // place of a longer line whose other bytes match nothing, gives its row's verdict, and one
    // byte less of it gives none.
    const std::pair<std::string_view, std::optional<Verdict>> texts[] = {
        { "start visitor success", verdict(ConnectionState::Connected) },
        { "unknown client", verdict(ConnectionState::CutOff, unknown_client_message) },
        { "i/o timeout", verdict(ConnectionState::Error, relay_unreachable_message) },
        { "only one usage of each socket address", verdict(ConnectionState::Error, port_in_use_message(14333)) },
    };
    for (const auto& [text, expected] : texts) {
        std::string mixed(text);
        for (size_t i = 0; i < mixed.size(); i += 2)
            mixed[i] = ascii_upper(mixed[i]);
        for (size_t width : { text.size(), text.size() + 7, size_t { 64 }, size_t { 200 } })
            for (size_t at = 0; at + text.size() <= width; ++at) {
                std::string line(width, '.');
                line.replace(at, text.size(), mixed);
                EXPECT_EQ(classify_line(client, line), expected) << line;
                line[at + text.size() / 2] = '.';
                EXPECT_EQ(classify_line(client, line), std::nullopt) << line;
            }
    }
}

TEST(ClassifyLine, ColouredLevelMarkBeforeRowOne)
{
    const std::string cleaned
        = strip_ansi("\x1b[1;32m2025/01/01 12:00:00 [I]\x1b[0m [visitor.go:1] [db] start visitor success");
    EXPECT_EQ(classify_line(client, cleaned), verdict(ConnectionState::Connected));
}

TEST(ConnectionStatusJson, NullOrThreeMembersInOrder)
{
    EXPECT_EQ(*json::write_compact(status_json(std::nullopt)), "null");
    const ConnectionStatus connected { ConnectionState::Connected, std::nullopt, UtcTime { 1'735'732'800, 0 } };
    EXPECT_EQ(*json::write_compact(status_json(connected)),
        R"({"state":"connected","message":null,"since":"2025-01-01T12:00:00Z"})");
    const ConnectionStatus cut { ConnectionState::CutOff, "Cut \"off\" ü", UtcTime { 1'735'732'800, 250'000'000 } };
    EXPECT_EQ(*json::write_compact(status_json(cut)),
        R"({"state":"cutOff","message":"Cut \"off\" ü","since":"2025-01-01T12:00:00.250Z"})");
    EXPECT_EQ(connection_state_text(ConnectionState::Connecting), "connecting");
    EXPECT_EQ(connection_state_text(ConnectionState::Error), "error");
}

TEST(TunnelTexts, ExitTextsAndMessages)
{
    EXPECT_EQ(exit_code_text(0), "exit code: 0");
    EXPECT_EQ(exit_code_text(1), "exit code: 1");
    EXPECT_EQ(exit_code_text(0x7fffffff), "exit code: 2147483647");
    EXPECT_EQ(exit_code_text(0xC0000005), "exit code: 0xc0000005");
    EXPECT_EQ(exit_code_text(0x80000000), "exit code: 0x80000000");
    EXPECT_EQ(exit_status_text(1 << 8), "exit code: 1");
    EXPECT_EQ(exit_status_text(0), "exit code: 0");
    EXPECT_EQ(exit_status_text(9), "killed by signal 9");
    EXPECT_EQ(tunnel_stopped_message("exit code: 1"), "The tunnel stopped (exit code: 1); restarting.");
    EXPECT_EQ(frpc_missing_message("/opt/kavel/frpc"),
        "frpc is missing from this installation (/opt/kavel/frpc). Reinstall Tovrin Kavel Connect.");
    EXPECT_EQ(frpc_start_failed_message("Permission denied (os error 13)"),
        "Could not start frpc: Permission denied (os error 13)");
}

TEST(Backoff, DoublesToTheCapAndFallsBackAfterALongRun)
{
    const Timings t; // 2 s, 60 s, 60 s
    struct Case {
        Millis current;
        std::chrono::nanoseconds run;
        Millis expected;
    };
    const Case cases[] = {
        { 2s, 0s, 4s },
        { 4s, 10s, 8s },
        { 32s, 1s, 60s },
        { 60s, 1s, 60s },
        { 8s, 60s, 16s }, // exactly 60 s is still short
        { 8s, 60s + 1ns, 2s }, // strictly more falls back
        { 60s, 61s, 2s },
        { 2s, 61s, 2s },
    };
    for (const Case& c : cases)
        EXPECT_EQ(next_backoff(c.current, c.run, t), c.expected) << c.current.count() << " " << c.run.count();
    Millis wait = t.backoff_start;
    std::vector<Millis> series;
    for (int i = 0; i < 7; ++i)
        series.push_back(wait = next_backoff(wait, 1s, t));
    EXPECT_EQ(series, (std::vector<Millis> { 4s, 8s, 16s, 32s, 60s, 60s, 60s }));
}

namespace {

std::vector<Verdict> verdicts_line_by_line(const Kind& kind, std::string_view lines)
{
    std::vector<Verdict> out;
    while (!lines.empty()) {
        const size_t end = lines.find('\n');
        if (auto verdict = classify_line(kind, lines.substr(0, end)))
            out.push_back(std::move(*verdict));
        lines.remove_prefix(end + 1);
    }
    return out;
}

std::vector<Verdict> verdicts_of_block(const Kind& kind, std::string_view lines)
{
    std::vector<Verdict> out;
    classify_lines(kind, lines, out);
    return out;
}

} // namespace

TEST(ClassifyLines, ABlockGivesTheVerdictOfEachLineInOrder)
{
    // Lines of frpc's kinds, in mixed case and among other words, in every order, many to a block:
    // the block's verdicts are those of its lines one by one, for either table.
    const std::string_view pieces[] = { "start visitor success", "login to server success", "unknown client",
        "remote database access for this pc is off", "this tovrin link is disabled", "address already in use",
        "only one usage of each socket address", "token in login doesn't match", "connect to server error",
        "login to the server failed", "i/o timeout", "no such host", "custom listener for [db] doesn't exist",
        "start proxy success", "already exists", "start error", "start visitor succes", "unknown clien",
        "heartbeat to server", "try to connect to server...", "[db-visitor] join connections", "" };
    uint32_t seed = 12345;
    const auto next = [&](uint32_t below) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % below;
    };
    std::string block;
    while (block.size() < 300'000) {
        std::string line = "2025/01/01 12:00:00 [I] [service.go:" + std::to_string(next(1000)) + "] ";
        for (uint32_t words = next(3); words > 0; --words) {
            std::string piece(pieces[next(std::size(pieces))]);
            for (char& c : piece)
                if (next(4) == 0)
                    c = ascii_upper(c);
            line.append(piece).append(next(2) ? " " : ", ");
        }
        block.append(line).push_back('\n');
    }
    for (const Kind& kind : { client, share }) {
        const auto expected = verdicts_line_by_line(kind, block);
        EXPECT_GT(expected.size(), 1000u);
        EXPECT_EQ(verdicts_of_block(kind, block), expected);
        // Blocks of every size from a line's start, as reads hand them over.
        for (size_t size : { size_t { 0 }, size_t { 1 }, size_t { 12 }, size_t { 4096 }, size_t { 40'000 } }) {
            const std::string_view part(block.data(), block.rfind('\n', size) + 1);
            EXPECT_EQ(verdicts_of_block(kind, part), verdicts_line_by_line(kind, part)) << size;
        }
    }
}

TEST(ClassifyLines, ATextIsFoundAcrossThePartsOfTheScan)
{
    // The scan splits a block into parts of 4,096 places and pieces of eight parts: a text that
    // ends a few bytes before, at or after any of those borders is found, and the lines around it,
    // one of them holding one byte too few of a text, give nothing.
    const std::string filler = "[I] [control.go:168] heartbeat to server\n";
    for (size_t border = 4096; border <= 9 * 4096; border += 4096)
        for (size_t before = 0; before < 40; ++before) {
            std::string block;
            while (block.size() + filler.size() < border - before)
                block += filler;
            block.append(border - before - block.size() - 1, 'x').push_back('\n');
            block += "START visitor success\nunknown clien\n";
            for (int i = 0; i < 3; ++i)
                block += filler;
            EXPECT_EQ(verdicts_of_block(client, block), std::vector<Verdict> { *verdict(ConnectionState::Connected) })
                << border << " " << before;
        }
}

TEST(StripAnsi, ABlockOfLinesLosesWhatEachLineWould)
{
    // Two lines at a time, so that a sequence left open at the end of a line is seen to end there.
    const std::string_view lines[] = { "", "plain text", "\x1b[1;34m2025/01/01 [I]\x1b[0m start visitor success",
        "ends in an escape \x1b", "ends in an open sequence \x1b[12;34", "\x1b[", "\x1b", "two \x1b\x1b[0mthen",
        "letter ends it \x1b[?25hvisible", "m at the start of the next line" };
    for (std::string_view first : lines)
        for (std::string_view second : lines) {
            const std::string block = std::string(first) + "\n" + std::string(second) + "\n";
            std::string cleaned = "kept ";
            append_without_ansi(cleaned, block);
            EXPECT_EQ(cleaned, "kept " + strip_ansi(first) + "\n" + strip_ansi(second) + "\n") << block;
        }
}
