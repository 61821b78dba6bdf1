// The proposed port of a new client connection: stored ports passed over untried, taken ports
// skipped, a damaged store read as empty, and 14333 when nothing is left; and the real bind test.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "commands/default_port.hpp"
#include "test_helpers.hpp"

namespace kavel {
namespace {

// A client connection in which only the id and the port matter to these tests.
Connection database(std::string id, uint16_t port)
{
    return { std::move(id), DatabaseKind { port, DbKind::SqlServer }, "Kunde", "PC", "srv",
        *parse_rfc3339("2025-03-04T05:06:07Z") };
}

// A share has no local port, so the search must get past it without taking one from it.
Connection share(std::string id)
{
    return { std::move(id), ShareKind { "u" }, "Kunde", "PC", "relay", *parse_rfc3339("2025-03-04T05:06:07Z") };
}

// A listener on 127.0.0.1 as another program would hold it; -1 when the port could not be taken.
class Listener {
public:
    // Binds without address reuse, so it also fails when something else still listens on the port.
    explicit Listener(uint16_t port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr {};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // listen is reached only when bind worked. After a failure of either, the descriptor is
        // closed here and set to -1, so the destructor does not close it a second time.
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(m_fd, 4) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~Listener()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool held() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

// Runs the search with a bind test replaced by a lambda, which makes the result independent of the
// ports in use on this PC and records which ports were asked about.
TEST(DefaultPort, Table)
{
    struct Case {
        std::string name;
        std::vector<Connection> stored; // written as connections.json unless `file` is set
        // Three cases: nothing set means `stored` is saved, an empty string means no file is
        // created, and other text is written as it is.
        std::optional<std::string> file;
        std::set<uint16_t> taken;
        uint16_t answer;
        // The exact order of the ports asked about; stored ports must not appear here, since they
        // are passed over without a bind test.
        std::vector<uint16_t> tried;
    };
    // The candidates are the 100 ports from 14333 to 14432. The 50 even ones are stored here and
    // the 50 odd ones are taken below, so together they leave nothing free.
    std::vector<Connection> many;
    for (uint16_t p = 14333; p <= 14432; ++p) {
        if (p % 2 == 0)
            many.push_back(database(fmt::format("{:012x}", p), p));
    }
    std::set<uint16_t> odd;
    std::vector<uint16_t> odd_tried;
    for (uint16_t p = 14333; p <= 14432; p += 2) {
        odd.insert(p);
        odd_tried.push_back(p);
    }
    // In "stored and taken mixed", 14333 is asked and taken, 14334 is stored and passed over,
    // 14335 is asked and taken, and 14336 is free: three ports tried, answer 14336. When nothing
    // is free the answer is 14333 again, although it was found taken.
    const std::vector<Case> cases {
        { "nothing stored, all free", {}, std::nullopt, {}, 14333, { 14333 } },
        { "no connections.json at all", {}, std::string(), {}, 14333, { 14333 } },
        { "stored on 14333 and 14334", { database("a", 14333), database("b", 14334) }, std::nullopt, {}, 14335,
            { 14335 } },
        { "stored out of order, and a share", { share("s"), database("b", 14334), database("a", 14333) }, std::nullopt,
            {}, 14335, { 14335 } },
        { "another program on 14333", {}, std::nullopt, { 14333 }, 14334, { 14333, 14334 } },
        { "stored and taken mixed", { database("a", 14334) }, std::nullopt, { 14333, 14335 }, 14336,
            { 14333, 14335, 14336 } },
        { "a damaged connections.json", {}, std::string("[{\"id\":"), {}, 14333, { 14333 } },
        { "damaged, 14333 taken", {}, std::string("not json"), { 14333 }, 14334, { 14333, 14334 } },
        { "the last candidate", {}, std::nullopt,
            [] {
                // Takes 14333 to 14431, 99 ports, so only the hundredth candidate is free.
                std::set<uint16_t> s;
                for (uint16_t p = 14333; p < 14432; ++p)
                    s.insert(p);
                return s;
            }(),
            14432, {} },
        { "all stored or taken", many, std::nullopt, odd, 14333, odd_tried },
        { "a stored port outside the range", { database("a", 14332), database("b", 14433) }, std::nullopt, {}, 14333,
            { 14333 } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir temp;
        ConnectionStore store(temp.path());
        if (c.file) {
            if (!c.file->empty())
                std::ofstream(store.connections_path()) << *c.file;
        } else if (!c.stored.empty()) {
            ASSERT_TRUE(store.save(c.stored));
        }
        std::vector<uint16_t> tried;
        const uint16_t answer = default_port(store, [&](uint16_t port) {
            tried.push_back(port);
            return !c.taken.contains(port);
        });
        EXPECT_EQ(answer, c.answer);
        // This row leaves `tried` empty in the table and is checked by count and last port instead
        // of a list of 100 entries.
        if (c.name == "the last candidate") {
            EXPECT_EQ(tried.size(), 100u);
            EXPECT_EQ(tried.back(), 14432);
        } else {
            EXPECT_EQ(tried, c.tried);
        }
    }
}

TEST(DefaultPort, RealBindTestLeavesNothingOpenAndSkipsAHeldPort)
{
    test::TempDir temp;
    ConnectionStore store(temp.path());
    // Without a second argument the function really binds the ports it considers.
    const uint16_t first = default_port(store);
    // A plain bind without address reuse: it works only when the bind test left nothing listening.
    Listener holder(first);
    ASSERT_TRUE(holder.held()) << "the proposed port was free a moment ago";
    // The holder is still listening and the store is still empty, so only the bind test can make
    // the search pass over the first port.
    const uint16_t next = default_port(store);
    EXPECT_NE(next, first);
    // Only the range is checked, because other programs may hold further ports and the next free
    // one is not known.
    EXPECT_GE(next, 14333);
    EXPECT_LE(next, 14432);
}

} // namespace
} // namespace kavel
