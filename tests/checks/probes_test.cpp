// The wire probes against loopback servers that speak each protocol, break it, or misbehave.

#include <cerrno>
#include <cstring>
#include <random>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "checks/probes.hpp"
#include "loopback_server.hpp"
#include "wire_answers.hpp"

using namespace kavel;
using namespace std::chrono_literals;
namespace fx = kavel::fixtures;
using fx::bytes;
using fx::LoopbackServer;

namespace {

// Time-outs that silent servers run out quickly; answers that do come arrive long before them.
ProbeTimings short_timings()
{
    // Every other field keeps its default. The read time-out of the socket itself is not set here;
    // probe() hands it to connect_local separately.
    ProbeTimings t;
    t.tcp_tunnel_read = 300ms;
    return t;
}

// For rows whose server falls silent, where running out of time is the expected end and the test
// has to sit through it.
constexpr Millis kShortRead = 300ms;
// For rows that end with bytes or a close. If such a row wrongly waits, it takes 10 s and ends as
// NoAnswer, which shows up as a mismatch instead of a flaky pass.
constexpr Millis kLongRead = 10'000ms;

// Connects to the loopback server and runs one probe over that connection. The read time-out goes
// to the socket, while the tunnel's TCP read comes from short_timings().
ProbeOutcome probe(DbKind kind, uint16_t port, bool tunnel = false, Millis read = kLongRead)
{
    auto socket = connect_local(port, read, short_timings());
    if (!socket) {
        // ADD_FAILURE marks the test as failed but lets it go on, so an outcome must still be
        // returned. HungUp is only a filler here; the recorded connect error is the real message.
        ADD_FAILURE() << "connect: " << socket.error().text();
        return HungUp {};
    }
    return probe_database(kind, *socket, tunnel, short_timings());
}

// Reads what the probe sends first (when it sends anything), then answers.
LoopbackServer::Handler answer_after(size_t request_size, std::string answer)
{
    // A request_size of 0 stands for a server that speaks first. Otherwise the answer is held back
    // until that many bytes are in: 47 for SQL Server, 8 for PostgreSQL, 58 for MongoDB. A probe
    // that sends fewer bytes gets no prompt answer.
    return [request_size, answer](int fd, LoopbackServer& server) {
        if (request_size)
            server.read_exactly(fd, request_size);
        // The connection stays open after the answer, so the probe has to tell from the length
        // fields, not from a close, that it has read enough.
        fx::send_bytes(fd, answer);
        server.wait_until_closed(fd);
    };
}

LoopbackServer::Handler silent()
{
    return [](int fd, LoopbackServer& server) { server.wait_until_closed(fd); };
}
LoopbackServer::Handler close_at_once()
{
    // The handler has nothing to do: returning from it is what ends the connection. send_and_close
    // relies on the same thing after its bytes are out.
    return [](int, LoopbackServer&) {};
}
LoopbackServer::Handler reset_at_once()
{
    return [](int fd, LoopbackServer&) { fx::reset_connection(fd); };
}
LoopbackServer::Handler send_and_close(std::string answer)
{
    // Used for truncated answers: the probe sees the end of the stream in the middle of a header
    // or payload and need not wait for a time-out.
    return [answer](int fd, LoopbackServer&) { fx::send_bytes(fd, answer); };
}

// Makes failed comparisons readable. A missing version is printed as "-", so Answered without a
// version can be told from one with an empty version text.
std::string describe(const ProbeOutcome& outcome)
{
    if (auto* a = std::get_if<Answered>(&outcome))
        return "Answered(" + a->product + ", " + a->version.value_or("-") + ")";
    if (auto* t = std::get_if<TurnedAway>(&outcome))
        return "TurnedAway(" + t->message + ")";
    return std::string(reason_text(outcome));
}

// One row of a table: a server behaviour and the outcome it must lead to. The last two fields have
// defaults, so most rows leave them out; a row that sets tunnel must also spell out read, because
// the initialisers go by position.
struct Case {
    const char* name;
    DbKind kind;
    LoopbackServer::Handler server;
    ProbeOutcome expected;
    Millis read = kLongRead;
    bool tunnel = false;
};

// Starts a new server for each row, so nothing one probe leaves behind can reach the next. EXPECT
// is used instead of ASSERT so that a failing row does not hide the rows after it.
void run_cases(const std::vector<Case>& cases)
{
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer server(c.server);
        const auto outcome = probe(c.kind, server.port(), c.tunnel, c.read);
        EXPECT_EQ(outcome, c.expected) << describe(outcome);
    }
}

