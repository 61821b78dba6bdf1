// The API test's rules (path, method, key, address, judgements, the 1200-character cut), the call
// itself and the command test_api on a Core holding the share's report, against cpp-httplib
// servers (HTTP, and HTTPS with a certificate trusted beside the built-in roots) and raw loopback
// servers that keep the request bytes.

#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "commands/test_api.hpp"
#include "core_harness.hpp"
#include "loopback_server.hpp"
#include "test_files.hpp"

using namespace kavel;
using namespace std::chrono_literals;
namespace fx = kavel::fixtures;
using fx::LoopbackServer;

namespace {

// The texts in this group are written out in full and matched whole or by their beginning, so a
// change of wording in the program must be made here too.
const std::string kKeyProblem
    = "The relay refused the key: it is missing, revoked, mistyped or belongs to another server. "
      "The room API may also be off for this server in Tovrin Kavel (the room \u2192 Apps & APIs).";
const std::string kTunnelProblem
    = "The relay took the key, but the API on the server PC did not answer through the link. "
      "See the API check above; the link may also be reconnecting.";
const std::string kOutsideApi
    = "Kavel forwards paths under /api/ only, e.g. /api/products. To reach every path, give the "
      "API its own address in Tovrin Kavel.";
const std::string kSpaces = "A path has no spaces, e.g. /api/products.";
const std::string kPasteKey
    = "Paste an app key. Create one in Tovrin Kavel: the room \u2192 Apps & APIs \u2192 New key.";
// Expected in three cases that look alike to the user: no share address is passed to the plan, the
// share has no report yet, or its report has app_access off.
const std::string kNoApi = "This server has no room API. Add one in Tovrin Kavel: the room \u2192 Apps & APIs.";
const std::string kMethods = "Use GET, POST or HEAD here.";

std::string repeat(std::string_view piece, size_t n)
{
    std::string out;
    for (size_t i = 0; i < n; ++i)
        out.append(piece);
    return out;
}

// Counts the bytes that do not continue a UTF-8 character, that is, those whose top two bits are
// not 10. The euro sign is E2 82 AC: E2 counts, 82 and AC do not, so it adds 1. The text must be
// valid UTF-8 for the count to mean characters.
size_t code_points(std::string_view text)
{
    size_t n = 0;
    for (char c : text)
        n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

// A cpp-httplib server on a free loopback port that records what it was sent.
class ApiServer {
public:
    ApiServer()
    {
        // One request per connection: the server closes it after the answer, so no idle connection
        // outlives a call.
        server.set_keep_alive_max_count(1);
        auto record = [this](const httplib::Request& request, httplib::Response& response) {
            {
                // The lock covers the copy alone and is released before answer() runs, so a slow
                // answer does not hold up last() or count(). The request is stored before it is
                // answered, so a caller that has its answer will find the request here.
                std::lock_guard lock(mutex);
                requests.push_back(request);
            }
            answer(request, response);
        };
        // cpp-httplib sends HEAD requests to the GET handlers as well and leaves the body out of
        // the answer, so this line also serves the HEAD tests.
        server.Get(".*", record);
        server.Post(".*", record);
        // The port is bound before the thread starts, so it is final, and base() is usable, as
        // soon as the constructor returns.
        port = static_cast<uint16_t>(server.bind_to_any_port("127.0.0.1"));
        thread = std::thread([this] { server.listen_after_bind(); });
        // Waits for the accept loop. A stop() that came before the loop was running could go
        // unheeded and leave the destructor waiting in join().
        while (!server.is_running())
            std::this_thread::sleep_for(5ms);
    }
    ~ApiServer()
    {
        // stop() must come first, since it is what makes listen_after_bind() return and lets
        // join() finish. The members the handlers use are destroyed after that.
        server.stop();
        thread.join();
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
    // Gives back a copy, so the test can look at it without the lock while the server goes on.
    // With no request recorded it is a blank Request, whose empty fields fail the comparisons
    // instead of crashing the test.
    httplib::Request last()
    {
        std::lock_guard lock(mutex);
        return requests.empty() ? httplib::Request {} : requests.back();
    }
    size_t count()
    {
        std::lock_guard lock(mutex);
        return requests.size();
    }

    using Answer = std::function<void(const httplib::Request&, httplib::Response&)>;
    // Not guarded by the mutex: a test that wants another answer must set it before its first
    // call, while no handler can be reading it.
    Answer answer = [](const httplib::Request&, httplib::Response& r) { r.set_content("hello", "text/plain"); };
    httplib::Server server;
    uint16_t port = 0;

private:
    std::thread thread;
    std::mutex mutex;
    std::vector<httplib::Request> requests;
};

// Answers for every judgement of an API call; the long 502 page is `long_502` bytes.
ApiServer::Answer judged_answers(size_t long_502)
{
    // Captures the length by value, because the returned function is kept by the server and runs
    // long after this call has ended.
    return [long_502](const httplib::Request& request, httplib::Response& response) {
        const std::string& p = request.path;
        if (p == "/api/error") {
            response.status = 500;
            response.set_content("boom", "text/plain");
        } else if (p == "/api/relay-key") {
            // The body names the key header, and that is what makes a 401 the relay's refusal. The
            // next case has the same status without the name and counts as the API's own answer.
            response.status = 401;
            response.set_content("{\"error\":\"missing or invalid X-Kavel-Key\"}", "application/json");
        } else if (p == "/api/own-401") {
            response.status = 401;
            response.set_content("{\"error\":\"login first\"}", "application/json");
        } else if (p == "/api/empty-502") {
            // An empty body is under the 200-byte limit, so this 502 is blamed on the relay. The
            // long page below reaches the limit and passes as the API's own error.
            response.status = 502;
        } else if (p == "/api/long-502") {
            response.status = 502;
            response.set_content(repeat("b", long_502), "text/plain");
        } else if (p == "/api/frp") {
            response.status = 404;
            // The signature comes after 1500 characters (3000 bytes), beyond the 1200 that are
            // shown. The tunnel problem can be found only if the whole body is judged before it is
            // cut.
            response.set_content(repeat("\u00e9", 1500) + "<p>Faithfully yours, frp.</p>", "text/html");
        } else if (p == "/api/long") {
            // 5000 characters of three bytes each, 15000 bytes in all, so a cut made in bytes
            // would give a different text from one made in characters.
            response.set_content(repeat("\u20ac", 5000), "text/plain; charset=utf-8");
        } else {
            response.set_content("hello", "text/plain");
        }
    };
}

ApiCallOptions plain_http() { return ApiCallOptions { .allow_plain_http = true }; }

ApiRequest get(std::string base, std::string path, std::string key = "k-123")
{
    // The base names the address in error texts, while the joined URL is the one called. base is
    // copied, not moved, because it is needed for both.
    return ApiRequest { ApiMethod::Get, base, base + path, std::move(key) };
}

} // namespace

TEST(ApiTestRules, PathsAndRoutes)
{
    // A row fills either result or error, and the loop picks its checks by whether result is set.
    // An empty {} in the result place therefore means the path must be refused.
    struct Case {
        std::string path, route;
        std::optional<std::string> result, error;
    };
    // An empty or blank path gives the route's start: "/" for exactly "host", "/api/" for other
    // routes, even "Host". A missing leading slash is added before the prefix is judged, so
    // "api/products" passes while "products" becomes "/products" and is refused on the api route.
    // The prefix is case-sensitive and ends at a slash or the end of the text: "/api" passes,
    // "/apix" and "/API/x" do not. Outer white space is trimmed; inner white space, Unicode blanks
    // included, is refused.
    const Case cases[] = {
        { "", "host", "/", {} },
        { "", "api", "/api/", {} },
        { "", "", "/api/", {} },
        { "   ", "Host", "/api/", {} },
        { "products", "host", "/products", {} },
        { "products", "api", {}, kOutsideApi },
        { "api/products", "api", "/api/products", {} },
        { "/api", "api", "/api", {} },
        { "/apix", "api", {}, kOutsideApi },
        { "/API/x", "api", {}, kOutsideApi },
        { "  /api/products \t", "api", "/api/products", {} },
        { "/api/my products", "api", {}, kSpaces },
        { "/my products", "host", {}, kSpaces },
        { "/api/a\tb", "api", {}, kSpaces },
        { "/api/a\u00a0b", "api", {}, kSpaces },
        { "/api/a\u3000b", "api", {}, kSpaces },
        // A line break cannot end the request line: it is white space, and refused.
        { "/api/x HTTP/1.1\r\nHost: evil.example\r\n", "api", {}, kSpaces },
        { "/api/x\r\nX-Evil: 1", "host", {}, kSpaces },
        // Paths that look like an address stay a path behind the base address.
        { "//evil.example/api/", "host", "//evil.example/api/", {} },
        { "//evil.example/api/", "api", {}, kOutsideApi },
        { "@evil.example", "host", "/@evil.example", {} },
        { "@evil.example/api/", "api", {}, kOutsideApi },
        { "/api/../admin", "api", "/api/../admin", {} },
    };
    for (const auto& c : cases) {
        const auto result = normalize_api_path(c.path, c.route);
        if (c.result) {
            // ASSERT rather than EXPECT, because the next line reads the value, which a refused
            // path does not have.
            ASSERT_TRUE(result) << c.path;
            EXPECT_EQ(*result, *c.result) << c.path;
        } else {
            ASSERT_FALSE(result) << c.path;
            EXPECT_EQ(result.error().text(), *c.error) << c.path;
        }
    }
}

TEST(ApiTestRules, Methods)
{
    struct Case {
        std::string typed;
        std::optional<ApiMethod> method;
    };
    // Nothing typed means GET. Unlike the path and the key, the method is not trimmed, so a single
    // blank before or after it is enough for a refusal. Upper-casing does not remove accents: the
    // accented E stays a different letter from E.
    const Case cases[] = {
        { "", ApiMethod::Get },
        { "GET", ApiMethod::Get },
        { "get", ApiMethod::Get },
        { "Post", ApiMethod::Post },
        { "head", ApiMethod::Head },
        // Unicode upper-casing: the long s is an S, and the "st" ligature is ST.
        { "po\u017Ft", ApiMethod::Post },
        { "po\uFB06", ApiMethod::Post },
        { " GET", std::nullopt },
        { "GET ", std::nullopt },
        { "PUT", std::nullopt },
        { "DELETE", std::nullopt },
        { "GET\r\nX-Evil: 1", std::nullopt },
        { "G\u00c9T", std::nullopt },
    };
    for (const auto& c : cases) {
        const auto method = parse_api_method(c.typed);
        if (c.method) {
            ASSERT_TRUE(method) << c.typed;
            EXPECT_EQ(*method, *c.method) << c.typed;
        } else {
            ASSERT_FALSE(method) << c.typed;
            EXPECT_EQ(method.error().text(), kMethods);
        }
    }
}

TEST(ApiTestRules, PlanChecksInOrderAndBuildsTheAddress)
{
    // The fields are the app URL, the hostname and the route, in that order.
    const ShareApiAddress share { "https://room.example/", "pc.example", "api" };
    {
        const auto plan = plan_api_test(std::nullopt, "srv", "/api/x", "key", "GET");
        ASSERT_FALSE(plan);
        EXPECT_EQ(plan.error().text(), kNoApi);
    }
    // The path is judged before the key, the key before the method.
    EXPECT_EQ(plan_api_test(share, "srv", "/x", "", "PUT").error().text(), kOutsideApi);
    // Several inputs are wrong at once here, so the text that comes back shows which check ran
    // first. The key of blanks and a tab is empty once trimmed and is refused like a missing one.
    EXPECT_EQ(plan_api_test(share, "srv", "/api/x", " \t ", "PUT").error().text(), kPasteKey);
    EXPECT_EQ(plan_api_test(share, "srv", "/api/x", "", "GET").error().text(), kPasteKey);
    EXPECT_EQ(plan_api_test(share, "srv", "/api/x", "key", "PUT").error().text(), kMethods);

    struct Case {
        ShareApiAddress share;
        std::string path, url, base;
    };
    const Case cases[] = {
        { share, "/api/products", "https://room.example/api/products", "https://room.example/" },
        { { "https://room.example///", "", "api" }, "", "https://room.example/api/", "https://room.example///" },
        { { "", "pc.example", "host" }, "", "https://pc.example/", "https://pc.example" },
        { { "", "", "api" }, "api/v1", "https://relay.example:7000/api/v1", "https://relay.example:7000" },
    };
    for (const auto& c : cases) {
        // The key is typed with white space around it and the method in lower case, so each row
        // also checks that the plan holds their cleaned forms.
        const auto plan = plan_api_test(c.share, "relay.example:7000", c.path, "  secret-key \n", "post");
        ASSERT_TRUE(plan) << c.url;
        EXPECT_EQ(plan->url, c.url);
        EXPECT_EQ(plan->base, c.base);
        EXPECT_EQ(plan->key, "secret-key");
        EXPECT_EQ(plan->method, ApiMethod::Post);
    }
}

TEST(ApiTestRules, RelayAnswerJudgements)
{
    struct Case {
        uint16_t status;
        std::string body;
        // Without a value the answer counts as the API's own, whatever its status, as the rows
        // with 500 show.
        std::optional<std::string> problem;
    };
    const std::string frp_page
        = "<html><body>The page you requested was not found.<p>Faithfully yours, frp.</p></body></html>";
    const std::string relay_502 = "The relay could not reach the server PC (HTTP 502). Is it switched on and sharing?";
    // The order of the checks matters: a 401 that names the key header wins over the frp signature
    // when a body has both. The signature then counts at any length and even with status 200. What
    // remains is a 502, 503 or 504 with a body under 200 bytes: 199 is the relay's problem, 200 is
    // not. The header name is matched in its exact case, so "x-kavel-key" is no match.
    const Case cases[] = {
        { 200, "fine", std::nullopt },
        { 500, "boom", std::nullopt },
        { 401, "{\"error\":\"missing or invalid X-Kavel-Key\"}", kKeyProblem },
        { 401, "{\"error\":\"unauthorized\"}", std::nullopt },
        { 401, "x-kavel-key", std::nullopt },
        { 404, frp_page, kTunnelProblem },
        { 502, frp_page + repeat("x", 500), kTunnelProblem },
        { 200, repeat("\u00e9", 2000) + "Faithfully yours, frp", kTunnelProblem },
        { 401, "X-Kavel-Key Faithfully yours, frp", kKeyProblem },
        { 502, "", relay_502 },
        { 503, "Service Unavailable",
            "The relay could not reach the server PC (HTTP 503). Is it switched on and sharing?" },
        { 504, repeat("a", 199), "The relay could not reach the server PC (HTTP 504). Is it switched on and sharing?" },
        { 502, repeat("a", 200), std::nullopt },
        // 100 characters but 200 bytes: the limit is in bytes.
        { 502, repeat("\u00e9", 100), std::nullopt },
        { 500, "", std::nullopt },
    };
    // Only the first 40 bytes of the body go into the failure message, since some rows hold
    // thousands.
    for (const auto& c : cases)
        EXPECT_EQ(relay_answer_problem(c.status, c.body), c.problem) << c.status << " " << c.body.substr(0, 40);
}

TEST(ApiTestRules, CutAtCodePointsAndJson)
{
    // Two-byte characters come first, then four-byte ones. A cut after 1200 bytes would leave just
    // 600 of the first kind, and 1200 of the second kind take 4800 bytes.
    const std::string text = repeat("\u00e9", 2500) + repeat("\U0001F600", 2500);
    EXPECT_EQ(first_characters(text, 1200), repeat("\u00e9", 1200));
    EXPECT_EQ(first_characters(repeat("\U0001F600", 5000), 1200), repeat("\U0001F600", 1200));
    EXPECT_EQ(first_characters("short", 1200), "short");
    EXPECT_EQ(first_characters("", 1200), "");

    // The output is compared as text, which fixes the order of the members, the quotes being
    // escaped, the accented letter staying plain UTF-8 and an absent problem written as null
    // instead of being left out.
    const ApiTestResult result { true, 200, "https://x/api/", 17, "caf\u00e9 \"q\"", std::nullopt };
    EXPECT_EQ(*json::write_compact(api_test_result_json(result)),
        "{\"ok\":true,\"status\":200,\"url\":\"https://x/api/\",\"ms\":17,\"body\":\"caf\u00e9 "
        "\\\"q\\\"\",\"problem\":null}");
    // With no status the member is still there, as null, so a reader of the JSON finds the same
    // six members in both cases.
    const ApiTestResult failed { false, std::nullopt, "u", 0, "", "p" };
    EXPECT_EQ(*json::write_compact(api_test_result_json(failed)),
        "{\"ok\":false,\"status\":null,\"url\":\"u\",\"ms\":0,\"body\":\"\",\"problem\":\"p\"}");
}

TEST(ApiTestRules, CouldNotReachDropsEveryLeadingHttps)
{
    EXPECT_EQ(could_not_reach_api("https://https://room.example", "timeout"),
        "Could not reach room.example. Check this PC's internet connection. (timeout)");
    EXPECT_EQ(could_not_reach_api("http://room.example", "x"),
        "Could not reach http://room.example. Check this PC's internet connection. (x)");
}

TEST(ApiTestCall, AnswersAndJudgements)
{
    ApiServer api;
    // 200 bytes is the shortest body that no longer passes for the relay's own page, so
    // /api/long-502 must come back without a problem.
    api.answer = judged_answers(200);
    struct Case {
        std::string path;
        uint16_t status;
        std::optional<std::string> problem;
    };
    const Case cases[] = {
        { "/api/error", 500, std::nullopt },
        { "/api/relay-key", 401, kKeyProblem },
        { "/api/own-401", 401, std::nullopt },
        { "/api/empty-502", 502, "The relay could not reach the server PC (HTTP 502). Is it switched on and sharing?" },
        { "/api/long-502", 502, std::nullopt },
        { "/api/frp", 404, kTunnelProblem },
    };
    for (const auto& c : cases) {
        const auto result = call_api(get(api.base(), c.path), plain_http());
        ASSERT_TRUE(result) << c.path << ": " << result.error().text();
        EXPECT_EQ(result->status, c.status) << c.path;
        EXPECT_EQ(result->problem, c.problem) << c.path;
        // ok means that no problem was found, not that the status is a success: the plain 500 and
        // the API's own 401 are both ok.
        EXPECT_EQ(result->ok, !c.problem) << c.path;
        EXPECT_EQ(result->url, api.base() + c.path);
    }

    // The body holds 1200 of the 1500 leading characters and nothing of the signature, although
    // the same answer was judged a tunnel problem in the table above.
    const auto frp = call_api(get(api.base(), "/api/frp"), plain_http());
    EXPECT_EQ(frp->body, repeat("\u00e9", 1200));
    const auto long_body = call_api(get(api.base(), "/api/long"), plain_http());
    ASSERT_TRUE(long_body);
    EXPECT_EQ(code_points(long_body->body), 1200u);
    EXPECT_EQ(long_body->body, repeat("\u20ac", 1200));
}

TEST(ApiTestCall, SendsTheKeyAndUserAgentWithEachMethod)
{
    ApiServer api;
    // The query must arrive as a query: the server splits it off, so the path is seen without it
    // and page has the value 2.
    auto result = call_api(get(api.base(), "/api/products?page=2"), plain_http());
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->body, "hello");
    auto seen = api.last();
    EXPECT_EQ(seen.method, "GET");
    EXPECT_EQ(seen.path, "/api/products");
    EXPECT_EQ(seen.get_param_value("page"), "2");
    EXPECT_EQ(seen.get_header_value("X-Kavel-Key"), "k-123");
    EXPECT_EQ(seen.get_header_value("User-Agent"), "Tovrin-Kavel-Connect");

    // A POST goes out with no body, yet it must state a length of 0, or a server could wait for
    // one or refuse the request. With nothing to describe, it has no Content-Type.
    result = call_api(ApiRequest { ApiMethod::Post, api.base(), api.base() + "/api/orders", "k-456" }, plain_http());
    ASSERT_TRUE(result) << result.error().text();
    seen = api.last();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.body, "");
    EXPECT_EQ(seen.get_header_value("Content-Length"), "0");
    EXPECT_FALSE(seen.has_header("Content-Type"));
    EXPECT_EQ(seen.get_header_value("X-Kavel-Key"), "k-456");

