// A new user's way through the page in the real program: the welcome choices, a client code
// through the form until the card is connected and the automatic check names MariaDB, a server
// code until the share card reports its database, removing through the dialog, the theme; the
// window at its two sizes in both themes, kept as screenshots; the page with the keyboard alone
// (real key presses), checked by axe-core on every view in both themes; the minimum size, where
// nothing that matters moves or is cut; a refusal that leaves the screen when the next code goes;
// and no request to any other origin.
//
// Everything goes through the page as a user would drive it: fields filled, buttons clicked, texts
// waited for. The relay is the fake relay; frpc is the fake frpc, whose script is the configuration
// the relay hands out, and whose "forward" carries the client connection's local port to the real
// MariaDB (KAVEL_TEST_MYSQL_PORT, from scripts/test-databases) as frpc's visitor would. Where the
// real frpc and frps are at hand (KAVEL_TEST_FRP_DIR), the new user's way runs them instead: an frps
// as the relay's, another PC's frpc sharing the MariaDB, and real stcp configurations from the relay.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <regex>

#include <fmt/format.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include "ports.hpp"
#include "program_env.hpp"
#include "real_frp.hpp"
#include "relay/relay.hpp"
#include "tunnels/classify.hpp"

namespace kavel::test {
namespace {

constexpr std::string_view client_code = "TR-ABCD-EFGH-JK23";
constexpr std::string_view server_code = "TR-MNPQ-RSTV-WX45";
// With hyphens, where a line could break.
constexpr std::string_view share_host = "north-wind-bakery.kavel.example";

// Colour pairs whose contrast is below what the accessibility check asks for, and which the page's
// palette sets on purpose: text colour on background colour (as the check reports them), with the
// ratio the check measured. Any other low-contrast pair fails.
struct ContrastPair {
    std::string_view foreground, background;
    double ratio;
};
const std::vector<ContrastPair> palette_pairs = {
    { "#64748b", "#f6f8fb", 4.47 }, // light --muted on --surface: secondary text on the page
    { "#64748b", "#f1f5f9", 4.34 }, // light --muted on --sunken: secondary text in recessed boxes
    { "#3b82f6", "#15233f", 4.24 }, // dark --accent on --accent-soft: the relay node, the chosen theme
    { "#dc2626", "#fef2f2", 4.41 }, // light --bad on --bad-soft: the "cutOff" chip and alert
    { "#dc2626", "#f1f5f9", 4.40 }, // light --bad on --sunken: a failed check in a check list
};

std::optional<uint16_t> mariadb_port()
{
    const char* value = std::getenv("KAVEL_TEST_MYSQL_PORT");
    if (!value || !*value)
        return std::nullopt;
    return static_cast<uint16_t>(std::atoi(value));
}

// How many pixels of a screenshot, in a rectangle given in the page's pixels, are of a strong red
// (the error lines' colour in the light theme).
int red_pixels(const fs::path& png, const json::Value& rect)
{
    GError* error = nullptr;
    GdkPixbuf* shot = gdk_pixbuf_new_from_file(png.c_str(), &error);
    if (!shot) {
        ADD_FAILURE() << (error ? error->message : "unreadable") << ": " << png;
        g_clear_error(&error);
        return -1;
    }
    const int width = gdk_pixbuf_get_width(shot), height = gdk_pixbuf_get_height(shot);
    const int stride = gdk_pixbuf_get_rowstride(shot), channels = gdk_pixbuf_get_n_channels(shot);
    const guchar* pixels = gdk_pixbuf_get_pixels(shot);
    int count = 0;
    const int x0 = std::max(0, rect["x"].get<int>()), y0 = std::max(0, rect["y"].get<int>());
    const int x1 = std::min(width, x0 + rect["w"].get<int>()), y1 = std::min(height, y0 + rect["h"].get<int>());
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
            const guchar* p = pixels + y * stride + x * channels;
            if (p[0] > 170 && p[1] < 110 && p[2] < 110)
                ++count;
        }
    g_object_unref(shot);
    return count;
}

std::string js_string(std::string_view text) { return *json::write_compact(json::Value(std::string(text))); }

// Helpers put in front of every script: finding things as a user sees them (visible, by their
// text), clicking, typing, and waiting with a time limit. A wait that runs out throws, which fails
// the request with what was awaited and what the page showed.
constexpr std::string_view prelude = R"(
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const squash = (text) => text.replace(/\s+/g, " ").trim();
const textOf = (element) => squash(element.textContent);
const shown = (element) => !!element && element.getClientRects().length > 0;
const all = (selector, root = document) => [...root.querySelectorAll(selector)].filter(shown);
const waitFor = async (what, find, ms = 30000) => {
    const end = Date.now() + ms;
    for (;;) {
        const found = find();
        if (found) return found;
        if (Date.now() > end) throw new Error("timed out waiting for " + what + "; the page shows: " + squash(document.body.innerText).slice(0, 1500));
        await sleep(50);
    }
};
const buttonIn = (root, label) => all("button", root).find((b) => textOf(b) === label);
const click = async (label, root = document) => {
    const button = await waitFor("an enabled button " + label, () => { const b = buttonIn(root, label); return b && !b.disabled ? b : null; });
    button.click();
};
const type = async (selector, value) => {
    const field = await waitFor(selector, () => all(selector)[0]);
    field.focus();
    field.value = value;
    field.dispatchEvent(new Event("input", { bubbles: true }));
};
const card = (label) => all("article").find((a) => a.getAttribute("aria-label") === label);
const waitText = (what, root, pattern, ms) => waitFor(what + " " + pattern, () => {
    const r = typeof root === "function" ? root() : root;
    return r && pattern.test(textOf(r)) ? textOf(r) : null;
}, ms);
const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
// What the program answers to the page's own next call of `command`, read off the channel as it
// passes. Asking again would not do for a proposed free port: another program may take or free
// one of the range between the two calls.
const nextAnswer = (command) => new Promise((resolve, reject) => {
    let id = null;
    const sent = (event) => {
        const request = JSON.parse(event.detail);
        if (request.cmd !== command) return;
        id = request.id;
        window.removeEventListener("__kavel:request", sent);
    };
    const came = (event) => {
        const reply = JSON.parse(event.detail);
        if (id === null || reply.id !== id) return;
        window.removeEventListener("__kavel:reply", came);
        if (reply.answer && reply.answer.ok === true) resolve(reply.answer.value); else reject(new Error(command + " failed: " + event.detail));
    };
    window.addEventListener("__kavel:request", sent);
    window.addEventListener("__kavel:reply", came);
});
// The focused element as a user would name it, and whether it shows a focus ring.
const nameOf = (e) => {
    if (!e || e === document.body || e === document.documentElement) return "body";
    const label = e.getAttribute("aria-label") || (e.labels && e.labels[0] ? textOf(e.labels[0]) : "") || textOf(e);
    return e.tagName.toLowerCase() + (e.id ? "#" + e.id : "") + (label ? " " + label.slice(0, 80) : "");
};
const ringOf = (e) => {
    if (!e || e === document.body) return false;
    // The switch's box is hidden: its track shows the ring; fields show theirs as a shadow.
    const shown = e.matches("input[role=switch]") ? e.nextElementSibling : e;
    const style = getComputedStyle(shown);
    if (e.matches("input[type=text], input[type=number], input[type=password], select")) return style.boxShadow !== "none";
    return e.matches(":focus-visible") && style.outlineStyle === "solid" && parseFloat(style.outlineWidth) >= 2;
};
const focusNow = async () => { await frames(); const e = document.activeElement; return { name: nameOf(e), ring: ringOf(e) }; };
const box = (e) => { const r = e.getBoundingClientRect(); return { x: Math.round(r.x), y: Math.round(r.y + window.scrollY), w: Math.round(r.width), h: Math.round(r.height) }; };
)";

