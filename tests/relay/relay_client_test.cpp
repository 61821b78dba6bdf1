#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <set>
#include <string>

#include "fake_relay.hpp"
#include "loopback_server.hpp"
#include "relay/relay.hpp"
#include "support/utf8.hpp"
#include "test_helpers.hpp"

namespace kavel {
namespace {

using namespace std::chrono_literals;
namespace fake = kavel::fake;
using test::closed_port;

constexpr std::string_view link_config_text
    = R"({"config":"[common]\n","version":"3","appAccess":false,"dbAccess":true,"dbPort":1433,"remotePCs":1})";
constexpr std::string_view activated_text
    = R"({"customerName":"Acme","hostname":"acme.example","frp":{"user":"link-user","secret":"link-secret"}})";
constexpr std::string_view redeemed_text
    = R"({"customerName":"Acme","pcName":"SERVER-PC","visitor":{"bindPort":15433,"config":"[visitor]\n"},"server":"127.0.0.1,15433"})";

// Sets or unsets an environment variable for one test and puts the old value back.
class EnvVar {
public:
    explicit EnvVar(const char* name)
        : m_name(name)
    {
        if (const char* old = std::getenv(name))
            m_old = old;
    }
    ~EnvVar()
    {
        if (m_old)
            setenv(m_name, m_old->c_str(), 1);
        else
            unsetenv(m_name);
    }
    void set(const std::string& value) { setenv(m_name, value.c_str(), 1); }
    void unset() { unsetenv(m_name); }

private:
    const char* m_name;
    std::optional<std::string> m_old;
};

const Refused* refused(const KavelError& error) { return std::get_if<Refused>(&error.failure); }
const Unreachable* unreachable(const KavelError& error) { return std::get_if<Unreachable>(&error.failure); }

std::string could_not_reach_prefix(std::string_view base)
{
    return "Could not reach Tovrin Kavel (" + std::string(base) + "). Check this PC's internet connection. (";
}

TEST(RelayBaseUrl, EnvironmentValueWithEveryTrailingSlashRemoved)
{
    EnvVar kavel_url("KAVEL_URL");
    kavel_url.unset();
    EXPECT_EQ(base_url(), "https://kavel.tovrin.com");

    const std::pair<std::string, std::string> cases[] = {
        { "http://127.0.0.1:8080", "http://127.0.0.1:8080" },
        { "http://127.0.0.1:8080/", "http://127.0.0.1:8080" },
        { "https://relay.example///", "https://relay.example" },
        { "https://relay.example/base/", "https://relay.example/base" },
        { "https://relay.example/base//path//", "https://relay.example/base//path" },
        { "", "" },
        { "////", "" },
        // Nothing but slashes is touched: blanks stay, the scheme is not checked.
        { " https://relay.example/ ", " https://relay.example/ " },
        { "relay.example/", "relay.example" },
        { "https://r\xC3\xA9lay.example/", "https://r\xC3\xA9lay.example" },
    };
    for (const auto& [value, expected] : cases) {
        SCOPED_TRACE(value);
        kavel_url.set(value);
        EXPECT_EQ(base_url(), expected);
    }
    // A value that is not valid Unicode is not taken.
    kavel_url.set("https://relay.example/\xFF");
    EXPECT_EQ(base_url(), "https://kavel.tovrin.com");
}

TEST(RelayClient, BaseUrlJoinsTheEndpointPathWithExactlyOneSlash)
{
    fake::FakeRelay relay;
    relay.answer("/api/link/config", fake::record(std::string(link_config_text)));
    relay.answer("/tenant/v2/api/link/config", fake::record(std::string(link_config_text)));
    EnvVar kavel_url("KAVEL_URL");
    const std::pair<std::string, std::string> cases[] = {
        { relay.base_url(), "/api/link/config" },
        { relay.base_url() + "/", "/api/link/config" },
        { relay.base_url() + "////", "/api/link/config" },
        { relay.base_url() + "/tenant/v2/", "/tenant/v2/api/link/config" },
    };
    for (const auto& [value, path] : cases) {
        SCOPED_TRACE(value);
        kavel_url.set(value);
        const size_t before = relay.count(path);
        auto link = fetch_link_config(base_url(), "u", "s");
        ASSERT_TRUE(link) << link.error().debug();
        EXPECT_EQ(relay.count(path), before + 1);
    }
    EXPECT_EQ(relay.requests().size(), std::size(cases));
}

TEST(RelayClient, EmptyOrMalformedBaseIsUnreachableWithoutSendingAnything)
{
    fake::FakeRelay relay;
    relay.answer("/api/activate", fake::record(std::string(activated_text)));
    const std::string host_port = relay.base_url().substr(std::string_view("http://").size());
    for (const std::string& base : { std::string(), host_port, "ftp://" + host_port, " " + relay.base_url() }) {
        SCOPED_TRACE(base);
        auto result = activate_server_code(base, "TR-ABCD-EFGH-JK23", "pc");
        ASSERT_FALSE(result);
        ASSERT_TRUE(unreachable(result.error())) << result.error().debug();
        EXPECT_TRUE(result.error().text().starts_with(could_not_reach_prefix(base))) << result.error().text();
        EXPECT_TRUE(result.error().text().ends_with(")"));
        EXPECT_GT(result.error().text().size(), could_not_reach_prefix(base).size() + 1);
    }
    EXPECT_TRUE(relay.requests().empty());
}

TEST(RelayClient, NoListenerIsUnreachable)
{
    const std::string base = "http://127.0.0.1:" + std::to_string(closed_port());
    auto result = redeem_client_code(base, "TR-ABCD-EFGH-JK23", "pc", 5000);
    ASSERT_FALSE(result);
    ASSERT_TRUE(unreachable(result.error())) << result.error().debug();
    EXPECT_TRUE(result.error().text().starts_with(could_not_reach_prefix(base))) << result.error().text();
}

// A proxy from the environment stands between this PC and the service: its answer to the tunnel
// request is no answer of the service, so a tunnel that fails is no refusal.
TEST(RelayClient, ProxyTunnelThatFailsIsUnreachable)
{
    const struct {
        const char* label;
        std::string_view answer;
    } cases[] = {
        { "tunnel opened, then no TLS", "HTTP/1.1 200 Connection established\r\n\r\n" },
        { "tunnel refused", "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n" },
        { "tunnel refused with a JSON error",
            "HTTP/1.1 403 Forbidden\r\nContent-Type: application/json\r\n"
            "Content-Length: 15\r\n\r\n{\"error\":\"no\"}" },
    };
    EnvVar https_proxy("https_proxy"), upper_https_proxy("HTTPS_PROXY"), no_proxy("no_proxy"),
        upper_no_proxy("NO_PROXY");
    upper_https_proxy.unset();
    no_proxy.unset();
    upper_no_proxy.unset();
    const std::string base = "https://relay.invalid";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fixtures::LoopbackServer proxy([&](int fd, fixtures::LoopbackServer& server) {
            server.read_until(fd, "\r\n\r\n");
            fixtures::send_bytes(fd, c.answer);
        });
        https_proxy.set("http://127.0.0.1:" + std::to_string(proxy.port()));
        auto result = fetch_link_config(base, "u", "s");
        ASSERT_FALSE(result);
        EXPECT_TRUE(unreachable(result.error())) << result.error().debug();
        EXPECT_TRUE(result.error().text().starts_with(could_not_reach_prefix(base))) << result.error().text();
        EXPECT_NE(proxy.received().find("CONNECT relay.invalid:443"), std::string::npos) << proxy.received();
    }
}

TEST(RelayClient, BodiesAreCompactWithKeysInByteOrder)
{
    fake::FakeRelay relay;
    relay.answer("/api/activate", fake::record(std::string(activated_text)));
    relay.answer("/api/remote/activate", fake::record(std::string(redeemed_text)));
    relay.answer("/api/link/config", fake::record(std::string(link_config_text)));
    const std::string base = relay.base_url();

    auto activated = activate_server_code(base, "TR-ABCD-EFGH-JK23", "PC-Küche");
    ASSERT_TRUE(activated) << activated.error().debug();
    EXPECT_EQ(*activated, (Activated { "Acme", "acme.example", { "link-user", "link-secret" } }));
    auto redeemed = redeem_client_code(base, "TR-ABCD-EFGH-JK23", "pc", 65535);
    ASSERT_TRUE(redeemed) << redeemed.error().debug();
    EXPECT_EQ(redeemed->visitor, (Visitor { 15433, "[visitor]\n" }));
    auto link = fetch_link_config(base, "link-user", "link \"secret\"");
    ASSERT_TRUE(link) << link.error().debug();
    EXPECT_EQ(link->version, "3");

    const auto sent = relay.requests();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].body, R"({"code":"TR-ABCD-EFGH-JK23","machine":"PC-Küche","providers":["frp"]})");
    EXPECT_EQ(sent[1].body, R"({"bindPort":65535,"code":"TR-ABCD-EFGH-JK23","machine":"pc"})");
    EXPECT_EQ(sent[2].body, R"({"secret":"link \"secret\"","sync":false,"user":"link-user"})");

    // Whatever order the keys were added in, at every level; bytes compare unsigned.
    json::Value body = json::Value::object();
    body["user"] = "u";
    body["sync"] = false;
    body["Zeta"] = 1;
    body["\xC3\xA9t\xC3\xA9"] = 2;
    body["nested"] = json::Value::object(
        { { "b", 1 }, { "a", json::Value::array({ json::Value::object({ { "y", 1 }, { "x", 2 } }) }) } });
    body["bindPort"] = 1;
    auto written = write_request_body(body);
    ASSERT_TRUE(written) << written.error().text();
    EXPECT_EQ(
        *written, R"({"Zeta":1,"bindPort":1,"nested":{"a":[{"x":2,"y":1}],"b":1},"sync":false,"user":"u","été":2})");
}