    // The GET handler would answer "hello", but a HEAD answer has headers only. The missing body
    // must not be taken for one that was cut short, so the call still succeeds.
    result = call_api(ApiRequest { ApiMethod::Head, api.base(), api.base() + "/api/", "k" }, plain_http());
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->body, "");
    EXPECT_TRUE(result->ok);
}

TEST(ApiTestCall, TimeCoversTheWholeBody)
{
    ApiServer api;
    api.answer = [](const httplib::Request&, httplib::Response& response) {
        // The provider is called again until it calls done(). The first call, at offset 0, sends 6
        // bytes; the second, at offset 6, waits and then ends the body. Being chunked, the answer
        // gives no length, so the client must read on to the last chunk.
        response.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
            if (offset == 0) {
                sink.write("first ", 6);
                return true;
            }
            // The pause falls after the headers and the first bytes, so a clock stopped at either
            // would show far less than the 300 ms expected below.
            std::this_thread::sleep_for(300ms);
            sink.write("second", 6);
            sink.done();
            return true;
        });
    };
    const auto result = call_api(get(api.base(), "/api/slow"), plain_http());
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->body, "first second");
    EXPECT_GE(result->ms, 300u);
}

TEST(ApiTestCall, NoAnswer)
{
    // Nobody listens on this port, so the connection itself fails.
    const uint16_t port = fx::unused_port();
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    auto result = call_api(get(base, "/api/"), plain_http());
    ASSERT_FALSE(result);
    // Only the beginning is compared, because the reason in the brackets comes from the failure
    // and can differ between systems.
    EXPECT_TRUE(
        result.error().text().starts_with("Could not reach " + base + ". Check this PC's internet connection. ("))
        << result.error().text();

    // A server that takes the request and never answers: the time-out ends the wait.
    LoopbackServer silent([](int fd, LoopbackServer& s) { s.wait_until_closed(fd); });
    const std::string silent_base = "https://https://127.0.0.1:" + std::to_string(silent.port());
    auto options = plain_http();
    // Short, since the test sits through the whole time-out.
    options.timeout = 500ms;
    result = call_api(
        ApiRequest { ApiMethod::Get, silent_base, "http://127.0.0.1:" + std::to_string(silent.port()) + "/api/", "k" },
        options);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().text().starts_with(
        "Could not reach 127.0.0.1:" + std::to_string(silent.port()) + ". Check this PC's internet connection. ("))
        << result.error().text();
}

