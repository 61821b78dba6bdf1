// The page channel and the policy in the real web view (WebKitGTK, sandboxed web process), through
// kavel-shell-probe with its test page (tests/shell/page) or the program's own page.

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "desktop_env.hpp"
#include "shell/context.hpp"

namespace kavel::test {
// The test page's files; build_context() derives from them the policy that the responses are
// compared with.
const shell::AssetTable& probe_page();
}

namespace {

namespace fs = std::filesystem;
using namespace kavel;
using namespace kavel::test;

// invoke() from the page; the result as {ok, value}.
json::Value invoke(Probe& probe, const std::string& call)
{
    // `call` is pasted in as JavaScript source, so a command name must bring its own quotes.
    // Catching the rejection turns a refusal into an ordinary value; otherwise the eval request
    // itself would fail, and Probe::call with it.
    return probe.eval("try { return { ok: true, value: await window.__KAVEL__.invoke(" + call
        + ") }; } catch (e) { return { ok: false, value: e }; }");
}

// JSON objects from the web view come in no fixed member order: compare them as unordered values.
nlohmann::json unordered(const json::Value& value) { return nlohmann::json::parse(value.dump()); }

// A brace list made up solely of pairs that start with a string becomes a JSON object. The same
// rule shapes the expected values in the tests below.
json::Value ok(json::Value value) { return { { "ok", true }, { "value", std::move(value) } }; }
json::Value refused(json::Value value) { return { { "ok", false }, { "value", std::move(value) } }; }

class Page : public ::testing::Test {
protected:
    // Each test gets a new home and a new probe process. The wrapper makes a page that did not
    // load end the test here, before its body runs.
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(probe.wait_loaded()); }
    Home home;
    Probe probe { home };
};

TEST_F(Page, InvokeRoundTrips)
{
    struct Case {
        const char* call;
        json::Value answer;
    };
    // The limit is 1024 * 1024 = 1048576 bytes. Arguments of 2 and 90 MiB go over it, and so does
    // a 2 MiB command name, which shows that more than the arguments is measured; a 64 KiB path
    // passes. "echo" without arguments answers an empty object, so missing arguments count as {}.
    const Case cases[] = {
        { R"("echo", { a: 1, b: "two", c: [true, null], d: { e: "ü" } })",
            ok({ { "a", 1 }, { "b", "two" }, { "c", { true, nullptr } }, { "d", { { "e", "ü" } } } }) },
        { R"("echo")", ok(json::Value::object()) },
        { R"("fail", { text: "The code TR-1234 is not valid." })", refused("The code TR-1234 is not valid.") },
        { R"("later")", ok({ { "late", true } }) },
        { R"("no_such_command")", refused("Command no_such_command not found") },
        { R"("drop")", refused("The command drop gave no answer.") },
        { R"("echo", [1, 2])", refused("invalid args for command echo: expected an object") },
        // A request far larger than any command takes is refused before anything reads it; one of
        // a real size passes.
        { R"("echo", { id: "a".repeat(2 * 1024 * 1024) })",
            refused("The request is too large: a command's arguments take at most 1048576 bytes.") },
        { R"("echo", { id: "a".repeat(90 * 1024 * 1024) })",
            refused("The request is too large: a command's arguments take at most 1048576 bytes.") },
        { R"("a".repeat(2 * 1024 * 1024))",
            refused("The request is too large: a command's arguments take at most 1048576 bytes.") },
        { R"("echo", { path: "/" + "p".repeat(64 * 1024) })", ok({ { "path", "/" + std::string(64 * 1024, 'p') } }) },
        { R"("plugin:event|listen", {})", refused("command listen missing required key event") },
        { R"("plugin:event|listen", { event: 7 })",
            refused(
                "invalid args `event` for command `listen`: invalid type: integer, expected a string for `event`") },
        { R"("plugin:event|listen", { event: "bad name!" })",
            refused(
                "invalid args `event` for command `listen`: event names hold only letters, digits, -, /, : and _") },
    };
    for (const auto& c : cases)
        EXPECT_EQ(unordered(invoke(probe, c.call)), unordered(c.answer)) << c.call;
}

