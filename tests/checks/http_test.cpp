// The raw HTTP probe, the HTTPS probe with its fallback, the service wording and the share
// checks, against cpp-httplib servers (plain and TLS with a certificate made here) and raw servers.

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <httplib.h>

#include "checks/https_probe.hpp"
#include "checks/share_checks.hpp"
#include "loopback_server.hpp"
#include "test_files.hpp"

using namespace kavel;
using namespace std::chrono_literals;
namespace fx = kavel::fixtures;
using fx::LoopbackServer;

namespace {

const std::string kHint = "In Tovrin Kavel, tick \"The program uses HTTPS\" for the room API (the room \xE2\x86\x92 "
                          "Apps & APIs \xE2\x86\x92 API).";

std::string not_http_text(uint16_t port)
{
    return "Something answers on port " + std::to_string(port) + ", but not with HTTP. If the API uses HTTPS: " + kHint;
}

// A cpp-httplib server (plain or TLS) on a free loopback port, running until destroyed.
template <class Server>
class Running {
public:
    template <class... Args>
    explicit Running(Args&&... args)
        : server(std::forward<Args>(args)...)
    {
    }
    void start()
    {
        port = static_cast<uint16_t>(server.bind_to_any_port("127.0.0.1"));
        thread = std::thread([this] { server.listen_after_bind(); });
        while (!server.is_running())
            std::this_thread::sleep_for(5ms);
    }
    ~Running()
    {
        server.stop();
        if (thread.joinable())
            thread.join();
    }
    Server server;
    uint16_t port = 0;
    std::thread thread;
};

// Answers the request (read until its blank line) with `answer`, then closes.
LoopbackServer::Handler respond(std::string answer)
{
    return [answer](int fd, LoopbackServer& s) {
        s.read_until(fd, "\r\n\r\n");
        fx::send_bytes(fd, answer);
    };
}

ApiCheck ok(uint16_t status) { return ApiCheck { .ok = true, .status = status }; }
ApiCheck problem(std::string text) { return ApiCheck { .problem = std::move(text) }; }

class TlsFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir = new fx::TempDir;
        ASSERT_TRUE(fx::make_self_signed_certificate(dir->path())) << "the openssl tool could not make a certificate";
    }
    static void TearDownTestSuite() { delete dir; }
    static std::string cert() { return (dir->path() / "cert.pem").string(); }
    static std::string key() { return (dir->path() / "key.pem").string(); }
    static inline fx::TempDir* dir = nullptr;

    Runtime rt { 2, 4 };
    ApiCheck https(uint16_t port, std::string path = "/", ProbeTimings timings = {})
    {
        return asio::co_spawn(
            rt.executor(), probe_https(rt.blocking_executor(), port, std::move(path), timings), asio::use_future)
            .get();
    }
};

} // namespace

TEST(ProbeHttp, SendsTheFiveLineRequest)
{
    LoopbackServer server(respond("HTTP/1.1 204 No Content\r\n\r\n"));
    EXPECT_EQ(probe_http(server.port(), "/api/"), ok(204));
    EXPECT_EQ(server.received(),
        "GET /api/ HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port())
            + "\r\nUser-Agent: Tovrin-Kavel-Connect\r\nConnection: close\r\n\r\n");
}

TEST(ProbeHttp, RealHttp11Server)
{
    Running<httplib::Server> http;
    std::string agent;
    http.server.Get("/api/", [&](const httplib::Request& req, httplib::Response& res) {
        agent = req.get_header_value("User-Agent");
        res.status = 404;
        res.set_content("not here", "text/plain");
    });
    http.start();
    EXPECT_EQ(probe_http(http.port, "/api/"), ok(404));
    EXPECT_EQ(agent, "Tovrin-Kavel-Connect");
    EXPECT_EQ(probe_http(http.port, "/"), ok(404)); // cpp-httplib's own 404 for an unknown path
}