// Chosen for its first byte: the letter S is also a valid one-byte PostgreSQL answer, while the
// other probes must refuse the line.
const std::string kSshBanner = "SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u3\r\n";
const std::string kHttpAnswer = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

} // namespace

TEST(Probes, SqlServer)
{
    // The version bytes are major 0x10 = 16, minor 0 and build 0x07D0 = 2000, which the probe
    // reports as "16.0.2000".
    const auto v2022 = fx::prelogin_payload(bytes({ 0x10, 0x00, 0x07, 0xD0, 0, 0 }));
    // The outcome depends on how far the answer got. No byte before the time-out is NoAnswer, and
    // a connection that ends inside the 8-byte header is HungUp. A good header with too little
    // payload is NotItsAnswer, whether the server then closes or stays silent: length 100 promises
    // 92 payload bytes, and fewer arrive.
    std::vector<Case> cases {
        { "SQL Server 2022", DbKind::SqlServer, answer_after(47, fx::tds_packet(v2022)),
            Answered { "SQL Server 2022", "16.0.2000" } },
        { "header length 8: empty payload", DbKind::SqlServer, answer_after(47, fx::tds_packet("", 4, 8)),
            Answered { "SQL Server", std::nullopt } },
        { "header length below 8", DbKind::SqlServer, answer_after(47, fx::tds_packet("", 4, 2)),
            Answered { "SQL Server", std::nullopt } },
        // A length field far above the bound: only 4096 bytes are read, the rest is left unread.
        { "oversized length field", DbKind::SqlServer,
            answer_after(47, fx::tds_packet(v2022 + std::string(6000, 'x'), 4, 0xFFFF)),
            Answered { "SQL Server 2022", "16.0.2000" } },
        { "payload cut short, then closed", DbKind::SqlServer, send_and_close(fx::tds_packet(v2022, 4, 100)),
            NotItsAnswer {} },
        { "payload cut short, then silent", DbKind::SqlServer, answer_after(47, fx::tds_packet(v2022, 4, 100)),
            NotItsAnswer {}, kShortRead },
        { "a line of text", DbKind::SqlServer, answer_after(47, kHttpAnswer), NotItsAnswer {} },
        { "SSH banner", DbKind::SqlServer, answer_after(0, kSshBanner), NotItsAnswer {} },
        { "silent", DbKind::SqlServer, silent(), NoAnswer {}, kShortRead },
        { "closes at once", DbKind::SqlServer, close_at_once(), HungUp {} },
        { "resets at once", DbKind::SqlServer, reset_at_once(), HungUp {} },
        { "header cut short", DbKind::SqlServer, send_and_close(bytes({ 4, 1, 0 })), HungUp {} },
    };
    run_cases(cases);
}

TEST(Probes, SqlServerGetsThePreloginPacket)
{
    // A header with an empty payload is the shortest answer that counts, which is enough here
    // because only the request is under test.
    LoopbackServer server(answer_after(47, fx::tds_packet("", 4, 8)));
    probe(DbKind::SqlServer, server.port());
    // The handler reads all 47 bytes before it answers, so the request has been recorded in full
    // by the time the probe returns.
    EXPECT_EQ(server.received(), build_prelogin());
}