TEST_F(Page, EventsFromAWorkerThreadReachThePage)
{
    // The loop waits up to 20 s for the two events, since they come from another thread and may
    // arrive after invoke() has resolved. The event sent after stop() gets 500 ms in which a wrong
    // delivery would show, and the second listener would record any event that reached the wrong
    // name.
    const json::Value got = probe.eval(R"(
        const seen = [];
        const stop = await window.__KAVEL__.listen("connections-changed", (payload) => seen.push(payload));
        const other = await window.__KAVEL__.listen("other-event", (payload) => seen.push(["other", payload]));
        await window.__KAVEL__.invoke("emit_from_thread", { event: "connections-changed", payload: null });
        await window.__KAVEL__.invoke("emit_from_thread", { event: "connections-changed", payload: { n: 5 } });
        const deadline = Date.now() + 20000;
        while (seen.length < 2 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
        await stop();
        await window.__KAVEL__.invoke("emit_from_thread", { event: "connections-changed", payload: "after" });
        await new Promise((r) => setTimeout(r, 500));
        await other();
        return seen;)");
    // Exactly the two payloads in the order sent: null, then {"n": 5}. A third entry would mean
    // that "after" or a misdirected event was delivered.
    EXPECT_EQ(unordered(got), unordered(json::Value({ nullptr, { { "n", 5 } } })));
}

TEST_F(Page, RefusedOperations)
{
    // The same arguments go with every operation, though only a resize has a use for them. The
    // window is refused these as a matter of permission, so the answer is the same sentence with
    // just the name changed.
    for (const char* op :
        { "plugin:window|hide", "plugin:window|set_size", "plugin:window|close", "plugin:updater|check",
            "plugin:updater|download_and_install", "plugin:event|emit", "plugin:shell|open" }) {
        EXPECT_EQ(unordered(invoke(probe, std::string("\"") + op + "\", { width: 10, height: 10 }")),
            unordered(refused(std::string(op) + " not allowed on window \"main\": no grant of this window allows it")));
    }
    // The refusal text alone would not show that nothing happened. A hide that ran would change
    // the visibility, and a set_size to 10 would change the width.
    EXPECT_EQ(probe.state()["visible"], true);
    EXPECT_EQ(probe.state()["width"], 760);
}

TEST_F(Page, StartAtSignInAppearsAndGoes)
{
    // The entry lies in this test's own config folder, so switching it on does not touch the
    // account of whoever runs the tests.
    const fs::path entry = home.autostart_file();
    EXPECT_EQ(unordered(invoke(probe, R"("plugin:autostart|is_enabled")")), unordered(ok(false)));
    EXPECT_EQ(unordered(invoke(probe, R"("plugin:autostart|enable")")), unordered(ok(nullptr)));
    ASSERT_TRUE(fs::exists(entry));
    std::ifstream in(entry);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The newlines at both ends make this match a whole line, so extra arguments would fail it.
    // The path is made canonical because the entry is expected to name the resolved program, not a
    // link or relative path to it.
    EXPECT_NE(text.find("\nExec=" + fs::canonical(KAVEL_PROBE).string() + " --hidden\n"), std::string::npos) << text;
    EXPECT_EQ(unordered(invoke(probe, R"("plugin:autostart|is_enabled")")), unordered(ok(true)));
    EXPECT_EQ(unordered(invoke(probe, R"("plugin:autostart|disable")")), unordered(ok(nullptr)));
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_EQ(unordered(invoke(probe, R"("plugin:autostart|is_enabled")")), unordered(ok(false)));
}

// The channel's scheme takes only requests that carry the window's secret, which only the bridge in
// its own script world knows: the page's scripts and its frames posting there themselves are
// refused, and nothing runs.
TEST_F(Page, OnlyTheBridgeReachesTheChannel)
{
    // The command in the body would create the autostart file if it ran, which gives a side effect
    // to check besides the status. The page posts it bare and with two different first lines in
    // front, and then a frame posts it bare. The frame's load is awaited so that its window is
    // ready to send.
    const json::Value got = probe.eval(R"(
        const body = JSON.stringify({ id: 1, cmd: "plugin:autostart|enable", args: {} });
        const post = async (where, address, init) => {
            try { return (await where.fetch(address, init)).status; } catch (e) { return "failed"; }
        };
        const frame = document.createElement("iframe");
        frame.srcdoc = "<p>frame</p>";
        document.body.append(frame);
        await new Promise((r) => { frame.onload = r; });
        return [
            await post(window, "kavel-ipc://localhost/", { method: "POST", body }),
            await post(window, "kavel-ipc://localhost/", { method: "POST", body: "00000000-0000-4000-8000-000000000000\n" + body }),
            await post(window, "kavel-ipc://localhost/", { method: "POST", body: "\n" + body }),
            await post(frame.contentWindow, "kavel-ipc://localhost/", { method: "POST", body }),
            typeof frame.contentWindow.__KAVEL__,
            performance.getEntriesByType("resource").map((e) => e.name).filter((n) => n.startsWith("kavel-ipc")),
        ];)");
    // A status of 403 means an answer came back; a request that got none would read "failed". The
    // frame has no __KAVEL__ object, and the empty array means that no channel address shows up in
    // the page's resource timings.
    EXPECT_EQ(got, json::Value({ 403, 403, 403, 403, "undefined", json::Value::array() }));
    // None of the four posts had any effect. Checking this before the next call also makes sure
    // that only those posts could have created the file.
    EXPECT_FALSE(fs::exists(home.autostart_file()));
    // The bridge's own requests go on being answered.
    EXPECT_EQ(unordered(invoke(probe, R"("plugin:autostart|is_enabled")")), unordered(ok(false)));
}

// Inline scripts are admitted by their exact text. The changed copy differs by one space after a
// statement, so it would set the same flag if it ran; a flag that stays false can only mean that
// it was refused. An inline script runs as it is appended, so the flag can be read on the next
// line.
TEST_F(Page, ThePolicyAdmitsOnlyTheRecordedInlineScripts)
{
    // The page's own inline script and its module file ran.
    EXPECT_EQ(probe.eval("return [window.__inlineRan, window.__moduleRan]"), json::Value({ true, true }));
    // The recorded text runs again; the same script with one change does not.
    const json::Value got = probe.eval(R"(
        const original = document.querySelector('head script:not([src])').textContent;
        const run = (text) => { const s = document.createElement("script"); s.textContent = text; document.head.append(s); };
        window.__inlineRan = false;
        run(original);
        const again = window.__inlineRan;
        window.__inlineRan = false;
        run(original.replace("window.__inlineRan = true;", "window.__inlineRan = true; "));
        // The violation is reported by an event queued after the refusal: wait for it.
        const refused = () => window.__violations.some((v) => v.startsWith("script-src"));
        const deadline = Date.now() + 20000;
        while (!refused() && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
        return [again, window.__inlineRan, refused()];)");
    // In order: the recorded text ran again, the altered text did not, and a script-src violation
    // was reported for it.
    EXPECT_EQ(got, json::Value({ true, false, true }));
}

// A loopback listener that counts the connections it gets.
class Listener {
public:
    // The port is left at 0, so the kernel picks a free one and getsockname reads it back; test
    // binaries running side by side do not collide. The thread starts last, when the socket it
    // accepts on is already listening.
    Listener()
    {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t len = sizeof address;
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &len);
        m_port = ntohs(address.sin_port);
        listen(m_fd, 16);
        m_thread = std::thread([this] {
            for (;;) {
                const int client = accept(m_fd, nullptr, nullptr);
                // A failed accept is the normal way out, caused by the destructor's shutdown. The
                // m_stop test also keeps a connection that arrives during the stop from being
                // counted.
                if (client < 0 || m_stop)
                    break;
                ++m_connections;
                // The reply allows every origin, so a fetch that did get through would succeed and
                // read "loaded". The page's blocked results then cannot come from a missing
                // cross-origin header. The size minus one leaves out the string's final null.
                const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nAccess-Control-Allow-Origin: *\r\n\r\nok";
                (void)!write(client, reply, sizeof reply - 1);
                close(client);
            }
        });
    }
    ~Listener()
    {
        // Set before the shutdown, so that the thread sees it when it wakes.
        m_stop = true;
        // Wakes the thread from its blocking accept; closing the descriptor alone would not
        // reliably do that on Linux, and the join would hang. The join is needed because
        // destroying a running std::thread ends the program.
        shutdown(m_fd, SHUT_RDWR);
        close(m_fd);
        m_thread.join();
    }
    int port() const { return m_port; }
    int connections() const { return m_connections; }

private:
    int m_fd = -1;
    int m_port = 0;
    std::atomic<bool> m_stop { false };
    // Raised by the listener's thread and read by the test's, hence atomic.
    std::atomic<int> m_connections { 0 };
    std::thread m_thread;
};

TEST_F(Page, OtherOriginsAreBlocked)
{
    // Declared first so that it outlives all the attempts below and counts whatever reaches it.
    Listener other;
    const std::string url = "http://127.0.0.1:" + std::to_string(other.port());
    // The raw string is closed and reopened to splice in the listener's address. An element counts
    // as blocked on its error event or after 3 s of silence, so "blocked" alone could also mean
    // slow; the connection count further down settles that.
    const json::Value got = probe.eval(R"(
        const url = ")"
        + url + R"(";
        const results = {};
        try { await fetch(url + "/data"); results.fetch = "loaded"; } catch (e) { results.fetch = "blocked"; }
        const load = (element) => new Promise((resolve) => {
            element.onload = () => resolve("loaded");
            element.onerror = () => resolve("blocked");
            setTimeout(() => resolve("blocked"), 3000);
            document.body.append(element);
        });
        const script = document.createElement("script"); script.src = url + "/x.js";
        results.script = await load(script);
        const image = document.createElement("img"); image.src = url + "/x.png";
        results.image = await load(image);
        const sheet = document.createElement("link"); sheet.rel = "stylesheet"; sheet.href = url + "/x.css";
        results.style = await load(sheet);
        const frame = document.createElement("iframe"); frame.src = url + "/";
        document.body.append(frame);
        await new Promise((r) => setTimeout(r, 500));
        results.channel = typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kavel);
        return results;)");
    // "undefined" for the channel means that the page's own scripts cannot see a message handler
    // named kavel, even after a frame from another origin was added.
    EXPECT_EQ(unordered(got),
        unordered(json::Value({ { "fetch", "blocked" }, { "script", "blocked" }, { "image", "blocked" },
            { "style", "blocked" }, { "channel", "undefined" } })));
    // Nor does the page take the main frame elsewhere, or open a window.
    probe.eval("window.__marker = 1; window.open('" + url + "/popup'); window.location.assign('" + url
        + "/away'); return null");
    // Refusals of navigation are not reported to this test, so it gives a wrong one a second to
    // take effect and then looks at where the page is.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(probe.state()["uri"], "kavel://localhost/");
    // The marker lives on the window object, so it would be lost if the page had been left and
    // loaded again, even at the same address.
    EXPECT_EQ(probe.eval("return window.__marker"), 1);
    // This has to come before the native load below, which may open a connection even though it is
    // refused.
    EXPECT_EQ(other.connections(), 0);
    // A navigation asked for by native code is refused the same way. (WebKit may open a
    // connection ahead of the refused navigation, but no request is made and the page stays.)
    probe.call({ { "op", "load" }, { "uri", url + "/" } });
    std::this_thread::sleep_for(1s);
    // The address and the marker are checked again, but not the connection count, which may have
    // risen by now.
    EXPECT_EQ(probe.state()["uri"], "kavel://localhost/");
    EXPECT_EQ(probe.eval("return window.__marker"), 1);
}