TEST(ProbeHttp, Answers)
{
    const std::string invalid_tail = "\xC3\x28\xFF\xFE binary";
    struct Case {
        const char* name;
        std::string answer;
        bool ok;
        uint16_t status = 0;
    };
    const Case cases[] = {
        { "HTTP/1.0 with 500", "HTTP/1.0 500 Internal Server Error\r\n\r\noops", true, 500 },
        { "no reason phrase", "HTTP/1.1 200\r\n\r\n", true, 200 },
        { "valid UTF-8 only in the first 12 bytes", "HTTP/1.1 200 OK\r\n\r\n" + invalid_tail, true, 200 },
        { "invalid within the first 12 bytes",
            "HTTP/1.1 2\xFF"
            "0 OK\r\n\r\n",
            false },
        { "a plus sign and two digits", "HTTP/1.1 +12 odd\r\n\r\n", true, 12 },
        { "status of two characters", "HTTP/1.1 20 OK\r\n\r\n", false },
        { "a letter among the first three", "HTTP/1.1 2O0 OK\r\n\r\n", false },
        { "more digits than three", "HTTP/1.1 2000 OK\r\n\r\n", true, 200 },
        { "first piece too short", "HTTP/ 200 OK\r\n\r\n", true, 200 },
        { "first piece not HTTP/", "HTTPS/1.1 200 OK\r\n\r\n", false },
        { "lower-case http/", "http/1.1 200 OK\r\n\r\n", false },
        { "only a status line piece", "HTTP/1.1\r\n", false },
        { "SSH banner", "SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u3\r\n", false },
        { "empty answer", "", false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer server(respond(c.answer));
        EXPECT_EQ(probe_http(server.port(), "/"), c.ok ? ok(c.status) : problem(not_http_text(server.port())));
    }
}

TEST(ProbeHttp, HttpsPorts)
{
    struct Case {
        const char* name;
        std::string answer;
        const char* message; // "speaks" or "is an HTTPS port"
    };
    const Case cases[] = {
        { "TLS alert", std::string("\x15\x03\x03\x00\x02\x02\x46", 7), "speaks" },
        { "TLS handshake record", std::string("\x16\x03\x01\x00\x05hello", 10), "speaks" },
        { "nginx's page, in capitals",
            "HTTP/1.1 400 Bad Request\r\n\r\n<h1>400 THE PLAIN HTTP REQUEST WAS SENT TO HTTPS PORT</h1>", "is" },
        { "Go's answer", "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n", "is" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer server(respond(c.answer));
        const std::string p = std::to_string(server.port());
        const std::string expected = std::string(c.message) == "speaks" ? "Port " + p + " speaks HTTPS. " + kHint
                                                                        : "Port " + p + " is an HTTPS port. " + kHint;
        EXPECT_EQ(probe_http(server.port(), "/"), problem(expected));
    }
    // The phrase only counts within the one read of 1024 bytes.
    LoopbackServer late(
        respond("HTTP/1.1 400 Bad Request\r\n\r\n" + std::string(1100, ' ') + "http request was sent to https port"));
    EXPECT_EQ(probe_http(late.port(), "/"), ok(400));
}

TEST(ProbeHttp, ClosedSlowAndMissingServers)
{
    LoopbackServer closing([](int, LoopbackServer&) {});
    EXPECT_EQ(probe_http(closing.port(), "/"), problem(not_http_text(closing.port())));
    LoopbackServer resetting([](int fd, LoopbackServer& s) {
        s.read_for(fd, 200);
        fx::reset_connection(fd);
    });
    EXPECT_EQ(probe_http(resetting.port(), "/"), problem(not_http_text(resetting.port())));

    // Its status line comes after the read time-out (shortened here from the 5 s default).
    LoopbackServer slow([](int fd, LoopbackServer& s) {
        s.pause(3000);
        fx::send_bytes(fd, "HTTP/1.1 200 OK\r\n\r\n");
    });
    ProbeTimings t;
    t.http_read = 300ms;
    EXPECT_EQ(probe_http(slow.port(), "/", t),
        problem("Something answers on port " + std::to_string(slow.port())
            + ", but gave no HTTP answer within 5 seconds."));

    const uint16_t free_port = fx::unused_port();
    EXPECT_EQ(probe_http(free_port, "/"),
        problem("Nothing answers on port " + std::to_string(free_port)
            + " on this PC. Start the API, or check its port in Tovrin Kavel."));
}

TEST_F(TlsFixture, ProbeHttpAgainstARealTlsServer)
{
    Running<httplib::SSLServer> tls(cert().c_str(), key().c_str());
    tls.server.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("hi", "text/plain"); });
    tls.start();
    const auto check = probe_http(tls.port, "/");
    const std::string p = std::to_string(tls.port);
    // OpenSSL answers a plain request with an alert record, or just closes.
    EXPECT_TRUE(check == problem("Port " + p + " speaks HTTPS. " + kHint) || check == problem(not_http_text(tls.port)))
        << check.problem.value_or("");
}

TEST_F(TlsFixture, ProbeHttps)
{
    Running<httplib::SSLServer> tls(cert().c_str(), key().c_str());
    std::string agent;
    tls.server.Get("/api/", [&](const httplib::Request& req, httplib::Response& res) {
        agent = req.get_header_value("User-Agent");
        res.status = 503;
        res.set_content(std::string(1 << 20, 'x'), "text/plain");
    });
    tls.server.Get("/",
        [](const httplib::Request&, httplib::Response& res) { res.set_redirect("https://127.0.0.1:1/elsewhere"); });
    tls.start();
    EXPECT_EQ(https(tls.port, "/api/"), ok(503));
    EXPECT_EQ(agent, "Tovrin-Kavel-Connect");
    EXPECT_EQ(https(tls.port, "/"), ok(302)); // the redirect is not followed
}