TEST(Probes, MySql)
{
    // MariaDB puts "5.5.5-" before its own version. The probe must drop that prefix and report
    // 10.11.6, not 5.5.5.
    const auto greeting = fx::mysql_greeting("5.5.5-10.11.6-MariaDB-log");
    // MySQL speaks first, so these handlers read nothing. The accepted payload length runs from 5
    // to 4096 and the sequence number must be 0. The literal "\x0A" is kept apart from "8.0.36"
    // because a hex escape takes in all the hex digits that follow it and would swallow the 8.
    std::vector<Case> cases {
        { "MariaDB", DbKind::MySql, answer_after(0, fx::mysql_packet(greeting)),
            Answered { "MariaDB 10.11.6", "10.11.6" } },
        { "MySQL 8", DbKind::MySql, answer_after(0, fx::mysql_packet(fx::mysql_greeting("8.0.36"))),
            Answered { "MySQL 8.0.36", "8.0.36" } },
        { "error packet 1130", DbKind::MySql,
            send_and_close(fx::mysql_packet(fx::mysql_error(1130, std::nullopt, "Host '127.0.0.1' is not allowed"))),
            TurnedAway { "Host '127.0.0.1' is not allowed" } },
        { "error packet with SQL state", DbKind::MySql,
            send_and_close(fx::mysql_packet(fx::mysql_error(1040, "08004", "Too many connections"))),
            TurnedAway { "Too many connections" } },
        { "sequence number 1", DbKind::MySql, answer_after(0, fx::mysql_packet(greeting, 1)), NotItsAnswer {} },
        { "length 4", DbKind::MySql, answer_after(0, fx::mysql_packet(greeting.substr(0, 4))), NotItsAnswer {} },
        // A length above the bound is refused before reading: the greeting behind it would answer.
        { "length 4097 not read", DbKind::MySql,
            answer_after(0, fx::mysql_packet(greeting + std::string(4097 - greeting.size(), 'x'))), NotItsAnswer {} },
        { "no zero byte after the version", DbKind::MySql,
            send_and_close(fx::mysql_packet("\x0A"
                                            "8.0.36")),
            NotItsAnswer {} },
        { "payload cut short", DbKind::MySql, send_and_close(fx::mysql_packet(greeting, 0, 200)), NotItsAnswer {} },
        { "SSH banner", DbKind::MySql, answer_after(0, kSshBanner), NotItsAnswer {} },
        { "a web server waits for the request", DbKind::MySql, silent(), NoAnswer {}, kShortRead },
        { "closes at once", DbKind::MySql, close_at_once(), HungUp {} },
        { "header cut short", DbKind::MySql, send_and_close(bytes({ 0x50, 0 })), HungUp {} },
    };
    run_cases(cases);
}

TEST(Probes, MySqlSendsNothing)
{
    // The greeting is held back for 300 ms while the server listens, so a probe that writes before
    // it reads would be caught with its bytes in received().
    LoopbackServer server([](int fd, LoopbackServer& s) {
        s.read_for(fd, 300);
        fx::send_bytes(fd, fx::mysql_packet(fx::mysql_greeting("8.0.36")));
        s.wait_until_closed(fd);
    });
    EXPECT_EQ(probe(DbKind::MySql, server.port()), ProbeOutcome(Answered { "MySQL 8.0.36", "8.0.36" }));
    EXPECT_EQ(server.received(), "");
}

// One byte decides: S, N and E count as PostgreSQL, and the H of an HTTP answer does not. That
// byte carries no version, so the version stays empty in each of these answers.
TEST(Probes, Postgres)
{
    std::vector<Case> cases {
        { "S", DbKind::Postgres, answer_after(8, "S"), Answered { "PostgreSQL", std::nullopt } },
        { "N (no TLS)", DbKind::Postgres, answer_after(8, "N"), Answered { "PostgreSQL", std::nullopt } },
        { "E", DbKind::Postgres, answer_after(8, "E"), Answered { "PostgreSQL", std::nullopt } },
        { "HTTP answer", DbKind::Postgres, answer_after(8, kHttpAnswer), NotItsAnswer {} },
        { "SSH banner: its first byte is the letter S", DbKind::Postgres, answer_after(0, kSshBanner),
            Answered { "PostgreSQL", std::nullopt } },
        { "silent", DbKind::Postgres, silent(), NoAnswer {}, kShortRead },
        { "closes at once", DbKind::Postgres, close_at_once(), HungUp {} },
    };
    run_cases(cases);
    // The servers in run_cases are gone once it returns, so the bytes of the request are checked
    // on a server of their own.
    LoopbackServer server(answer_after(8, "N"));
    probe(DbKind::Postgres, server.port());
    EXPECT_EQ(server.received(), build_ssl_request());
}