TEST(RelayClient, RequestCarriesOnlyContentTypeAndTheClientsOwnHeaders)
{
    fake::FakeRelay relay;
    relay.answer("/api/link/config", fake::record(std::string(link_config_text)));
    ASSERT_TRUE(fetch_link_config(relay.base_url(), "u", "s"));
    const auto sent = relay.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
    EXPECT_EQ(sent[0].header("Accept"), "*/*");
    EXPECT_FALSE(sent[0].header("User-Agent"));
    std::set<std::string> names;
    for (const auto& [name, value] : sent[0].headers) {
        std::string lower;
        for (char c : name)
            lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        names.insert(lower);
    }
    EXPECT_EQ(names, (std::set<std::string> { "accept", "content-length", "content-type", "host" }));
}

struct AnswerCase {
    const char* label;
    fake::Answer answer;
    uint16_t status;
    std::string message; // exactly, or the start of it when `prefix`
    bool prefix = false;
};

TEST(RelayClient, EveryRefusalForm)
{
    const std::string cannot_read = "Tovrin Kavel sent an answer this app cannot read: ";
    const AnswerCase cases[] = {
        { "404 with an error string", fake::error_answer(404, "This code is not known."), 404,
            "This code is not known." },
        { "403 with an empty error string", fake::error_answer(403, ""), 403, "" },
        { "401 with an error string", fake::error_answer(401, "Link moved."), 401, "Link moved." },
        { "error string kept exactly", fake::error_answer(409, "  Code used.\n"), 409, "  Code used.\n" },
        { "404 HTML page", fake::html_page(404), 404, "Tovrin Kavel refused (HTTP 404)." },
        { "502 HTML page", fake::html_page(502), 502, "Tovrin Kavel refused (HTTP 502)." },
        { "500 error as a number", fake::json_answer(500, R"({"error":42})"), 500, "Tovrin Kavel refused (HTTP 500)." },
        { "500 error null", fake::json_answer(500, R"({"error":null})"), 500, "Tovrin Kavel refused (HTTP 500)." },
        { "400 no error member", fake::json_answer(400, R"({"message":"x"})"), 400,
            "Tovrin Kavel refused (HTTP 400)." },
        { "400 array", fake::json_answer(400, R"([{"error":"x"}])"), 400, "Tovrin Kavel refused (HTTP 400)." },
        { "400 string", fake::json_answer(400, R"("error")"), 400, "Tovrin Kavel refused (HTTP 400)." },
        { "404 empty body", fake::json_answer(404, ""), 404, "Tovrin Kavel refused (HTTP 404)." },
        { "404 body breaks off", fake::breaking_off(fake::error_answer(404, "This code is not known.")), 404,
            "Tovrin Kavel refused (HTTP 404)." },
        { "304 without a location", fake::json_answer(304, ""), 304, "Tovrin Kavel refused (HTTP 304)." },
        { "invalid UTF-8 in the error", fake::json_answer(404, "{\"error\":\"bad \xFF byte\"}"), 404,
            "bad \xEF\xBF\xBD byte" },
        { "error beside an unknown member given twice",
            fake::json_answer(404, R"({"code":1,"error":"Gone.","code":{"a":1,"a":2}})"), 404, "Gone." },
        { "error given twice", fake::json_answer(404, R"({"error":"a","error":"b"})"), 404,
            "Tovrin Kavel refused (HTTP 404)." },
        { "200 without config", fake::record(R"({"version":"1","appAccess":false,"dbAccess":false,"remotePCs":0})"), 0,
            cannot_read + "missing field `config`" },
        { "200 version as a number",
            fake::record(R"({"config":"c","version":1,"appAccess":false,"dbAccess":false,"remotePCs":0})"), 0,
            cannot_read, true },
        { "200 HTML page",
            [] {
                auto a = fake::html_page(200);
                return a;
            }(),
            0, cannot_read, true },
        { "200 empty body", fake::record(""), 0, cannot_read, true },
        { "200 body breaks off", fake::breaking_off(fake::record(std::string(link_config_text))), 0, cannot_read,
            true },
        // The reader quotes the byte it stopped at, the first of a two-byte character.
        { "200 non-ASCII text", fake::record("\xC3\xA9t\xC3\xA9"), 0, cannot_read, true },
        { "200 invalid UTF-8", fake::record("\xFF\xFE"), 0, cannot_read, true },
        { "200 read field given twice",
            fake::record(
                R"({"config":"c","version":"1","appAccess":false,"dbAccess":false,"remotePCs":0,"version":"2"})"),
            0, cannot_read + "duplicate field `version`" },
    };
    fake::FakeRelay relay;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        relay.answer("/api/link/config", c.answer);
        auto result = fetch_link_config(relay.base_url(), "u", "s");
        ASSERT_FALSE(result);
        const Refused* refusal = refused(result.error());
        ASSERT_TRUE(refusal) << result.error().debug();
        EXPECT_EQ(refusal->status, c.status);
        if (c.prefix) {
            EXPECT_TRUE(refusal->message.starts_with(c.message)) << refusal->message;
            EXPECT_GT(refusal->message.size(), c.message.size()) << "the reader's description is missing";
        } else {
            EXPECT_EQ(refusal->message, c.message);
        }
        EXPECT_EQ(result.error().text(), refusal->message);
        EXPECT_TRUE(is_valid_utf8(refusal->message)) << refusal->message;
    }
}