TEST(ApiTestCall, TheProgramSpeaksOnlyHttpsWithCheckedCertificates)
{
    ApiServer api;
    // Called without options, as the program does, so plain HTTP is off. The count of 0 below
    // shows that the request, and with it the key, did not reach the server.
    auto result = call_api(get(api.base(), "/api/"));
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().text().starts_with("Could not reach " + api.base() + ".")) << result.error().text();
    EXPECT_EQ(api.count(), 0u);

    fx::TempDir dir;
    // Writes cert.pem and key.pem into the folder. The certificate vouches for itself, so no
    // built-in root leads to it, and it must be handed over as an extra root to be accepted.
    ASSERT_TRUE(fx::make_self_signed_certificate(dir.path()));
    const std::string cert = (dir.path() / "cert.pem").string(), key = (dir.path() / "key.pem").string();
    httplib::SSLServer tls(cert.c_str(), key.c_str());
    tls.Get(".*", [](const httplib::Request&, httplib::Response& r) { r.set_content("secure", "text/plain"); });
    const auto port = static_cast<uint16_t>(tls.bind_to_any_port("127.0.0.1"));
    std::thread thread([&] { tls.listen_after_bind(); });
    while (!tls.is_running())
        std::this_thread::sleep_for(5ms);
    const std::string base = "https://127.0.0.1:" + std::to_string(port);

    // Not in the built-in roots: refused before anything is sent.
    result = call_api(get(base, "/api/"));
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().text().starts_with("Could not reach 127.0.0.1:" + std::to_string(port) + "."))
        << result.error().text();
    // Trusted beside the built-in roots (the test's seam): answered.
    result = call_api(get(base, "/api/"), ApiCallOptions { .extra_roots = fx::read_file(cert) });
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->body, "secure");
    // The thread uses tls by reference, so it has to be stopped and joined before tls goes out of
    // scope.
    tls.stop();
    thread.join();
}