// The program with a fresh home and data folder, the fake relay and the fake frpc, watched from
// the page's first moment.
class PageFlow : public ::testing::Test {
protected:
    void SetUp() override
    {
        const auto port = mariadb_port();
        if (!port)
            GTEST_SKIP() << "KAVEL_TEST_MYSQL_PORT is not set: run through scripts/test-databases (make test does)";
        mariadb = *port;
        std::string frpc = KAVEL_FAKE_FRPC;
        if (const auto binaries = frp::frp_dir(); binaries && real_frpc_wanted) {
            ASSERT_NO_FATAL_FAILURE(start_relay_server_and_other_pc(*binaries));
            frpc = (*binaries / "frpc").string();
        }
        // What start_program gives, in place: a probe cannot be moved.
        ProbeOptions options;
        options.env = { "KAVEL_CONNECT_FRPC=" + frpc, "KAVEL_URL=" + relay.base_url() };
        options.stderr_file = home.stderr_file();
        probe.emplace(home.home, std::vector<std::string> {}, options);
        ASSERT_NO_FATAL_FAILURE(probe->wait_loaded());
        // Loaded again with the watch in place, so that the start of the page is seen too.
        probe->call({ { "op", "watch" } });
        ASSERT_NO_FATAL_FAILURE(reload());
        ASSERT_EQ(run("return typeof window.__kavelWatch"), "object") << "the watch script did not run";
        // The watch sees a refused load (a policy refusal sends no request), and starts empty again.
        const json::Value seen = run(R"(
            const image = document.createElement("img");
            image.src = "http://127.0.0.1:9/refused.png";
            document.body.append(image);
            await waitFor("the refusal", () => window.__kavelWatch.violations.length > 0, 10000);
            image.remove();
            const seen = window.__kavelWatch.violations.splice(0);
            return seen;)");
        ASSERT_EQ(seen, json::Value({ "img-src http://127.0.0.1:9/refused.png" })) << seen.dump();
    }

    void TearDown() override
    {
        if (!probe)
            return;
        // Nothing the page did was refused by its policy, nor did it log an error.
        const json::Value seen = run("return window.__kavelWatch");
        EXPECT_EQ(seen["violations"], json::Value::array()) << seen.dump();
        EXPECT_EQ(seen["errors"], json::Value::array()) << seen.dump();
        // Every resource the page loaded came from its own origin.
        const json::Value elsewhere = run(R"(
            return [...performance.getEntriesByType("navigation"), ...performance.getEntriesByType("resource")].map((e) => e.name).filter((n) => !n.startsWith("kavel://localhost/"));)");
        EXPECT_EQ(elsewhere, json::Value::array());
    }

    // The relay's frps, and the other PC sharing the MariaDB that the client code leads to.
    void start_relay_server_and_other_pc(const fs::path& binaries)
    {
        const fs::path folder = home.file("frp");
        fs::create_directories(folder);
        frps_binaries = binaries;
        frps.emplace(binaries, folder, closed_port(), "relay-token");
        write_text(folder / "acme-share.toml", frp::share_config(frps->port(), frps->token(), "acme-db", mariadb));
        other_pc
            = frp::Child(binaries / "frpc", { "-c", (folder / "acme-share.toml").string() }, folder / "acme-share.out");
        const bool sharing = eventually(
            [&] { return read_text(folder / "acme-share.out").find("start proxy success") != std::string::npos; });
        ASSERT_TRUE(sharing) << read_text(folder / "acme-share.out");
    }

    // Loads the page anew and waits until the new document is there and loaded.
    void reload()
    {
        probe->eval("window.__before_reload = true; return null");
        probe->call({ { "op", "load" }, { "uri", "kavel://localhost/" } });
        const bool loaded = eventually(
            [&] {
                auto ready = probe->try_call({ { "op", "eval" },
                    { "js",
                        "return window.__before_reload === undefined && document.readyState === 'complete' "
                        "&& typeof window.__KAVEL__ === 'object'" } });
                return ready && *ready == true;
            },
            60s);
        ASSERT_TRUE(loaded) << "the page did not load again";
    }

    json::Value run(std::string_view body, Millis limit = 90s)
    {
        return probe->call({ { "op", "eval" }, { "js", std::string(prelude) + std::string(body) } }, limit);
    }