TEST_F(TlsFixture, ProbeHttpsMovedPermanently)
{
    Running<httplib::SSLServer> tls(cert().c_str(), key().c_str());
    tls.server.Get("/", [](const httplib::Request&, httplib::Response& res) {
        res.status = 301;
        res.set_header("Location", "/login");
    });
    tls.start();
    EXPECT_EQ(https(tls.port), ok(301));
}

TEST_F(TlsFixture, ProbeHttpsFallsBackToPlainHttp)
{
    Running<httplib::Server> http;
    http.server.Get(
        "/", [](const httplib::Request&, httplib::Response& res) { res.set_content("plain", "text/plain"); });
    http.start();
    EXPECT_EQ(https(http.port),
        problem("Port " + std::to_string(http.port)
            + " answers plain HTTP, not HTTPS. In Tovrin Kavel, untick \"The program uses HTTPS\" for the room API "
              "(the room "
              "\xE2\x86\x92 Apps & APIs \xE2\x86\x92 API)."));

    LoopbackServer garbage([](int fd, LoopbackServer& s) {
        s.read_for(fd, 200);
        fx::send_bytes(fd, "SSH-2.0-OpenSSH_9.2\r\n");
    });
    EXPECT_EQ(https(garbage.port()),
        problem("Something answers on port " + std::to_string(garbage.port())
            + ", but not with HTTPS (TLS 1.2 or newer) or HTTP. Check the API's port in Tovrin Kavel."));

    const uint16_t free_port = fx::unused_port();
    EXPECT_EQ(https(free_port),
        problem("Nothing answers on port " + std::to_string(free_port)
            + " on this PC. Start the API, or check its port in Tovrin Kavel."));
}

TEST_F(TlsFixture, ProbeHttpsGivesUpAfterItsTimeOut)
{
    // Accepts and never speaks: the TLS handshake runs out of time, and so does the fallback's read.
    LoopbackServer silent([](int fd, LoopbackServer& s) { s.wait_until_closed(fd); });
    ProbeTimings t;
    t.https_total = 300ms;
    t.http_read = 300ms;
    EXPECT_EQ(https(silent.port(), "/", t),
        problem("Something answers on port " + std::to_string(silent.port())
            + ", but not with HTTPS (TLS 1.2 or newer) or HTTP. Check the API's port in Tovrin Kavel."));
    EXPECT_EQ(silent.connections(), 3); // the held connection, the HTTPS request, the plain fallback
}