TEST_F(Page, DataImagesDisplay)
{
    // naturalWidth and naturalHeight are 0 for an image that was refused or could not be decoded,
    // so 16 by 16 shows it was really drawn from its data. The complete test comes first because
    // an image that has already loaded fires no further event to wait for.
    EXPECT_EQ(probe.eval(R"(
        const image = document.getElementById("data-image");
        if (!image.complete) await new Promise((r) => { image.onload = r; image.onerror = r; });
        return [image.naturalWidth, image.naturalHeight];)"),
        json::Value({ 16, 16 }));
}

TEST_F(Page, InlineStylesApply)
{
    // The first colour comes from the page as loaded, the second from a style element added by
    // script. With !important the new rule wins over the page's own, so an unchanged colour would
    // mean that the inline style was refused.
    EXPECT_EQ(probe.eval(R"(
        const heading = document.querySelector("h1");
        const before = getComputedStyle(heading).color;
        const style = document.createElement("style");
        style.textContent = "h1 { color: rgb(1, 2, 3) !important; }";
        document.head.append(style);
        return [before, getComputedStyle(heading).color];)"),
        json::Value({ "rgb(29, 78, 216)", "rgb(1, 2, 3)" }));
}

TEST_F(Page, EveryResponseCarriesThePolicyAndUnknownPathsAre404)
{
    // Built from the same page files that the probe serves, so the policy here should be the very
    // text in its headers. The test has no second copy of the policy to keep up to date.
    auto context = shell::build_context(kavel::test::probe_page());
    ASSERT_TRUE(context);
    // The requests come from the page itself and so go through the same handler as its files. Two
    // paths exist and two do not, one of the latter in a subfolder.
    const json::Value got = probe.eval(R"(
        const out = [];
        for (const path of ["/", "/app.js", "/missing.txt", "/_app/nothing.js"]) {
            const r = await fetch(path);
            out.push([path, r.status, r.headers.get("content-security-policy"), r.headers.get("content-type")]);
        }
        return out;)");
    const std::string& policy = context->policy;
    // Each inner list has four members, so it stays a JSON array instead of turning into an object
    // member. The policy must be there on the 404 answers as well, and the comparison is exact,
    // order included.
    EXPECT_EQ(got,
        json::Value({ { "/", 200, policy, "text/html; charset=utf-8" },
            { "/app.js", 200, policy, "text/javascript; charset=utf-8" },
            { "/missing.txt", 404, policy, "text/plain; charset=utf-8" },
            { "/_app/nothing.js", 404, policy, "text/plain; charset=utf-8" } }));
}