    // A client code's relay answer; the visitor's frpc plays `script`.
    void script_client_code(uint16_t port, std::string_view customer, std::string script)
    {
        json::Value answer = json::Value::object();
        answer["customerName"] = std::string(customer);
        answer["pcName"] = "ACME-SERVER";
        answer["visitor"] = { { "bindPort", port }, { "config", std::move(script) } };
        answer["server"] = fmt::format("127.0.0.1:{}", port);
        answer["dbKind"] = "mysql";
        relay.answer("/api/remote/activate", fake::record(answer.dump()));
    }

    // The share's relay answers: the link, and a link configuration that shares MariaDB with two clients.
    // With `app_port`, the room's API is shared too, from that port of this PC.
    void script_server_code(uint16_t app_port = 0)
    {
        json::Value activated = json::Value::object();
        activated["customerName"] = "Northwind";
        activated["hostname"] = std::string(share_host);
        activated["frp"] = { { "user", "link-northwind" }, { "secret", "link-secret-1" } };
        relay.answer("/api/activate", fake::record(activated.dump()));
        json::Value link = json::Value::object();
        link["config"] = frps ? frp::share_config(frps->port(), frps->token(), "northwind-db", mariadb)
                              : "info login to server success\nhang\n";
        link["version"] = "1";
        link["customerName"] = "Northwind";
        link["hostname"] = std::string(share_host);
        link["appAccess"] = app_port != 0;
        link["appPort"] = app_port;
        link["appRoute"] = "path";
        link["dbAccess"] = true;
        link["dbPort"] = mariadb;
        link["dbKind"] = "mysql";
        link["remotePCs"] = 2;
        relay.answer("/api/link/config", fake::record(link.dump()));
    }

    // Through the client form: the code as a user might type it, and a port of the test's choosing.
    // The visitor listens on `port` and carries it to MariaDB. Answers the text of the card once the
    // automatic check has answered.
    std::string add_client_through_the_form(uint16_t port)
    {
        return add_client_through_the_form(port, "Acme",
            frps ? frp::visitor_config(frps->port(), frps->token(), "acme-db", port)
                 : fmt::format("forward {} {}\ninfo start visitor success\nhang\n", port, mariadb),
            "/Connected to Acme's database on .*The server's MariaDB \\S+ answered · \\d\\d:\\d\\d/");
    }

    // The same for any customer and frpc script, until the card's text matches `pattern` (a
    // script's regular expression).
    std::string add_client_through_the_form(
        uint16_t port, std::string_view customer, std::string script, std::string_view pattern)
    {
        script_client_code(port, customer, std::move(script));
        const json::Value got = run(fmt::format(R"(
            // "Connect to a server" on the welcome, "Add a code" once there are connections.
            const opener = await waitFor("a way to add a code", () => buttonIn(document, "Connect to a server") || buttonIn(document, "Add a code"));
            // The form asks the program for a free port and puts it in the field: wait for that
            // before typing over it.
            const proposal = nextAnswer("default_port");
            opener.click();
            const form = await waitFor("the client form", () => all("form").find((f) => /Connect to a server/.test(textOf(f))));
            const proposed = await proposal;
            await waitFor("the proposed port", () => document.querySelector("#client-port").value === String(proposed));
            await type("#client-code", {});
            await type("#client-port", "{}");
            await click("Connect", form);
            const text = await waitText("the card", () => card({}), {}, 45000);
            return {{ text, formOpen: all("form").length > 0 }};)",
            js_string(" tr-abcd-efgh-jk23 "), port, js_string(std::string(customer) + " database"), pattern));
        EXPECT_EQ(got["formOpen"], false);
        return got["text"].get<std::string>();
    }

    std::string add_share_through_the_form(uint16_t app_port = 0)
    {
        script_server_code(app_port);
        const json::Value got = run(fmt::format(R"(
            const header = await waitFor("the client section", () => all("section.section-head")[0]);
            await click("Share this PC", header);
            const form = await waitFor("the share form", () => all("form").find((f) => /Share this PC as a server/.test(textOf(f))));
            await type("#share-code", {});
            await click("Share this PC", form);
            return await waitText("the Northwind card", () => card("Northwind server"),
                /Sharing.*MariaDB \S+ answers on port {}\. Clients can log in/, 45000);)",
            js_string(server_code), mariadb));
        return got.get<std::string>();
    }

    void resize(int width, int height)
    {
        probe->call({ { "op", "resize" }, { "width", width }, { "height", height } });
        const bool sized = eventually([&] {
            const json::Value state = probe->state();
            return state["width"] == width && state["height"] == height
                && run("return [window.innerWidth, window.innerHeight]") == json::Value({ width, height });
        });
        ASSERT_TRUE(sized) << probe->state().dump();
    }

    // The window's pixels, kept under test-artifacts/ by name. The web view draws in its own process
    // and the window shows the frame a little later, so shots are taken until two in a row agree
    // (a blinking caret may keep them apart: then the last one is kept).
    void screenshot(const std::string& name)
    {
        const fs::path folder = fs::path(KAVEL_SOURCE_DIR) / "test-artifacts";
        fs::create_directories(folder);
        const fs::path shot = folder / (name + ".png");
        std::string previous;
        for (int attempt = 0; attempt < 10; ++attempt) {
            run("await frames(); await frames(); return null");
            fs::remove(shot);
            probe->call({ { "op", "screenshot" }, { "path", shot.string() } });
            ASSERT_TRUE(fs::exists(shot)) << shot;
            std::string pixels = read_text(shot);
            if (pixels == previous)
                break;
            previous = std::move(pixels);
        }
        EXPECT_GT(fs::file_size(shot), 5000u) << shot;
    }

    // A key pressed on the keyboard, and the element that has the focus once the page has drawn it.
    json::Value press(std::string_view key, bool shift = false)
    {
        probe->call({ { "op", "key" }, { "key", std::string(key) }, { "shift", shift } });
        return run("return await focusNow()");
    }

    // axe-core, put into the page through the control channel (the page's own policy stays as it
    // ships), then run on what the page shows in both themes. Every violation fails, except a low
    // contrast between two colours of the palette listed above.
    void check_accessibility(const std::string& view)
    {
        static const std::string axe = read_text(fs::path(KAVEL_SOURCE_DIR) / "ui/node_modules/axe-core/axe.min.js");
        if (run("return typeof window.axe") != "object")
            probe->call({ { "op", "eval" }, { "js", axe + "\nreturn null" } });
        ASSERT_EQ(run("return typeof window.axe"), "object");
        for (const char* theme : { "Light", "Dark" }) {
            SCOPED_TRACE(view + ", " + theme);
            const json::Value violations = run(fmt::format(R"(
                const before = all(".theme-group button").find((b) => b.getAttribute("aria-pressed") === "true");
                await click({}, document.querySelector(".theme-group"));
                await frames();
                const result = await axe.run(document, {{ resultTypes: ["violations"] }});
                before.click();
                await frames();
                return result.violations.map((v) => ({{ id: v.id, help: v.help, nodes: v.nodes.map((n) => {{
                    const data = (n.any[0] || n.all[0] || n.none[0] || {{}}).data || {{}};
                    return {{ target: n.target.join(" "), fg: data.fgColor || "", bg: data.bgColor || "", ratio: data.contrastRatio || 0,
                        html: n.html.slice(0, 160) }};
                }}) }}));)",
                js_string(theme)));
            for (const json::Value& violation : violations) {
                for (const json::Value& node : violation["nodes"]) {
                    if (violation["id"] == "color-contrast") {
                        const std::string fg = node["fg"].get<std::string>(), bg = node["bg"].get<std::string>();
                        const bool listed = std::ranges::any_of(palette_pairs,
                            [&](const ContrastPair& p) { return p.foreground == fg && p.background == bg; });
                        EXPECT_TRUE(listed)
                            << view << ", " << theme << ": " << fg << " on " << bg << " (" << node["ratio"].dump()
                            << ") at " << node["target"].get<std::string>() << ": " << node["html"].get<std::string>();
                        continue;
                    }
                    ADD_FAILURE() << view << ", " << theme << ": " << violation["id"].get<std::string>() << " ("
                                  << violation["help"].get<std::string>() << ") at "
                                  << node["target"].get<std::string>() << ": " << node["html"].get<std::string>();
                }
            }
        }
    }

    ProgramHome home;
    fake::FakeRelay relay;
    // Set by a test that runs the real frpc where it is at hand.
    bool real_frpc_wanted = false;
    std::optional<frp::Frps> frps;
    fs::path frps_binaries;
    frp::Child other_pc;
    std::optional<Probe> probe;
    uint16_t mariadb = 0;
};