TEST(RelayClient, UnknownMembersThatRepeatKeysAreIgnored)
{
    fake::FakeRelay relay;
    relay.answer("/api/remote/activate",
        fake::record(
            R"({"customerName":"Acme","pcName":"SERVER-PC","trace":1,"trace":{"id":[1],"id":{}},)"
            R"("visitor":{"bindPort":15433,"config":"[visitor]\n","proxy":{"p":1,"p":2}},"server":"127.0.0.1,15433"})"));
    auto redeemed = redeem_client_code(relay.base_url(), "TR-ABCD-EFGH-JK23", "pc", 5000);
    ASSERT_TRUE(redeemed) << redeemed.error().debug();
    EXPECT_EQ(redeemed->visitor, (Visitor { 15433, "[visitor]\n" }));
    EXPECT_EQ(redeemed->customer_name, "Acme");
}

// A huge text the reader stops in is quoted only in part in the message shown to the user.
TEST(RelayClient, UnreadableHugeAnswerIsDescribedBriefly)
{
    fake::FakeRelay relay;
    relay.answer("/api/link/config", fake::record(R"({"config":")" + std::string(1 << 20, 'x')));
    auto link = fetch_link_config(relay.base_url(), "u", "s");
    ASSERT_FALSE(link);
    const Refused* refusal = refused(link.error());
    ASSERT_TRUE(refusal) << link.error().debug().substr(0, 300);
    EXPECT_EQ(refusal->status, 0);
    EXPECT_TRUE(refusal->message.starts_with("Tovrin Kavel sent an answer this app cannot read: "))
        << refusal->message.substr(0, 300);
    EXPECT_NE(refusal->message.find(R"(last read: '"xxxx)"), std::string::npos) << refusal->message.substr(0, 300);
    EXPECT_LT(refusal->message.size(), 400u) << refusal->message.substr(0, 400);
}

TEST(RelayClient, AnySuccessStatusIsReadAsTheRecord)
{
    fake::FakeRelay relay;
    for (int status : { 200, 201, 299 }) {
        SCOPED_TRACE(status);
        relay.answer("/api/remote/activate", fake::json_answer(status, std::string(redeemed_text)));
        auto redeemed = redeem_client_code(relay.base_url(), "TR-ABCD-EFGH-JK23", "pc", 5000);
        ASSERT_TRUE(redeemed) << redeemed.error().debug();
        EXPECT_EQ(redeemed->db_kind, DbKind::SqlServer);
        EXPECT_EQ(redeemed->server, "127.0.0.1,15433");
    }
}

TEST(RelayClient, SlowAnswerWithinTheTimeOutIsTaken)
{
    fake::FakeRelay relay;
    relay.answer("/api/link/config", fake::slow(fake::record(std::string(link_config_text)), 1500ms));
    auto link = fetch_link_config(relay.base_url(), "u", "s");
    ASSERT_TRUE(link) << link.error().debug();
}

TEST(RelayClient, TimeOutCoversTheWholeAnswer)
{
    fake::FakeRelay relay;
    RelayOptions options;
    options.timeout = 2s;

    // No head within the time-out: the service was not reached.
    relay.answer("/api/link/config", fake::slow(fake::record(std::string(link_config_text)), 120s));
    auto silent = fetch_link_config(relay.base_url(), "u", "s", options);
    ASSERT_FALSE(silent);
    ASSERT_TRUE(unreachable(silent.error())) << silent.error().debug();
    EXPECT_TRUE(silent.error().text().starts_with(could_not_reach_prefix(relay.base_url()))) << silent.error().text();

    // The head came, the body did not finish: an empty body, and the status decides.
    auto stalling = fake::record(std::string(link_config_text));
    stalling.body_mode = fake::Answer::Body::Stalls;
    stalling.stall = 120s;
    relay.answer("/api/link/config", stalling);
    options.timeout = 6s; // room for the head to arrive on a loaded machine
    auto cut = fetch_link_config(relay.base_url(), "u", "s", options);
    ASSERT_FALSE(cut);
    ASSERT_TRUE(refused(cut.error())) << cut.error().debug();
    EXPECT_EQ(refused(cut.error())->status, 0);
    EXPECT_TRUE(cut.error().text().starts_with("Tovrin Kavel sent an answer this app cannot read: "));
}

TEST(RelayClient, RedirectsAreFollowedUpToTen)
{
    fake::FakeRelay relay;
    relay.answer("/api/activate", fake::redirect(307, "/moved/api/activate"));
    relay.answer("/moved/api/activate", fake::record(std::string(activated_text)));
    auto activated = activate_server_code(relay.base_url(), "TR-ABCD-EFGH-JK23", "pc");
    ASSERT_TRUE(activated) << activated.error().debug();
    const auto moved = relay.requests("/moved/api/activate");
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(moved[0].method, "POST");
    EXPECT_EQ(moved[0].body, R"({"code":"TR-ABCD-EFGH-JK23","machine":"pc","providers":["frp"]})");

    relay.answer("/api/link/config", fake::redirect(308, "/api/link/config"));
    auto looping = fetch_link_config(relay.base_url(), "u", "s");
    ASSERT_FALSE(looping);
    ASSERT_TRUE(unreachable(looping.error())) << looping.error().debug();
    EXPECT_EQ(relay.count("/api/link/config"), 11u);
}

TEST(RelayClient, RedirectWithinTheServiceTurnsIntoAGetOnlyFor301To303)
{
    fake::FakeRelay relay;
    for (int status : { 301, 302, 303, 307, 308 }) {
        const std::string moved = "/moved/" + std::to_string(status);
        relay.answer("/api/link/config", fake::redirect(status, relay.base_url() + moved));
        relay.answer(moved, fake::record(std::string(link_config_text)));
        auto link = fetch_link_config(relay.base_url(), "u", "link-secret");
        ASSERT_TRUE(link) << status << ": " << link.error().debug();
        const auto requests = relay.requests(moved);
        ASSERT_EQ(requests.size(), 1u) << status;
        EXPECT_EQ(requests[0].method, status <= 303 ? "GET" : "POST") << status;
        EXPECT_EQ(requests[0].body.find("link-secret") != std::string::npos, status > 303) << status;
    }
}

TEST(RelayClient, RedirectLeavingTheServicesSchemeHostOrPortIsTheAnswer)
{
    // A 307 or 308 would resend the body, link secret and all, to the other server; a 301 to 303
    // would take the other server's answer for the service's. Neither is followed: the redirect
    // is a refusal like any status outside 200 to 299.
    const auto certificate = fake::make_self_signed_certificate();
    fake::FakeRelay https(certificate);
    fake::FakeRelay plain;
    fake::FakeRelay elsewhere;
    RelayOptions trusting;
    trusting.extra_roots = certificate.cert_pem;
    for (auto* server : { &plain, &elsewhere })
        server->answer("/api/link/config", fake::record(std::string(link_config_text)));
    const std::string plain_port = plain.base_url().substr(plain.base_url().rfind(':'));
    struct Case {
        std::string name;
        fake::FakeRelay& from;
        int status;
        std::string location;
    };
    const Case cases[] = {
        { "https to http", https, 307, plain.base_url() + "/api/link/config" },
        { "another port, 307", plain, 307, elsewhere.base_url() + "/api/link/config" },
        { "another port, 308", plain, 308, elsewhere.base_url() + "/api/link/config" },
        { "another host name, same port", plain, 308, "http://localhost" + plain_port + "/api/link/config" },
        { "another port, 301", plain, 301, elsewhere.base_url() + "/api/link/config" },
        { "another port, 302", plain, 302, elsewhere.base_url() + "/api/link/config" },
        { "another port, 303", plain, 303, elsewhere.base_url() + "/api/link/config" },
    };
    for (const Case& c : cases) {
        c.from.answer("/api/link/config", fake::redirect(c.status, c.location));
        const size_t plain_before = plain.requests().size();
        const size_t elsewhere_before = elsewhere.requests().size();
        auto result = fetch_link_config(c.from.base_url(), "u", "link-secret", trusting);
        ASSERT_FALSE(result) << c.name;
        ASSERT_TRUE(refused(result.error())) << c.name << ": " << result.error().debug();
        EXPECT_EQ(refused(result.error())->status, c.status) << c.name;
        EXPECT_EQ(result.error().text(), refused_message(static_cast<uint16_t>(c.status))) << c.name;
        EXPECT_EQ(elsewhere.requests().size(), elsewhere_before) << c.name;
        EXPECT_EQ(plain.requests().size(), plain_before + (&c.from == &plain ? 1u : 0u)) << c.name;
    }
}

TEST(RelayClient, AnswerBodyBeyondTheLimitIsNotTaken)
{
    // The limit is far above any real answer; one beyond it is neither read nor kept.
    fake::FakeRelay relay;
    const auto padded = [](std::string_view json, size_t size) {
        std::string text(json);
        text.resize(size, ' ');
        return text;
    };
    struct Case {
        std::string name;
        fake::Answer answer;
        std::optional<std::pair<uint16_t, std::string>> refusal; // nothing: the record is read
    };
    const std::string error_json = R"({"error":"Link disabled."})";
    const Case cases[] = {
        { "a success of exactly the limit", fake::record(padded(link_config_text, relay_body_limit)), std::nullopt },
        { "a success one byte longer", fake::record(padded(link_config_text, relay_body_limit + 1)),
            std::pair<uint16_t, std::string> {
                0, "Tovrin Kavel sent an answer this app cannot read: the answer is longer than 16 MiB" } },
        { "a refusal of exactly the limit", fake::json_answer(403, padded(error_json, relay_body_limit)),
            std::pair<uint16_t, std::string> { 403, "Link disabled." } },
        { "a refusal one byte longer", fake::json_answer(403, padded(error_json, relay_body_limit + 1)),
            std::pair<uint16_t, std::string> { 403, refused_message(403) } },
    };
    for (const Case& c : cases) {
        relay.answer("/api/link/config", c.answer);
        auto link = fetch_link_config(relay.base_url(), "u", "s");
        if (!c.refusal) {
            EXPECT_TRUE(link) << c.name << ": " << link.error().debug();
            continue;
        }
        ASSERT_FALSE(link) << c.name;
        ASSERT_TRUE(refused(link.error())) << c.name << ": " << link.error().debug();
        EXPECT_EQ(refused(link.error())->status, c.refusal->first) << c.name;
        EXPECT_EQ(link.error().text(), c.refusal->second) << c.name;
    }
}

TEST(RelayClient, HttpsServerSignedByNoBuiltInRootIsUnreachable)
{
    const auto certificate = fake::make_self_signed_certificate();
    fake::FakeRelay relay(certificate);
    relay.answer("/api/link/config", fake::record(std::string(link_config_text)));

    auto refused_by_client = fetch_link_config(relay.base_url(), "u", "s");
    ASSERT_FALSE(refused_by_client);
    ASSERT_TRUE(unreachable(refused_by_client.error())) << refused_by_client.error().debug();
    const std::string& text = refused_by_client.error().text();
    EXPECT_TRUE(text.starts_with(could_not_reach_prefix(relay.base_url()))) << text;
    EXPECT_NE(text.find("SSL certificate problem"), std::string::npos) << text;
    EXPECT_TRUE(relay.requests().empty());

    // The same server is fine once its certificate is trusted: the refusal was about the root.
    RelayOptions trusting;
    trusting.extra_roots = certificate.cert_pem;
    auto link = fetch_link_config(relay.base_url(), "u", "s", trusting);
    ASSERT_TRUE(link) << link.error().debug();
    EXPECT_EQ(relay.count("/api/link/config"), 1u);
}

TEST(RelayClient, LinkSecretNeverAppearsInAnErrorText)
{
    const std::string secret = "Zq8-link-secret-9xW";
    const auto certificate = fake::make_self_signed_certificate();
    fake::FakeRelay https(certificate);
    fake::FakeRelay relay;
    const std::string bases[] = {
        relay.base_url(),
        https.base_url(),
        "http://127.0.0.1:" + std::to_string(closed_port()),
        "",
    };
    const fake::Answer answers[] = {
        fake::error_answer(403, "Link disabled."),
        fake::html_page(500),
        fake::json_answer(401, R"({"error":7})"),
        fake::record(R"({"config":"c"})"),
        fake::record(R"({"config":"c","version":"1","appAccess":false,"dbAccess":false,"remotePCs":0,"dbKind":"x"})"),
        fake::record("{\"config\":"),
        fake::breaking_off(fake::record(std::string(link_config_text))),
    };
    RelayOptions options;
    options.timeout = 10s;
    for (const auto& base : bases) {
        for (const auto& answer : answers) {
            relay.answer("/api/link/config", answer);
            https.answer("/api/link/config", answer);
            auto result = fetch_link_config(base, "link-user", secret, options);
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().text().find(secret), std::string::npos) << result.error().text();
            EXPECT_EQ(result.error().debug().find(secret), std::string::npos) << result.error().debug();
        }
    }
    // It was sent, though, where it belongs.
    ASSERT_FALSE(relay.requests().empty());
    EXPECT_NE(relay.requests().front().body.find(secret), std::string::npos);

    // A stored secret that is not UTF-8 cannot become a JSON body: nothing is sent, and the
    // writer's fault names a byte, not the secret.
    const size_t sent = relay.requests().size();
    const std::string broken = secret + "\xFF";
    auto unwritable = fetch_link_config(relay.base_url(), "link-user", broken, options);
    ASSERT_FALSE(unwritable);
    ASSERT_TRUE(unreachable(unwritable.error())) << unwritable.error().debug();
    EXPECT_EQ(unwritable.error().text().find(secret), std::string::npos) << unwritable.error().text();
    EXPECT_EQ(relay.requests().size(), sent);
}

TEST(RelayClient, ConcurrentCallsShareNothing)
{
    fake::FakeRelay relay;
    relay.answer("/api/link/config", fake::slow(fake::record(std::string(link_config_text)), 200ms));
    std::vector<std::thread> threads;
    std::atomic<int> ok { 0 };
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            if (fetch_link_config(relay.base_url(), "u", "s"))
                ++ok;
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(ok, 8);
}

TEST(KavelErrorForms, DisplayTextAndDebugForm)
{
    const KavelError gone { Unreachable { "Could not reach \"it\"." } };
    EXPECT_EQ(gone.text(), "Could not reach \"it\".");
    EXPECT_EQ(gone.refused_status(), std::nullopt);
    EXPECT_EQ(gone.debug(), R"(Unreachable("Could not reach \"it\"."))");
    const KavelError no { Refused { 404, "Not known." } };
    EXPECT_EQ(no.text(), "Not known.");
    EXPECT_EQ(no.refused_status(), 404);
    EXPECT_EQ(no.debug(), R"(Refused { status: 404, message: "Not known." })");
    EXPECT_EQ(no.to_error().text(), "Not known.");
}

TEST(RelayHostName, IsTheSystemsHostName)
{
    char buffer[257] = {};
    ASSERT_EQ(gethostname(buffer, 256), 0);
    EXPECT_EQ(host_name(), std::string(buffer));
    EXPECT_FALSE(host_name().empty());
}

} // namespace
} // namespace kavel