TEST(Probes, MongoDb)
{
    // Wire version 21 is the number that the answer maps to "7.0".
    const auto body21 = fx::mongodb_body_with_wire_version(21);
    // The header is 16 bytes and its length field counts them too, so 15 is impossible and 16 is
    // an empty body. Opcodes 1 and 2013 are accepted, 2004 is not. The row above 1 MiB pads the
    // body to 1,048,577 - 16 bytes, one more than allowed. In the row cut short, 484 body bytes
    // are promised; the header has already arrived, so the time-out gives NotItsAnswer, not
    // NoAnswer.
    std::vector<Case> cases {
        { "OP_REPLY, wire 21", DbKind::MongoDb, answer_after(58, fx::mongodb_reply(1, body21)),
            Answered { "MongoDB 7.0", "7.0" } },
        { "OP_MSG, wire 30", DbKind::MongoDb,
            answer_after(58, fx::mongodb_reply(2013, fx::mongodb_body_with_wire_version(30))),
            Answered { "MongoDB 8 or later", "8 or later" } },
        { "wire 12 has no label", DbKind::MongoDb,
            answer_after(58, fx::mongodb_reply(1, fx::mongodb_body_with_wire_version(12))),
            Answered { "MongoDB", std::nullopt } },
        { "any responseTo", DbKind::MongoDb, answer_after(58, fx::mongodb_reply(1, body21, std::nullopt, 99)),
            Answered { "MongoDB 7.0", "7.0" } },
        { "no such element", DbKind::MongoDb, answer_after(58, fx::mongodb_reply(1, "xyz")),
            Answered { "MongoDB", std::nullopt } },
        { "OP_QUERY back", DbKind::MongoDb, answer_after(58, fx::mongodb_reply(2004, body21)), NotItsAnswer {} },
        { "length 15", DbKind::MongoDb, answer_after(58, fx::mongodb_reply(1, "", 15)), NotItsAnswer {} },
        { "length above 1 MiB not read", DbKind::MongoDb,
            answer_after(58, fx::mongodb_reply(1, body21 + std::string(1'048'577 - 16 - body21.size(), 'x'))),
            NotItsAnswer {} },
        { "body cut short", DbKind::MongoDb, answer_after(58, fx::mongodb_reply(1, body21, 500)), NotItsAnswer {},
            kShortRead },
        { "HTTP answer", DbKind::MongoDb, answer_after(58, kHttpAnswer), NotItsAnswer {} },
        { "silent", DbKind::MongoDb, silent(), NoAnswer {}, kShortRead },
        { "closes at once", DbKind::MongoDb, close_at_once(), HungUp {} },
    };
    run_cases(cases);
    LoopbackServer server(answer_after(58, fx::mongodb_reply(1, body21)));
    probe(DbKind::MongoDb, server.port());
    EXPECT_EQ(server.received(), build_is_master());
}

TEST(Probes, Tcp)
{
    // Without a tunnel, a successful connect is the whole test, so even a server that closes at
    // once counts as Answered. Through the tunnel the probe also reads: silence for
    // tcp_tunnel_read or some bytes mean alive, while a close or a reset means HungUp. Answered {}
    // is empty because plain TCP does not tell which product is there.
    std::vector<Case> cases {
        { "locally: connecting is all", DbKind::Tcp, close_at_once(), Answered {} },
        { "tunnel: silence counts as alive", DbKind::Tcp, silent(), Answered {}, kLongRead, true },
        { "tunnel: a banner", DbKind::Tcp, answer_after(0, kSshBanner), Answered {}, kLongRead, true },
        { "tunnel: closed by the far side", DbKind::Tcp, close_at_once(), HungUp {}, kLongRead, true },
        { "tunnel: reset by the far side", DbKind::Tcp, reset_at_once(), HungUp {}, kLongRead, true },
    };
    run_cases(cases);
    // The tunnel probe may only listen, since unknown bytes could disturb a program whose protocol
    // is not known.
    LoopbackServer server(silent());
    probe(DbKind::Tcp, server.port(), true);
    EXPECT_EQ(server.received(), "");
}