class PageFlowWithRealFrpc : public PageFlow {
protected:
    PageFlowWithRealFrpc() { real_frpc_wanted = true; }
};

TEST_F(PageFlowWithRealFrpc, ANewUserConnectsSharesAndRemoves)
{
    // A first start: the welcome choices, and start-at-sign-in switched on by the page itself.
    const json::Value welcome = run(R"(
        const text = await waitText("the welcome", document.querySelector("main"), /Reach a database through Tovrin Kavel/);
        const toggle = document.querySelector("input[role=switch]");
        await waitFor("the switch to turn on", () => toggle.checked);
        return { text, asked: localStorage.getItem("autostart-asked") };)");
    EXPECT_NE(welcome["text"].get<std::string>().find("Pick what this PC is. It can be both."), std::string::npos);
    EXPECT_EQ(welcome["asked"], "1");
    EXPECT_TRUE(fs::exists(home.home.autostart_file()));

    // A client code: the card goes "Connected" and the automatic check reaches MariaDB through the tunnel.
    const uint16_t port = closed_port();
    const std::string client_card = add_client_through_the_form(port);
    EXPECT_NE(client_card.find(fmt::format("Connected to Acme's database on 127.0.0.1:{}.", port)), std::string::npos)
        << client_card;
    ASSERT_EQ(relay.count("/api/remote/activate"), 1u);
    EXPECT_EQ(relay.requests("/api/remote/activate")[0].body,
        fmt::format(R"({{"bindPort":{},"code":"{}","machine":"{}"}})", port, client_code, host_name()));
    EXPECT_TRUE(port_accepts(port));
    if (frps) {
        // The real frpc carried it, logged without its colour codes.
        auto stored = ConnectionStore(home.data()).load();
        ASSERT_TRUE(stored && stored->size() == 1);
        const std::string log = read_text(ConnectionStore(home.data()).log_path((*stored)[0].id));
        EXPECT_NE(log.find("start frpc service for config file"), std::string::npos) << log;
        EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;

        // The other PC stops sharing: the next connection through the port is dropped, and the card
        // stops saying "Connected"; once the other PC shares again the card comes back by itself.
        other_pc.stop();
        EXPECT_EQ(frp::first_bytes(port), "");
        const json::Value gone = run(R"(
            return await waitText("the card to say the server is gone", () => card("Acme database"),
                /Not connected.*Retry now.*The server does not answer through the Tovrin relay/, 30000);)");
        EXPECT_NE(gone.get<std::string>().find(server_gone_message), std::string::npos) << gone.dump();
        screenshot("e2e-real-frpc-server-gone");
        const fs::path folder = home.file("frp");
        other_pc = frp::Child(
            frps_binaries / "frpc", { "-c", (folder / "acme-share.toml").string() }, folder / "acme-share-again.out");
        run(R"(
            return await waitText("the card to be connected again", () => card("Acme database"),
                /Connected to Acme's database on .*The server's MariaDB \S+ answered/, 60000);)");
        EXPECT_TRUE(frp::is_mariadb_greeting(frp::first_bytes(port)));
    }

    // A server code: the share card shows its facts and the local database check.
    const std::string share_card = add_share_through_the_form();
    for (const std::string& line : {
             fmt::format("This PC is the server Northwind on Tovrin Kavel, at {}.", share_host),
             fmt::format("Remote database access: on, MySQL / MariaDB on port {}, 2 clients allowed.", mariadb),
             fmt::format("Clients can log in with this PC's MySQL / MariaDB logins."),
             std::string("Apps & APIs: nothing shared."),
             std::string("Changes made in Tovrin Kavel reach this PC within a minute. Keep this app running."),
         })
        EXPECT_NE(share_card.find(line), std::string::npos) << line << "\nin: " << share_card;
    ASSERT_GE(relay.count("/api/link/config"), 1u);
    EXPECT_EQ(relay.requests("/api/link/config")[0].body,
        R"({"secret":"link-secret-1","sync":false,"user":"link-northwind"})");

    // Removing the client connection through its dialog: "Keep it" first leaves it be.
    const json::Value removed = run(R"(
        await click("Remove", card("Acme database"));
        let dialog = await waitFor("the remove dialog", () => all("[role=dialog]")[0]);
        const first = textOf(dialog);
        await click("Keep it", dialog);
        await waitFor("the dialog to close", () => all("[role=dialog]").length === 0);
        const kept = !!card("Acme database");
        await click("Remove", card("Acme database"));
        dialog = await waitFor("the remove dialog", () => all("[role=dialog]")[0]);
        await click("Remove", dialog);
        await waitFor("the Acme card to go", () => !card("Acme database") && all("[role=dialog]").length === 0);
        return { first, kept, share: !!card("Northwind server") };)");
    EXPECT_EQ(removed["first"],
        "Remove Acme? This disconnects the database on this PC. To use it again you need a new client code from the "
        "server's owner. Keep it Remove");
    EXPECT_EQ(removed["kept"], true);
    EXPECT_EQ(removed["share"], true);
    // Its tunnel is gone with it, and so is its record.
    EXPECT_TRUE(eventually([&] { return !port_accepts(port); }));
    auto stored = ConnectionStore(home.data()).load();
    ASSERT_TRUE(stored) << stored.error().text();
    ASSERT_EQ(stored->size(), 1u);
    EXPECT_EQ((*stored)[0].customer_name, "Northwind");
}