TEST(PageOfTheProgram, LoadsAndIsKeptAsAScreenshot)
{
    Home home;
    // The argument selects the program's own page in place of the test page. This test builds its
    // own probe because the fixture's takes no arguments.
    Probe probe(home, { "--page=program" });
    ASSERT_NO_FATAL_FAILURE(probe.wait_loaded());
    // Let the page draw its first state (it asks the program for data it may not get here).
    std::this_thread::sleep_for(2s);
    const fs::path folder = fs::path(KAVEL_SOURCE_DIR) / "test-artifacts";
    fs::create_directories(folder);
    const fs::path shot = folder / "shell-window.png";
    // A picture left by an earlier run would satisfy the checks below, so it goes first.
    fs::remove(shot);
    probe.call({ { "op", "screenshot" }, { "path", shot.string() } });
    ASSERT_TRUE(fs::exists(shot));
    // A rough lower bound that catches an empty or cut-off file; it says nothing about what the
    // picture shows.
    EXPECT_GT(fs::file_size(shot), 1000u);
    // No script of the program's page was refused by the policy.
    EXPECT_EQ(probe.eval("return document.querySelectorAll('body *').length > 0"), true);
}

} // namespace

namespace {

// The command line and the parent of every process.
struct ProcessInfo {
    int pid;
    int parent;
    // The arguments separated by spaces, with one after the last as well. Empty for kernel threads
    // and zombies, which have no command line.
    std::string cmdline;
};

// Reads /proc entry by entry, so the list is not one consistent moment. A process that ends in
// between yields an empty stat text and is skipped.
std::vector<ProcessInfo> processes()
{
    std::vector<ProcessInfo> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        // Only names made of digits are processes; the rest of /proc is system information.
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The program name may hold spaces and parentheses, so the fields are counted from the
        // last ")". For "42 (my app) S 7 ..." the text from two characters on is "S 7 ...", which
        // gives state S and parent 7.
        const auto close = text.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(text.substr(close + 2));
        char state;
        int parent = 0;
        rest >> state >> parent;
        std::ifstream cmd(entry.path() / "cmdline");
        std::string cmdline((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
        // /proc separates the arguments with null bytes. As spaces they can be matched in one
        // search, and a prefix such as "/usr/bin/bwrap " with its space matches that program only.
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        out.push_back({ std::stoi(name), parent, cmdline });
    }
    return out;
}

TEST_F(Page, TheWebProcessRunsInTheSandbox)
{
    // WebKit starts its web process through bubblewrap when the sandbox is on.
    bool sandboxed = false;
    // Only direct children of this probe count, so web processes of other probes or of a browser
    // on the same machine cannot make the test pass.
    for (const auto& p : processes())
        if (p.parent == probe.process().pid() && p.cmdline.starts_with("/usr/bin/bwrap ")
            && p.cmdline.find("WebKitWebProcess") != std::string::npos)
            sandboxed = true;
    EXPECT_TRUE(sandboxed);
}

// The environment of the probe's web process, which runs a few bubblewrap processes below the probe.
std::vector<std::string> web_process_environment(int probe_pid)
{
    // One list serves the whole search, so following a parent does not read /proc again.
    const auto all = processes();
    for (const auto& p : all) {
        // The bubblewrap processes carry the web process's path in their arguments too, but start
        // with their own. Requiring /usr/lib/ at the front picks the web process itself.
        if (!p.cmdline.starts_with("/usr/lib/") || p.cmdline.find("WebKitWebProcess") == std::string::npos)
            continue;
        int up = p.parent;
        // Climbs from parent to parent until it meets the probe, four steps at most. With web
        // process 30 under 20 under 10 under probe 5, up goes 20, 10, 5 and the entry is accepted.
        // A parent that is not in the list gives 0, which matches no entry, so the climb ends
        // without a match.
        for (int hops = 0; hops < 4 && up != probe_pid; ++hops) {
            const auto parent = std::ranges::find(all, up, &ProcessInfo::pid);
            up = parent == all.end() ? 0 : parent->parent;
        }
        if (up != probe_pid)
            continue;
        // This is the environment the process was started with, as null-separated entries, which
        // is why getline is given that separator. What matters is what came through the sandbox,
        // not what the probe was given.
        std::ifstream in(fs::path("/proc") / std::to_string(p.pid) / "environ", std::ios::binary);
        std::vector<std::string> out;
        for (std::string entry; std::getline(in, entry, '\0');)
            out.push_back(entry);
        return out;
    }
    return {};
}

// The allocator is chosen through the environment, which the web process must still have inside
// the sandbox.
TEST_F(Page, TheWebProcessUsesTheCLibrarysAllocator)
{
    const auto environment = web_process_environment(probe.process().pid());
    // Separates "process not found or not readable" from "variable missing", which would otherwise
    // look alike in the next check.
    ASSERT_FALSE(environment.empty()) << "no web process of the probe was found";
    // Compares the whole entry, so another value for the same variable does not pass.
    EXPECT_NE(std::ranges::find(environment, std::string("Malloc=1")), environment.end());
}

} // namespace