TEST(RewordForService, Table)
{
    const std::string svc_hint
        = "In Tovrin Kavel, tick \"The program uses HTTPS\" for this service (the room \xE2\x86\x92 Apps & APIs).";
    const std::pair<std::string, std::string> cases[] = {
        { "Port 8443 speaks HTTPS. " + kHint, "Port 8443 speaks HTTPS. " + svc_hint },
        { not_http_text(81), "Something answers on port 81, but not with HTTP. If the API uses HTTPS: " + svc_hint },
        { "Nothing answers on port 80 on this PC. Start the API, or check its port in Tovrin Kavel.",
            "Nothing answers on port 80 on this PC. Start the program, or check the service's port in Tovrin Kavel." },
        { "Port 80 answers plain HTTP, not HTTPS. In Tovrin Kavel, untick \"The program uses HTTPS\" for the room API "
          "(the "
          "room \xE2\x86\x92 Apps & APIs \xE2\x86\x92 API).",
            "Port 80 answers plain HTTP, not HTTPS. In Tovrin Kavel, untick \"The program uses HTTPS\" for this "
            "service (the "
            "room \xE2\x86\x92 Apps & APIs)." },
        { "Something answers on port 80, but not with HTTPS (TLS 1.2 or newer) or HTTP. Check the API's port in Tovrin "
          "Kavel.",
            "Something answers on port 80, but not with HTTPS (TLS 1.2 or newer) or HTTP. Check the service's port in "
            "Tovrin "
            "Kavel." },
        { "Something answers on port 80, but gave no HTTP answer within 5 seconds.",
            "Something answers on port 80, but gave no HTTP answer within 5 seconds." },
        { "", "" },
        { "Check the API's port. Check the API's port.", "Check the service's port. Check the service's port." },
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(reword_for_service(in), out);
}

TEST(ShareChecksRun, NothingToCheckTouchesNothing)
{
    LoopbackServer db([](int, LoopbackServer&) {});
    LoopbackServer app([](int, LoopbackServer&) {});
    fx::TempDir dir;
    fx::FakeTools tools(dir.path());
    tools.install({ "reg", "sc" });
    fx::ScopedPath path(dir.path().string() + ":" + std::getenv("PATH"));

    EXPECT_EQ(
        run_share_checks({ .route = "/", .db_port = db.port(), .app_port = app.port(), .db_kind = DbKind::SqlServer }),
        ShareChecks {});
    // With HTTPS the caller probes the API itself.
    EXPECT_EQ(run_share_checks({ .route = "/", .app_port = app.port(), .probe_api = true, .app_https = true }),
        ShareChecks {});
    EXPECT_EQ(db.connections(), 0);
    EXPECT_EQ(app.connections(), 0);
    EXPECT_TRUE(tools.calls().empty());
}

TEST(ShareChecksRun, DatabaseInstancesAndApi)
{
    LoopbackServer mysql([](int fd, LoopbackServer& s) {
        const std::string greeting = std::string("\x0A", 1) + "8.0.36" + std::string(1, '\0') + "rest";
        fx::send_bytes(fd, std::string(1, static_cast<char>(greeting.size())) + std::string("\0\0\0", 3) + greeting);
        s.wait_until_closed(fd);
    });
    LoopbackServer api(respond("HTTP/1.1 401 Unauthorized\r\n\r\n"));
    fx::TempDir dir;
    fx::FakeTools tools(dir.path());
    tools.answer("reg", "HKLM\\SOFTWARE\\Microsoft\\Microsoft SQL Server\\Instance Names\\SQL",
        "\r\nHKEY_LOCAL_MACHINE\\...\\SQL\r\n    MSSQLSERVER    REG_SZ    MSSQL16.MSSQLSERVER\r\n");
    tools.install({ "sc" });
    fx::ScopedPath path(dir.path().string() + ":" + std::getenv("PATH"));

    // MySQL: no SQL Server instances are listed.
    const auto mysql_checks = run_share_checks({ .route = "/api/",
        .db_port = mysql.port(),
        .app_port = api.port(),
        .db_kind = DbKind::MySql,
        .db_access = true,
        .probe_api = true });
    EXPECT_EQ(mysql_checks,
        (ShareChecks {
            .database = DbVerdict { .ok = true, .product = "MySQL 8.0.36", .version = "8.0.36" }, .api = ok(401) }));
    EXPECT_TRUE(tools.calls().empty());
    EXPECT_NE(api.received().find("GET /api/ HTTP/1.1\r\n"), std::string::npos);

    // SQL Server: the verdict (MySQL found instead) and the instances.
    ProbeTimings quick;
    quick.other_read_local = quick.first_read_local = 400ms;
    const auto sql_checks = run_share_checks(
        { .route = "/", .db_port = mysql.port(), .db_kind = DbKind::SqlServer, .db_access = true }, quick);
    ASSERT_TRUE(sql_checks.database.has_value());
    EXPECT_EQ(sql_checks.database->found, DbKind::MySql);
    EXPECT_EQ(sql_checks.instances, (std::vector<SqlInstance> { { .name = "MSSQLSERVER" } }));
    EXPECT_FALSE(sql_checks.api.has_value());
}

TEST(ApiCheckJson, Forms)
{
    auto text = [](const json::Value& v) { return json::write_compact(v).value(); };
    EXPECT_EQ(text(api_check_json(ok(404))), R"({"ok":true,"status":404,"problem":null})");
    EXPECT_EQ(text(api_check_json(problem("Port 1 speaks HTTPS. \"x\" →"))),
        R"({"ok":false,"status":null,"problem":"Port 1 speaks HTTPS. \"x\" →"})");
    EXPECT_EQ(text(api_check_json(ApiCheck {})), R"({"ok":false,"status":null,"problem":null})");
    EXPECT_EQ(text(api_check_json(std::optional<ApiCheck> {})), "null");
    EXPECT_EQ(text(http_status_json(std::nullopt)), "null");
    EXPECT_EQ(text(sql_instance_json({ .name = "SQLEXPRESS", .running = true, .tcp_port = 1433 })),
        R"({"name":"SQLEXPRESS","running":true,"tcpEnabled":false,"tcpPort":1433,"dynamicPort":0})");
}

TEST(ApiCheckEquality, ByField)
{
    EXPECT_EQ(ok(200), ok(200));
    EXPECT_NE(ok(200), ok(201));
    EXPECT_NE(ApiCheck {}, problem(""));
    EXPECT_NE(problem("a"), problem("b"));
    EXPECT_EQ(problem("a"), problem("a"));
}