TEST_F(PageFlow, ThemesAndWindowSizesKeptAsScreenshots)
{
    run(R"(
        await waitText("the welcome", document.querySelector("main"), /Reach a database through Tovrin Kavel/);
        await waitFor("the switch to turn on", () => document.querySelector("input[role=switch]").checked);
        return null;)");
    ASSERT_NO_FATAL_FAILURE(resize(760, 640));
    screenshot("e2e-welcome-760x640-light");
    add_client_through_the_form(closed_port());
    add_share_through_the_form();

    // The theme buttons: the choice shows at once, is kept, and "System" forgets it.
    const std::string read_theme = R"(
        const pressed = all(".theme-group button").filter((b) => b.getAttribute("aria-pressed") === "true").map(textOf);
        return { attribute: document.documentElement.getAttribute("data-theme"), stored: localStorage.getItem("tovrin-kavel-theme"),
            pressed, background: getComputedStyle(document.body).backgroundColor };)";
    struct Choice {
        const char* button;
        json::Value attribute, stored;
        const char* background;
    };
    const Choice choices[] = {
        { "Dark", "dark", "dark", "rgb(11, 15, 23)" },
        { "Light", "light", "light", "rgb(246, 248, 251)" },
        // The desktop here prefers no dark scheme.
        { "System", nullptr, nullptr, "rgb(246, 248, 251)" },
    };
    for (const Choice& c : choices) {
        SCOPED_TRACE(c.button);
        const json::Value got = run(fmt::format(
            "await click({}, document.querySelector('.theme-group'));\n{}", js_string(c.button), read_theme));
        EXPECT_EQ(got["attribute"], c.attribute);
        EXPECT_EQ(got["stored"], c.stored);
        EXPECT_EQ(got["pressed"], json::Value({ c.button }));
        EXPECT_EQ(got["background"], c.background);
    }
    // A stored choice holds from the first frame of the next load.
    run(R"(await click("Dark", document.querySelector(".theme-group")); return null;)");
    ASSERT_NO_FATAL_FAILURE(reload());
    EXPECT_EQ(run("return document.documentElement.getAttribute('data-theme')"), "dark");
    run(R"(await waitFor("the cards", () => card("Acme database") && card("Northwind server")); return null;)");

    // Each size in both themes, at the top and scrolled to the end; the page never needs a
    // sideways scroll.
    struct Size {
        int width, height;
    };
    for (const Size size : { Size { 760, 640 }, Size { 560, 480 } }) {
        ASSERT_NO_FATAL_FAILURE(resize(size.width, size.height));
        for (const char* theme : { "Light", "Dark" }) {
            const std::string name = fmt::format(
                "e2e-{}x{}-{}", size.width, size.height, theme == std::string("Light") ? "light" : "dark");
            SCOPED_TRACE(name);
            const json::Value widths = run(fmt::format(R"(
                await click({}, document.querySelector(".theme-group"));
                window.scrollTo(0, 0);
                await frames();
                return [document.documentElement.scrollWidth, window.innerWidth];)",
                js_string(theme)));
            EXPECT_EQ(widths[0], widths[1]) << "the page is wider than the window";
            screenshot(name + "-top");
            run("window.scrollTo(0, document.documentElement.scrollHeight); await frames(); return null");
            screenshot(name + "-end");
        }
    }

    // A form with a refusal from the program, and the how-to-connect panel opened.
    const json::Value refusal = run(R"(
        await click("Light", document.querySelector(".theme-group"));
        // From the end of the page, where the button is: the form opens at the top, in view.
        window.scrollTo(0, document.documentElement.scrollHeight);
        await frames();
        const proposal = nextAnswer("default_port");
        await click("Add a code");
        const form = await waitFor("the client form", () => all("form")[0]);
        const proposed = await proposal;
        await waitFor("the proposed port", () => document.querySelector("#client-port").value === String(proposed));
        await type("#client-code", "TR-1234");
        await click("Connect", form);
        const line = await waitFor("the error line", () => all("form [role=alert]")[0]);
        await frames();
        const header = document.querySelector("header").getBoundingClientRect();
        const heading = form.querySelector("h2").getBoundingClientRect();
        return { line: textOf(line), focused: document.activeElement.id, headingBelowHeader: heading.top >= header.bottom };)");
    EXPECT_EQ(refusal["line"], "That is not a Tovrin code. It looks like TR-XXXX-XXXX-XXXX.");
    EXPECT_EQ(refusal["focused"], "client-code");
    EXPECT_EQ(refusal["headingBelowHeader"], true);
    screenshot("e2e-560x480-light-form-error");
    run(R"(
        await click("Cancel", all("form")[0]);
        await click("Dark", document.querySelector(".theme-group"));
        const panel = await waitFor("the how-to panel", () => all("details", card("Acme database"))[0]);
        panel.querySelector("summary").click();
        await waitFor("the panel to open", () => panel.open);
        panel.scrollIntoView({ block: "start" });
        await frames();
        return null;)");
    screenshot("e2e-560x480-dark-how-to-connect");

    // A connection the other side has cut off: its alert, the red wire and "Retry now".
    const std::string cut_off = add_client_through_the_form(
        closed_port(), "Contoso", "warn remote database access for this PC is off\nhang\n", "/Cut off.*Retry now/");
    EXPECT_NE(cut_off.find(cut_off_message), std::string::npos) << cut_off;
    for (const char* theme : { "Light", "Dark" }) {
        run(fmt::format(R"(
            await click({}, document.querySelector(".theme-group"));
            card("Contoso database").scrollIntoView({{ block: "end" }});
            return null;)",
            js_string(theme)));
        screenshot(fmt::format("e2e-560x480-{}-cut-off", theme == std::string("Light") ? "light" : "dark"));
    }

    // The remove dialog over the page, at the smallest size.
    run(R"(
        window.scrollTo(0, document.documentElement.scrollHeight);
        await click("Stop sharing", card("Northwind server"));
        await waitFor("the dialog", () => all("[role=dialog]")[0]);
        return null;)");
    screenshot("e2e-560x480-dark-dialog");
    run(R"(await click("Keep it", all("[role=dialog]")[0]); return null;)");
}