TEST(ApiTestCall, RedirectsAreNotFollowed)
{
    // Declared before api, and so destroyed after it, because api's answer refers to this server.
    ApiServer elsewhere;
    ApiServer api;
    api.answer = [&](const httplib::Request&, httplib::Response& response) {
        response.set_redirect(elsewhere.base() + "/api/stolen", 302);
    };
    const auto result = call_api(get(api.base(), "/api/"), plain_http());
    ASSERT_TRUE(result) << result.error().text();
    // The redirect is reported as the API's answer and is ok. Had it been followed, the key header
    // could have gone to the other server, which must see no request.
    EXPECT_EQ(result->status, 302);
    EXPECT_TRUE(result->ok);
    EXPECT_EQ(elsewhere.count(), 0u);
}

TEST(ApiTestCall, BodyThatBreaksOffOrRunsPastTheLimitIsEmpty)
{
    // A body cut short, and one that never ends: the status stands, the body is the empty text, and
    // the endless one is let go at the relay's answer limit instead of being read until the time-out.
    const struct {
        std::string_view name;
        bool endless;
    } cases[] = { { "cut short", false }, { "endless", true } };
    for (const auto& c : cases) {
        // Declared before the server whose thread adds to it, so it outlives that thread. It is
        // atomic because the test reads it while the thread may still be sending.
        std::atomic<size_t> sent { 0 };
        LoopbackServer server([&](int fd, LoopbackServer& s) {
            // Takes in the request up to the blank line that ends its headers before answering.
            s.read_until(fd, "\r\n\r\n");
            if (!c.endless) {
                // Announces 100 bytes and sends 10, so the body ends 90 bytes early.
                fx::send_bytes(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten b");
                return;
            }
            fx::send_bytes(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000000000000\r\n\r\n");
            const std::string piece(64 * 1024, 'x');
            // Sends until the client closes its end and send() fails. MSG_NOSIGNAL makes that an
            // error return; otherwise the SIGPIPE signal would end the test program.
            while (::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) > 0)
                sent += piece.size();
        });
        const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
        auto options = plain_http();
        // Long enough that the time-out is not what stops the endless body; the size limit has to
        // do it.
        options.timeout = 60s;
        const auto result = call_api(get(base, "/api/"), options);
        ASSERT_TRUE(result) << c.name << ": " << result.error().text();
        EXPECT_EQ(result->status, 200) << c.name;
        EXPECT_EQ(result->body, "") << c.name;
        EXPECT_TRUE(result->ok) << c.name;
        // Bytes sent are not yet bytes read: some wait in the socket buffers when the client hangs
        // up. The factor of 4 leaves room for them and still catches a client that goes on
        // reading. In the short case the counter stays 0.
        EXPECT_LT(sent.load(), 4 * relay_body_limit) << c.name;
    }
}

namespace {

// A plain HTTP server on 127.0.0.1 that keeps the head of every request and answers "ok"; and the
// head the API test sends for a request line and key.
struct HeadRecorder {
    // The order of the members matters. The server's thread uses the mutex and the list as soon as
    // the server exists, so both are declared before it and destroyed after it; host and base need
    // its port and so come later.
    std::mutex mutex;
    std::vector<std::string> heads;
    LoopbackServer server { [this](int fd, LoopbackServer& s) {
        const std::string head = s.read_until(fd, "\r\n\r\n");
        {
            // The head is stored before the answer goes out, so once a call has returned, count()
            // and last() already include it.
            std::lock_guard lock(mutex);
            heads.push_back(head);
        }
        // "Connection: close" gives each request a connection of its own, so connections and
        // stored heads can be compared as numbers.
        fx::send_bytes(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    } };
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    const std::string base = "http://" + host;

    size_t count()
    {
        std::lock_guard lock(mutex);
        return heads.size();
    }
    std::string last()
    {
        std::lock_guard lock(mutex);
        return heads.empty() ? std::string() : heads.back();
    }
    // The complete head, headers in their order and the blank line included. Tests compare it as a
    // whole, so one extra, missing or moved header fails them.
    std::string expected(const std::string& line, const std::string& key = "k") const
    {
        return line + "\r\nHost: " + host + "\r\nAccept: */*\r\nX-Kavel-Key: " + key
            + "\r\nUser-Agent: Tovrin-Kavel-Connect\r\n\r\n";
    }
};

} // namespace

// What actually goes on the wire, byte for byte, for typed texts that try to leave their place.
TEST(ApiTestSafety, TypedTextsCannotChangeHostHeadersOrRequest)
{
    HeadRecorder wire;
    const std::string& base = wire.base;
    // The "host" route lets through paths outside /api/, so texts such as "@evil.example" get as
    // far as the wire and can be checked there.
    const ShareApiAddress share { base, "", "host" };
    // Makes one call and returns the head it produced. The count must rise by exactly one, so that
    // the head belongs to this call and no second request was slipped in.
    const auto head_for = [&](const ApiRequest& request) {
        const size_t before = wire.count();
        const auto result = call_api(request, plain_http());
        EXPECT_TRUE(result) << request.url << ": " << (result ? "" : result.error().text());
        EXPECT_EQ(wire.count(), before + 1);
        return wire.last();
    };

    struct Case {
        std::string typed, request_line;
    };
    // Dot segments are sent as typed. Bytes outside plain printable ASCII are percent-encoded: the
    // accented e is C3 A9 and becomes %C3%A9. Escapes already typed are neither decoded nor
    // encoded again, so %0D%0A stays harmless text in the path. The literal with control
    // characters is split because "\x01b" would be read as one longer hex escape.
    const Case cases[] = {
        { "//evil.example/api/", "GET //evil.example/api/ HTTP/1.1" },
        { "@evil.example", "GET /@evil.example HTTP/1.1" },
        { "/api/../admin", "GET /api/../admin HTTP/1.1" },
        { "/api/caf\u00e9", "GET /api/caf%C3%A9 HTTP/1.1" },
        { std::string("/api/a\x01"
                      "b\x7f"
                      "c"),
            "GET /api/a%01b%7Fc HTTP/1.1" },
        { "/api/x%0D%0AX-Evil:%201", "GET /api/x%0D%0AX-Evil:%201 HTTP/1.1" },
    };
    for (const auto& c : cases) {
        const auto plan = plan_api_test(share, "server", c.typed, "k", "GET");
        ASSERT_TRUE(plan) << c.typed;
        EXPECT_EQ(head_for(*plan), wire.expected(c.request_line)) << c.typed;
    }

    // A path with a line break is refused before anything is sent.
    const auto split = plan_api_test(share, "server", "/api/x HTTP/1.1\r\nHost: evil.example", "k", "GET");
    ASSERT_FALSE(split);
    EXPECT_EQ(split.error().text(), kSpaces);

    // A key with a line break (or another control) is not sent at all: no answer, the "Could not reach" text.
    for (const std::string& key :
        std::vector<std::string> { "abc\r\nX-Evil: 1", "abc\nX-Evil: 1", "a\rb", std::string("a\0b", 3), "a\x7f" }) {
        // The plan accepts these keys, since it trims only their ends; it is call_api that refuses
        // them. The key with a zero byte is built with its length, 3, because a bare literal would
        // end at that byte.
        const auto plan = plan_api_test(share, "server", "/api/", key, "GET");
        ASSERT_TRUE(plan);
        const size_t before = wire.count();
        const auto result = call_api(*plan, plain_http());
        ASSERT_FALSE(result);
        EXPECT_TRUE(
            result.error().text().starts_with("Could not reach " + base + ". Check this PC's internet connection. ("))
            << result.error().text();
        EXPECT_EQ(wire.count(), before);
    }
    // Blanks and tabs inside a key are valid header text and go out unchanged.
    const auto spaced = plan_api_test(share, "server", "/x", "  a b\tc  ", "GET");
    ASSERT_TRUE(spaced);
    // The blanks around the key are trimmed by the plan; the blank and the tab inside it remain.
    EXPECT_EQ(head_for(*spaced), wire.expected("GET /x HTTP/1.1", "a b\tc"));
    // As many connections as stored requests: together with the unchanged counts above, the
    // refused keys did not cause even an idle connection.
    EXPECT_EQ(wire.server.connections(), static_cast<int>(wire.count()));
}

namespace {

// With access false the report can still carry an address, which is how the tests show that the
// switch is respected on its own.
ShareReport api_report(std::string app_url, std::string hostname, std::string route, bool access = true)
{
    ShareReport report;
    report.link.version = "1";
    report.link.app_access = access;
    report.link.app_url = std::move(app_url);
    report.link.hostname = std::move(hostname);
    report.link.app_route = std::move(route);
    return report;
}

// The command on a Core whose share "5a0000000001" (server `server`) has the given report, if any.
struct ApiCommand {
    test::Harness h;
    explicit ApiCommand(
        std::optional<ShareReport> report, std::string server = "relay.example:7000", std::string extra_roots = {})
        : h(test::check_timings(), std::nullopt, std::move(extra_roots))
    {
        // The share is added in any case. Without a report it is a known connection whose API
        // address is not known, which is a different refusal from an unknown id.
        h.add_share(test::share("5a0000000001", "link-user", std::move(server)));
        if (report)
            h.core.put_share_report("5a0000000001", std::move(*report));
    }
    // Runs the command to its end on the harness's runtime and returns its result. Plain HTTP is
    // allowed here so that the command can reach the loopback servers.
    Result<json::Value> run(
        std::string path, std::string key = "k-123", std::string method = "GET", std::string id = "5a0000000001")
    {
        return test::run_sync(h.runtime,
            test_api(h.core, std::move(id), std::move(path), std::move(key), std::move(method), plain_http()));
    }
    // With the program's own client settings.
    Result<json::Value> run_as_program(std::string path, std::string key = "k-123", std::string method = "GET")
    {
        return test::run_sync(
            h.runtime, test_api(h.core, "5a0000000001", std::move(path), std::move(key), std::move(method)));
    }
};

} // namespace

TEST(ApiTestCommand, RefusalsInTheirOrder)
{
    {
        ApiCommand c(std::nullopt);
        // A connection that exists but is not a share, for the refusal that differs from
        // "Connection not found."
        c.h.add_client(test::client("c00000000001", 14333, DbKind::SqlServer, test::relay_server));
        c.h.add_share(test::share("ab0000000003"));
        c.h.core.put_share_report("ab0000000003", api_report("https://room.example", "", "api", false));
        // No report was put for this share. The next line has one, with an address but with access
        // off, and must read the same.
        EXPECT_EQ(test::error_text(c.run("/api/")), kNoApi);
        EXPECT_EQ(test::error_text(c.run("/api/", "k", "GET", "ab0000000003")), kNoApi);
        EXPECT_EQ(test::error_text(c.run("/api/", "k", "GET", "nope")), "Connection not found.");
        EXPECT_EQ(
            test::error_text(c.run("/api/", "k", "GET", "c00000000001")), "Only a shared server has an API to test.");
        // Kept for last, because the calls after it cannot read the connections any more. The
        // share still has no report, so getting the read error instead of the missing-API text
        // shows that the store is read first.
        c.h.corrupt_store();
        EXPECT_EQ(test::error_text(c.run("/api/")), "read connections.json");
        EXPECT_EQ(c.h.notes->load(), 0);
    }
    ApiServer api;
    ApiCommand c(api_report(api.base(), "", "api"));
    struct Case {
        std::string path, key, method, text;
    };
    // The early rows are wrong in more than one input, which checks through the command that path,
    // key and method are judged in this order.
    const Case cases[] = {
        { "/x", "", "PUT", kOutsideApi },
        { "/api/my products", "", "PUT", kSpaces },
        { "/api/x", " \t ", "PUT", kPasteKey },
        { "/api/x", "k", "PUT", kMethods },
        { "/api/x", "k", " GET", kMethods },
    };
    for (const auto& k : cases)
        EXPECT_EQ(test::error_text(c.run(k.path, k.key, k.method)), k.text) << k.path;
    // The address is a real, listening server, so the count shows that the refusals came before
    // any request.
    EXPECT_EQ(api.count(), 0u);
}

// Every judgement, through the share report's address (an appUrl ending in "/").
TEST(ApiTestCommand, JudgementsThroughTheShareAddress)
{
    ApiServer api;
    // 250 bytes is above the 200-byte limit for the relay's page and below the 1200-character cut,
    // so the body must come back whole and without a problem.
    api.answer = judged_answers(250);
    // The app URL wins over the hostname, and its trailing slash must not double the one that
    // starts the path.
    ApiCommand c(api_report(api.base() + "/", "ignored.example", "api"));
    struct Case {
        std::string path, method;
        uint16_t status;
        std::optional<std::string> problem;
        std::string body;
    };
    // The methods vary in case, and an empty one means GET. /api/long is asked for twice: GET
    // shows 1200 of its 5000 characters, HEAD shows none.
    const Case cases[] = {
        { "/api/error", "get", 500, std::nullopt, "boom" },
        { "/api/relay-key", "GET", 401, kKeyProblem, "{\"error\":\"missing or invalid X-Kavel-Key\"}" },
        { "/api/own-401", "GET", 401, std::nullopt, "{\"error\":\"login first\"}" },
        { "/api/empty-502", "GET", 502,
            "The relay could not reach the server PC (HTTP 502). Is it switched on and sharing?", "" },
        { "/api/long-502", "GET", 502, std::nullopt, repeat("b", 250) },
        { "/api/frp", "GET", 404, kTunnelProblem, repeat("\u00e9", 1200) },
        { "/api/long", "", 200, std::nullopt, repeat("\u20ac", 1200) },
        { "/api/long", "head", 200, std::nullopt, "" },
        { "api/products", "Post", 200, std::nullopt, "hello" },
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.path + " " + k.method);
        const auto result = c.run(k.path, "  k-123 ", k.method);
        ASSERT_TRUE(result) << test::error_text(result);
        const json::Value& v = *result;
        // Mirrors the slash the command adds to a path typed without one, as in the last row.
        const std::string path = k.path.starts_with('/') ? k.path : "/" + k.path;
        EXPECT_EQ(v["ok"], !k.problem);
        EXPECT_EQ(v["status"], k.status);
        EXPECT_EQ(v["url"], api.base() + path);
        EXPECT_EQ(v["body"], k.body);
        // The member must be there and hold null when there is no problem.
        EXPECT_EQ(v["problem"], k.problem ? json::Value(*k.problem) : json::Value(nullptr));
        EXPECT_TRUE(v["ms"].is_number_unsigned());
        // The members in their order, nothing else.
        std::vector<std::string> keys;
        // Walks the members in the order the value keeps them, so this also relies on json::Value
        // not sorting its keys; sorted, "body" would come first.
        for (auto it = v.begin(); it != v.end(); ++it)
            keys.push_back(it.key());
        EXPECT_EQ(keys, (std::vector<std::string> { "ok", "status", "url", "ms", "body", "problem" }));
        const auto seen = api.last();
        EXPECT_EQ(seen.path, path);
        EXPECT_EQ(seen.get_header_value("X-Kavel-Key"), "k-123");
        EXPECT_EQ(seen.get_header_value("User-Agent"), "Tovrin-Kavel-Connect");
    }
    // The last row typed "Post", so the request recorded last must carry the upper-case method.
    EXPECT_EQ(api.last().method, "POST");
    EXPECT_EQ(c.h.notes->load(), 0);
}

// Without an appUrl the address is "https://" and the hostname, or the connection's server; the
// program's own client speaks HTTPS only and checks the certificate (here trusted beside the
// built-in roots, as for the relay calls).
TEST(ApiTestCommand, HttpsAddressFromTheHostnameOrTheServer)
{
    fx::TempDir certs;
    ASSERT_TRUE(fx::make_self_signed_certificate(certs.path()));
    const std::string cert = (certs.path() / "cert.pem").string(), key = (certs.path() / "key.pem").string();
    httplib::SSLServer tls(cert.c_str(), key.c_str());
    std::mutex mutex;
    std::vector<std::string> paths;
    tls.Get(".*", [&](const httplib::Request& request, httplib::Response& response) {
        // The handler runs on a server thread, so the list is filled under the lock.
        std::lock_guard lock(mutex);
        paths.push_back(request.path);
        response.set_content("secure", "text/plain");
    });
    const auto port = static_cast<uint16_t>(tls.bind_to_any_port("127.0.0.1"));
    std::thread thread([&] { tls.listen_after_bind(); });
    while (!tls.is_running())
        std::this_thread::sleep_for(5ms);
    const std::string host = "127.0.0.1:" + std::to_string(port);
    {
        // The hostname is used and "server.example" is not. The path of blanks counts as empty,
        // which on the "host" route gives "/".
        ApiCommand c(api_report("", host, "host"), "server.example", fx::read_file(cert));
        const auto result = c.run_as_program("  ");
        ASSERT_TRUE(result) << test::error_text(result);
        EXPECT_EQ((*result)["url"], "https://" + host + "/");
        EXPECT_EQ((*result)["body"], "secure");
    }
    {
        // With neither app URL nor hostname, the connection's server is the address, and an empty
        // route behaves like "api", so the path becomes "/api/".
        ApiCommand c(api_report("", "", ""), host, fx::read_file(cert));
        const auto result = c.run_as_program("");
        ASSERT_TRUE(result) << test::error_text(result);
        EXPECT_EQ((*result)["url"], "https://" + host + "/api/");
        EXPECT_EQ((*result)["ok"], true);
    }
    {
        // Not trusted: no answer, and the text names the address without its scheme.
        ApiCommand c(api_report("", "", ""), host);
        EXPECT_TRUE(test::error_text(c.run_as_program("/api/x"))
                        .starts_with("Could not reach " + host + ". Check this PC's internet connection. ("));
    }
    {
        // A plain-HTTP appUrl is not called by the program.
        ApiServer api;
        ApiCommand c(api_report(api.base(), "", "api"));
        EXPECT_TRUE(test::error_text(c.run_as_program("/api/")).starts_with("Could not reach " + api.base() + "."));
        EXPECT_EQ(api.count(), 0u);
    }
    tls.stop();
    thread.join();
    // Read without the lock, since the server's thread has been joined. The two entries are the
    // trusted calls; the one with the untrusted certificate broke off before sending its path.
    EXPECT_EQ(paths, (std::vector<std::string> { "/", "/api/" }));
}

// What goes on the wire from the command for typed texts that try to leave their place.
TEST(ApiTestSafety, TheCommandKeepsTypedTextsInTheirPlace)
{
    HeadRecorder wire;
    const std::string& base = wire.base;
    ApiCommand c(api_report(base, "", "host"));
    struct Sent {
        std::string path, request_line;
    };
    // Behind the base address, "@", a second "//" or a port is just path text: the Host header in
    // expected() stays that of the loopback server in every row.
    const Sent sent[] = {
        { "//evil.example/api/", "GET //evil.example/api/ HTTP/1.1" },
        { "@evil.example", "GET /@evil.example HTTP/1.1" },
        { "//user@evil.example:80/", "GET //user@evil.example:80/ HTTP/1.1" },
        { "/x%0D%0AX-Evil:%201", "GET /x%0D%0AX-Evil:%201 HTTP/1.1" },
    };
    for (const auto& k : sent) {
        const auto result = c.run(k.path, "k");
        ASSERT_TRUE(result) << k.path << ": " << test::error_text(result);
        EXPECT_EQ((*result)["url"], base + (k.path.starts_with('/') ? k.path : "/" + k.path));
        // Stops the test when nothing has arrived, so that the comparison below is made with a
        // real head.
        ASSERT_NE(wire.count(), 0u);
        EXPECT_EQ(wire.last(), wire.expected(k.request_line)) << k.path;
    }
    // Taken after the accepted calls, so that the checks at the end can show that the refused ones
    // added neither a request nor a connection.
    const size_t before = wire.count();
    struct Refused {
        std::string path, key, method, text;
    };
    const std::string unreachable = "Could not reach " + base + ". Check this PC's internet connection. (";
    // Paths and methods are refused by the plan with a fixed text. Keys pass the plan and fail in
    // the call, whose text ends in a varying reason, so the loop compares beginnings.
    const Refused refused[] = {
        { "/x HTTP/1.1\r\nHost: evil.example", "k", "GET", kSpaces },
        { "/x\r\nX-Evil: 1", "k", "GET", kSpaces },
        { "/x", "k\r\nX-Evil: 1", "GET", unreachable },
        { "/x", "k\nX-Evil: 1", "GET", unreachable },
        { "/x", "k", "GET\r\nX-Evil: 1", kMethods },
        { "/x", "k", "GET /admin", kMethods },
    };
    for (const auto& k : refused) {
        const auto text = test::error_text(c.run(k.path, k.key, k.method));
        EXPECT_TRUE(text.starts_with(k.text)) << k.path << " / " << k.key << " / " << k.method << ": " << text;
    }
    EXPECT_EQ(wire.count(), before);
    // Each accepted call used one connection, so equality with the earlier count means the refused
    // ones opened none.
    EXPECT_EQ(wire.server.connections(), static_cast<int>(before));
}