TEST(Probes, RandomAndTruncatedAnswersEndWithinTheTimeOuts)
{
    // A fixed seed gives the same inputs on every run, so a failure can be repeated.
    std::mt19937 random(1433);
    const std::string valid[] = {
        fx::tds_packet(fx::prelogin_payload(bytes({ 16, 0, 7, 0xD0, 0, 0 }))),
        fx::mysql_packet(fx::mysql_greeting("8.0.36")),
        fx::mongodb_reply(1, fx::mongodb_body_with_wire_version(21)),
    };
    std::vector<std::string> answers;
    // The cuts fall around the header sizes: 4 bytes for MySQL, 8 for SQL Server, and 15, one
    // short of MongoDB's 16. Half of the answer and all but its last byte cut into the payload.
    for (const auto& v : valid)
        for (size_t n : { size_t(1), size_t(4), size_t(8), size_t(15), v.size() / 2, v.size() - 1 })
            answers.push_back(v.substr(0, n));
    // With the 18 truncated answers this makes 30. Each goes to four probes over two servers, 240
    // probes in all, which is why the read time-out below is only 200 ms.
    for (int i = 0; i < 12; ++i) {
        std::string data(1 + random() % 300, '\0');
        for (char& c : data)
            c = static_cast<char>(random());
        answers.push_back(data);
    }
    for (const auto& answer : answers) {
        // The same bytes are served in two ways: here the stream ends after them, while the other
        // server keeps the connection open, so that only the time-out can end a read that wants
        // more.
        LoopbackServer closing(send_and_close(answer));
        LoopbackServer staying([answer](int fd, LoopbackServer& s) {
            fx::send_bytes(fd, answer);
            s.wait_until_closed(fd);
        });
        // Tcp is left out because it does not parse what it receives.
        for (DbKind kind : { DbKind::SqlServer, DbKind::MySql, DbKind::Postgres, DbKind::MongoDb }) {
            for (auto* server : { &closing, &staying }) {
                const auto started = std::chrono::steady_clock::now();
                const auto outcome = probe(kind, server->port(), false, 200ms);
                // Generous: a few reads of 200 ms at most, never anything like a hang.
                EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
                // Random bytes may well pass for an answer, for instance when the first one is an
                // S for PostgreSQL. The outcome itself is therefore not checked, only that an
                // answer names a product.
                if (auto* a = std::get_if<Answered>(&outcome)) {
                    EXPECT_FALSE(a->product.empty());
                }
            }
        }
    }
}

// A read that the system ends with ETIMEDOUT rather than "would block" is still a read that ran out
// of time. Linux gives it for real on loopback: the probe's socket has filled the window of a server
// that never reads, and TCP_USER_TIMEOUT gives up on the window ever opening while the probe waits.
TEST(Probes, ReadEndedByTheSystemsTimeOutIsNoAnswer)
{
    // Both rows meet the same ETIMEDOUT but read it differently: for MySQL a missing greeting is
    // NoAnswer, for TCP through the tunnel silence is a sign of life.
    const struct {
        const char* name;
        DbKind kind;
        bool tunnel;
        ProbeOutcome expected;
    } cases[] = {
        { "mysql waits for the greeting", DbKind::MySql, false, NoAnswer {} },
        { "tcp through the tunnel: silence is alive", DbKind::Tcp, true, Answered {} },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A listener whose accepted socket keeps a small window and never reads.
        const int small = 4096;
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(listener, 0);
        // The buffer size has to be set before listen(): the accepted socket inherits it, and the
        // window is negotiated while the connection is being set up.
        ASSERT_EQ(::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::listen(listener, 1), 0);
        // The port was left at 0, so bind() let the system choose one; getsockname() writes the
        // chosen port back into address.
        ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
        // This succeeds before accept() is called, because the kernel completes the handshake for
        // connections in the listener's backlog.
        auto socket = connect_local(ntohs(address.sin_port), kLongRead, short_timings());
        ASSERT_TRUE(socket) << socket.error().text();
        const int accepted = ::accept(listener, nullptr, nullptr);
        ::close(listener);
        ASSERT_GE(accepted, 0);
        const int fd = socket->fd();
        // A small send buffer fills after little data, which keeps the loop below short.
        ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
        // In blocking mode the last send() below would wait for room that never comes.
        // Non-blocking, it returns -1 once both buffers are full.
        ASSERT_EQ(::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
        const std::string filler(65536, 'x');
        while (::send(fd, filler.data(), filler.size(), MSG_NOSIGNAL) > 0) { }
        // Makes sure the loop stopped because the buffers were full. After another error there
        // would be no unsent data for TCP_USER_TIMEOUT to act on.
        ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);
        // Blocking mode must be back before the probe runs, or a read without data would return at
        // once instead of waiting for the system to give up.
        ASSERT_EQ(::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK), 0);
        const unsigned give_up_ms = 300;
        ASSERT_EQ(::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &give_up_ms, sizeof give_up_ms), 0);

        // Both read time-outs are far longer than the system takes to give up on the connection.
        ProbeTimings timings = short_timings();
        // short_timings() sets 300 ms here, the same as give_up_ms, so the tunnel row could end by
        // its own time-out and prove nothing. With 10 s, ETIMEDOUT comes first.
        timings.tcp_tunnel_read = kLongRead;
        // Calls probe_database directly, because probe() would open a new connection without the
        // full window. The accepted socket stays open until the probe is done, since closing it
        // would end the connection in another way.
        const auto outcome = probe_database(c.kind, *socket, c.tunnel, timings);
        EXPECT_EQ(outcome, c.expected) << describe(outcome);
        ::close(accepted);
    }
}