// The page with the keyboard alone, checked by axe-core on every view it reaches in both themes:
// Tab walks the controls in reading order with a ring on each, a form takes the focus and shows its
// refusal, a dialog takes the focus, keeps Tab inside and gives the focus back to its opener.
TEST_F(PageFlow, WithTheKeyboardOnEveryView)
{
    ASSERT_NO_FATAL_FAILURE(resize(760, 640));
    run(R"(
        await waitText("the welcome", document.querySelector("main"), /Reach a database through Tovrin Kavel/);
        await waitFor("the switch to turn on", () => document.querySelector("input[role=switch]").checked);
        await waitFor("the update line", () => all(".update-line")[0]);
        document.activeElement.blur();
        return null;)");
    check_accessibility("welcome");

    // Tab from the top of the page: every control once, in reading order, each with its ring.
    std::vector<std::string> order;
    for (int i = 0; i < 7; ++i) {
        const json::Value at = press("Tab");
        order.push_back(at["name"].get<std::string>());
        EXPECT_EQ(at["ring"], true) << at.dump();
        if (i == 1)
            screenshot("e2e-keyboard-760x640-light-welcome-tab");
    }
    EXPECT_EQ(order,
        (std::vector<std::string> { "input Start when I sign in", "button Connect to a server", "button Share this PC",
            "button Check for updates", "button System", "button Light", "button Dark" }));
    // Shift+Tab goes back the same way.
    EXPECT_EQ(press("Tab", true)["name"], "button Light");

    // The client form from its button: the code field has the focus; Enter sends a wrong code and
    // the refusal shows in the form.
    run(R"(buttonIn(document, "Connect to a server").focus(); return null;)");
    EXPECT_EQ(press("space")["name"], "input#client-code Client code from the server's owner");
    run(R"(await type("#client-code", "TR-1234"); return null;)");
    press("Return");
    const json::Value refused = run(R"(
        const line = await waitFor("the error line", () => all("form [role=alert]")[0]);
        return { line: textOf(line), focus: await focusNow() };)");
    EXPECT_EQ(refused["line"], "That is not a Tovrin code. It looks like TR-XXXX-XXXX-XXXX.");
    EXPECT_EQ(refused["focus"]["name"], "input#client-code Client code from the server's owner");
    EXPECT_EQ(press("Tab")["name"], "input#client-port Local port (where your database tools connect on this PC)");
    EXPECT_EQ(press("Tab")["name"], "button Cancel");
    EXPECT_EQ(press("Tab")["name"], "button Connect");
    screenshot("e2e-keyboard-760x640-light-form-error");
    check_accessibility("client form with a refusal");
    run(R"(await click("Cancel", all("form")[0]); return null;)");

    // The share form, then both kinds of card.
    run(R"(await click("Share this PC"); await waitFor("the share form", () => all("form")[0]); return null;)");
    check_accessibility("share form");
    run(R"(await click("Cancel", all("form")[0]); return null;)");
    add_client_through_the_form(closed_port());
    // The share with its room API (nothing answers on its port): the API box and its test panel.
    add_share_through_the_form(closed_port());
    run(R"(await waitFor("the API test panel", () => all("details", card("Northwind server"))[0]); return null;)");
    run(R"(for (const d of document.querySelectorAll("details")) d.open = true; await frames(); return null;)");
    check_accessibility("cards with their panels open");
    run(R"(for (const d of document.querySelectorAll("details")) d.open = false; await frames(); return null;)");

    // Within a card, Tab goes from its actions down through its controls.
    run(R"(await click("Dark", document.querySelector(".theme-group")); buttonIn(card("Acme database"), "Remove").focus(); return null;)");
    std::vector<std::string> in_card;
    for (int i = 0; i < 3; ++i) {
        const json::Value at = press("Tab");
        in_card.push_back(at["name"].get<std::string>());
        EXPECT_EQ(at["ring"], true) << at.dump();
    }
    EXPECT_EQ(in_card,
        (std::vector<std::string> {
            "button Test connection", "button Copy", "summary How to connect to MySQL / MariaDB" }));
    screenshot("e2e-keyboard-760x640-dark-card-tab");
    run(R"(await click("Light", document.querySelector(".theme-group")); return null;)");

    // The remove dialog from the keyboard: the focus goes to "Keep it", Tab and Shift+Tab stay on
    // its two buttons, Escape leaves it open, and closing gives the focus back to "Remove".
    run(R"(buttonIn(card("Acme database"), "Remove").focus(); return null;)");
    const json::Value opened = press("space");
    EXPECT_EQ(opened["name"], "button Keep it");
    EXPECT_EQ(opened["ring"], true);
    EXPECT_EQ(run("return document.querySelector('.app').inert"), true);
    screenshot("e2e-keyboard-760x640-light-dialog");
    check_accessibility("remove dialog");
    std::vector<std::string> round;
    for (const bool shift : { false, false, true, true })
        round.push_back(press("Tab", shift)["name"].get<std::string>());
    EXPECT_EQ(
        round, (std::vector<std::string> { "button Remove", "button Keep it", "button Remove", "button Keep it" }));
    press("Escape");
    EXPECT_EQ(run("return all('[role=dialog]').length"), 1);
    const json::Value back = press("space");
    EXPECT_EQ(run("return all('[role=dialog]').length"), 0);
    EXPECT_EQ(back["name"], "button Remove");
    EXPECT_EQ(run("return card('Acme database').contains(document.activeElement)"), true);
    screenshot("e2e-keyboard-760x640-light-dialog-closed");

    // The same in the dark theme at the smallest size.
    ASSERT_NO_FATAL_FAILURE(resize(560, 480));
    run(R"(await click("Dark", document.querySelector(".theme-group")); buttonIn(card("Northwind server"), "Stop sharing").focus(); return null;)");
    EXPECT_EQ(press("space")["name"], "button Keep it");
    EXPECT_EQ(press("Tab")["name"], "button Stop sharing");
    screenshot("e2e-keyboard-560x480-dark-dialog");
    press("Tab");
    press("space");
    EXPECT_EQ(run("return nameOf(document.activeElement)"), "button Stop sharing");
    screenshot("e2e-keyboard-560x480-dark-dialog-closed");
    run(R"(await click("Light", document.querySelector(".theme-group")); return null;)");
}

// At the window's minimum size: the share card's diagram keeps its port and gives way with the
// names, address chips stay whole, every port and address is in the monospace face, the footer's
// button and theme group and a card's actions keep their places however long their lines grow, and
// a connection added from the form is brought into view.
TEST_F(PageFlow, AtTheMinimumSizeNothingMovesOrIsCut)
{
    run(R"(await waitFor("the update line", () => all(".update-line")[0]); return null;)");
    ASSERT_NO_FATAL_FAILURE(resize(560, 480));
    add_client_through_the_form(closed_port());
    add_share_through_the_form();

    const json::Value diagram = run(R"(
        const node = card("Northwind server").querySelector(".diagram > .node.side:last-child");
        const keep = node.querySelector(".node-sub .keep");
        const inside = (inner, outer) => inner.getBoundingClientRect().left >= outer.getBoundingClientRect().left - 0.5
            && inner.getBoundingClientRect().right <= outer.getBoundingClientRect().right + 0.5;
        // A client's address as long as a host name can make it: its port stays whole too.
        const left = card("Acme database").querySelector(".diagram > .node.side:first-child");
        left.querySelector(".node-sub .cut").textContent = "sql-server-of-the-head-office.north-wind-bakery.kavel.example:";
        await frames();
        const leftKeep = left.querySelector(".node-sub .keep");
        return { sub: textOf(node.querySelector(".node-sub")), portWhole: inside(keep, node) && inside(keep, node.closest(".diagram")),
            font: getComputedStyle(keep.querySelector(".mono")).fontFamily,
            addressPortWhole: inside(leftKeep, left) && leftKeep.scrollWidth <= leftKeep.clientWidth + 0.5 };)");
    EXPECT_EQ(diagram["sub"], fmt::format("MySQL / MariaDB · port {}", mariadb));
    EXPECT_EQ(diagram["portWhole"], true);
    EXPECT_EQ(diagram["addressPortWhole"], true);
    run(R"(card("Acme database").scrollIntoView({ block: "start" }); return null;)");
    screenshot("e2e-560x480-light-long-address");
    EXPECT_NE(diagram["font"].get<std::string>().find("monospace"), std::string::npos) << diagram.dump();

    // Every chip that fits on a line stands on one; every port and address is monospace.
    const json::Value faces = run(fmt::format(R"(
        const broken = all('code:not(.block)').filter((c) => c.getClientRects().length > 1 && c.scrollWidth <= c.parentElement.clientWidth).map(textOf);
        const needles = [{}, "127.0.0.1", {}];
        const plain = [];
        const walker = document.createTreeWalker(document.querySelector(".app"), NodeFilter.SHOW_TEXT);
        for (let n = walker.nextNode(); n; n = walker.nextNode()) {{
            if (!needles.some((x) => n.textContent.includes(x)) || !shown(n.parentElement)) continue;
            if (!getComputedStyle(n.parentElement).fontFamily.includes("monospace")) plain.push(squash(n.parentElement.textContent));
        }}
        // The server box shows its address large.
        const server = getComputedStyle(card("Acme database").querySelector(".server-box .server")).fontSize;
        return {{ broken, plain, server }};)",
        js_string(share_host), js_string(std::to_string(mariadb))));
    EXPECT_EQ(faces["broken"], json::Value::array()) << faces.dump();
    EXPECT_EQ(faces["plain"], json::Value::array()) << faces.dump();
    EXPECT_EQ(faces["server"], "16px");

    // The footer's button and theme group stay where they are while the update line grows, and so
    // do a card's actions while the messages below them do.
    const json::Value still = run(R"(
        window.scrollTo(0, document.documentElement.scrollHeight);
        await frames();
        const footer = () => ({ check: box(buttonIn(document.querySelector("footer"), "Check for updates")), theme: box(document.querySelector(".theme-group")) });
        const actions = () => ({ remove: box(buttonIn(card("Northwind server"), "Stop sharing")) });
        const test = () => box(buttonIn(card("Acme database"), "Test connection"));
        const before = { footer: footer(), actions: actions(), test: test() };
        document.querySelector(".update-text").textContent += " Could not check for updates: could not fetch https://updates.example/downloads/kavel-connect/updater/latest.json: Could not resolve host: updates.example";
        const facts = card("Northwind server").querySelector(".facts");
        facts.insertAdjacentHTML("afterbegin", "<li>A longer message that takes more than one line at this size, as a changing message does when the state cycles.</li>");
        await frames();
        const after = { actions: actions() };
        facts.firstElementChild.remove();
        // The check row's status, from one line to a warning of three.
        const status = card("Acme database").querySelector(".check-status");
        status.insertAdjacentHTML("beforeend", "<div class='warn-box'>A check that failed with a long text, which takes two or three lines beside the button at this size.</div>");
        await frames();
        after.test = test();
        status.lastElementChild.remove();
        await frames();
        after.footer = footer();
        return { before, after };)");
    EXPECT_EQ(still["before"]["footer"], still["after"]["footer"]);
    EXPECT_EQ(still["before"]["actions"], still["after"]["actions"]);
    EXPECT_EQ(still["before"]["test"], still["after"]["test"]);
    screenshot("e2e-560x480-light-footer");

    // A third connection from the form, at the bottom of the page, comes into view with the focus.
    add_client_through_the_form(
        closed_port(), "Contoso", "out remote database access for this PC is off\nhang\n", "/Cut off/");
    const json::Value shown_card = run(R"(
        // It is brought into view once the reload that answers the form is in.
        await waitFor("the added card with the focus", () => document.activeElement === card("Contoso database"));
        await frames();
        const r = card("Contoso database").getBoundingClientRect();
        const header = document.querySelector("header").getBoundingClientRect();
        return { inView: r.top >= header.bottom - 1 && r.top < window.innerHeight, focused: document.activeElement === card("Contoso database") };)");
    EXPECT_EQ(shown_card["inView"], true) << shown_card.dump();
    EXPECT_EQ(shown_card["focused"], true) << shown_card.dump();
    screenshot("e2e-560x480-light-added-card");
    check_accessibility("a cut-off card at 560 x 480");
}

// A refused code's error line goes from the form, on the screen too, as soon as the next code is
// sent: while the relay is still answering it, the window no longer shows the old refusal.
TEST_F(PageFlow, APreviousRefusalLeavesTheScreenWhenTheNextCodeIsSent)
{
    ASSERT_NO_FATAL_FAILURE(resize(760, 640));
    const fs::path folder = fs::path(KAVEL_SOURCE_DIR) / "test-artifacts";
    fs::create_directories(folder);
    const json::Value refused = run(R"(
        const proposal = nextAnswer("default_port");
        await click("Connect to a server");
        const form = await waitFor("the client form", () => all("form")[0]);
        const proposed = await proposal;
        await waitFor("the proposed port", () => document.querySelector("#client-port").value === String(proposed));
        await type("#client-code", "TR-1234");
        await click("Connect", form);
        const line = await waitFor("the error line", () => all("form [role=alert]")[0]);
        await frames();
        const r = line.getBoundingClientRect();
        return { text: textOf(line), rect: { x: Math.floor(r.x), y: Math.floor(r.y), w: Math.ceil(r.width), h: Math.ceil(r.height) } };)");
    ASSERT_EQ(refused["text"], "That is not a Tovrin code. It looks like TR-XXXX-XXXX-XXXX.");
    screenshot("e2e-760x640-light-refused");
    ASSERT_GT(red_pixels(folder / "e2e-760x640-light-refused.png", refused["rect"]), 50)
        << "the refusal is not on the screen";

    // The next code: the relay holds its answer for a while.
    const uint16_t port = closed_port();
    json::Value answer = json::Value::object();
    answer["customerName"] = "Acme";
    answer["pcName"] = "ACME-SERVER";
    answer["visitor"] = { { "bindPort", port }, { "config", "out start visitor success\nhang\n" } };
    answer["server"] = fmt::format("127.0.0.1:{}", port);
    answer["dbKind"] = "mysql";
    relay.answer("/api/remote/activate", fake::slow(fake::record(answer.dump()), 6s));
    const json::Value sending = run(fmt::format(R"(
        await type("#client-code", {});
        await type("#client-port", "{}");
        await click("Connect", all("form")[0]);
        await frames();
        return {{ alerts: all("form [role=alert]").length, button: textOf(all("form button[type=submit]")[0]) }};)",
        js_string(client_code), port));
    EXPECT_EQ(sending["alerts"], 0);
    EXPECT_EQ(sending["button"], "Connecting…");
    // The window shows what the page drew a frame or two later (the web view draws in its own
    // process): the refusal is gone from the screen while the relay still holds its answer.
    const fs::path now = folder / "e2e-760x640-light-sending.png";
    int red = -1;
    for (int shot = 0; shot < 40 && red != 0; ++shot) {
        fs::remove(now);
        probe->call({ { "op", "screenshot" }, { "path", now.string() } });
        red = red_pixels(now, refused["rect"]);
    }
    EXPECT_EQ(red, 0) << "the old refusal stays on the screen";
    EXPECT_EQ(run(R"(return textOf(all("form button[type=submit]")[0]))"), "Connecting…")
        << "the code was redeemed before";
    EXPECT_TRUE(eventually([&] { return relay.count("/api/remote/activate") == 1; }, 5s));
    run(R"(await waitText("the card", () => card("Acme database"), /Connected/, 30000); return null;)");
}

} // namespace
} // namespace kavel::test
