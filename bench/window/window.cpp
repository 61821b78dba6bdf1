// The program as a user meets it, in a private Xvfb desktop without a GPU: the program is
// kavel-program-probe (the real program, page and web view, plus the tests' control channel), frpc
// is the fake frpc. Figures, each beside its limit from the same run:
//
//   first-paint  exec to the page painted (the second animation frame after the page's header is
//                there), beside exec to the window mapped; median of 5 starts
//   list         list_connections of 1,000 connections through the page (the page's call to its
//                answer), median of 21
//   idle         CPU time of the program and its WebKit processes per 60 s with 20 connected
//                connections, window hidden and shown; then their proportional memory (PSS); each
//                beside the same page in a Chromium app window (answered by a small script with
//                the same 20 connections), when Chromium is installed
//   start        start with 1,000 stored connections: until every tunnel is up, the longest answer
//                of the window to a request (the control channel on the main thread, then a script
//                in the page), asked every 200 ms; and the longest the page's thread was busy, seen
//                by a timer in the page (screenshots of the page mid-way and at the end with
//                --screenshots DIR)
//
//   bench_window [figure…] [--seconds N] [--connections N] [--no-peer] [--env NAME=value…]
//                [--screenshots DIR]
//   (all figures, 60 s, 20 connections when idle, the peer where Chromium is installed, and the
//   program's own environment by default)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "connections/store.hpp"
#include "desktop_env.hpp"
#include "support/json.hpp"
#include "support/time.hpp"

// Last: Xlib defines short macro names (None, Success, Status).
#include <X11/Xatom.h>
#include <X11/Xlib.h>

using namespace kavel;
using namespace kavel::test;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double first_paint_limit_ms = 1200;
constexpr double list_limit_ms = 15;
constexpr double idle_limit_hidden_ms = 50;
constexpr double idle_limit_shown_ms = 150;
constexpr double pss_limit_mib = 200;
constexpr double answer_limit_ms = 100;

double ms_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values)
{
    std::ranges::sort(values);
    return values.empty() ? 0 : values[values.size() / 2];
}

std::string read_text(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Further variables for the program ("NAME=value"), given as --env on the command line.
std::vector<std::string> extra_env;
// Set by --no-peer: the figures without Chromium's beside them.
bool no_peer = false;

// A home with `count` stored client connections, each with a fake frpc script that reports the
// visitor up and then stays quiet.
struct Seeded {
    Home home;
    fs::path data() const { return home.path() / "data" / "com.tovrin.kavel.link"; }

    explicit Seeded(int count)
    {
        fs::create_directories(data());
        std::vector<Connection> list;
        for (int i = 0; i < count; ++i) {
            Connection c { fmt::format("{:012x}", 0xc0de0000 + i),
                DatabaseKind { static_cast<uint16_t>(20000 + i), DbKind::Tcp }, fmt::format("Customer {}", i),
                fmt::format("PC-{:04}", i), "127.0.0.1:1", utc_now() };
            std::ofstream(data() / fmt::format("frpc-{}.toml", c.id)) << "out start visitor success\nhang\n";
            list.push_back(std::move(c));
        }
        ConnectionStore store(data());
        if (auto saved = store.save(list); !saved)
            throw std::runtime_error(saved.error().text());
    }

    Probe start(std::vector<std::string> args = {}) const
    {
        ProbeOptions options;
        options.env.push_back(std::string("KAVEL_CONNECT_FRPC=") + KAVEL_FAKE_FRPC);
        options.env.insert(options.env.end(), extra_env.begin(), extra_env.end());
        options.stderr_file = home.path() / "stderr.txt";
        return Probe(home, std::move(args), options);
    }
};

// The program's process and every process below it, but the frpc children.
std::vector<int> program_processes(int root)
{
    std::map<int, int> parent;
    std::map<int, std::string> name;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename();
        if (pid.empty() || !std::isdigit(static_cast<unsigned char>(pid[0])))
            continue;
        const std::string stat = read_text(entry.path() / "stat");
        const size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos)
            continue;
        std::istringstream rest(stat.substr(close + 2));
        char state;
        int ppid;
        rest >> state >> ppid;
        parent[std::stoi(pid)] = ppid;
        name[std::stoi(pid)] = stat.substr(open + 1, close - open - 1);
    }
    std::vector<int> out { root };
    for (size_t i = 0; i < out.size(); ++i)
        for (const auto& [pid, ppid] : parent)
            if (ppid == out[i] && name[pid] != "fake-frpc")
                out.push_back(pid);
    return out;
}

// User plus system CPU time of the processes, in milliseconds.
double cpu_ms(const std::vector<int>& pids)
{
    const double tick = 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
    double total = 0;
    for (int pid : pids) {
        const std::string stat = read_text(fs::path("/proc") / std::to_string(pid) / "stat");
        const size_t close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string field;
        std::vector<std::string> fields;
        while (rest >> field)
            fields.push_back(field);
        if (fields.size() > 12)
            total += (std::stod(fields[11]) + std::stod(fields[12])) * tick;
    }
    return total;
}

// A figure of the processes summed per process name, for saying where it went.
template <typename Figure>
std::map<std::string, double> by_name(const std::vector<int>& pids, Figure figure)
{
    std::map<std::string, double> out;
    for (int pid : pids) {
        const std::string stat = read_text(fs::path("/proc") / std::to_string(pid) / "stat");
        const size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos)
            continue;
        out[stat.substr(open + 1, close - open - 1)] += figure({ pid });
    }
    return out;
}

std::map<std::string, double> cpu_ms_by_name(const std::vector<int>& pids) { return by_name(pids, cpu_ms); }

std::string breakdown(
    const std::map<std::string, double>& before, const std::map<std::string, double>& after, double scale)
{
    std::string out;
    for (const auto& [name, ms] : after) {
        const auto it = before.find(name);
        const double spent = (ms - (it == before.end() ? 0 : it->second)) * scale;
        if (spent >= 1)
            out += fmt::format("{}{} {:.0f}", out.empty() ? "" : ", ", name, spent);
    }
    return out;
}

double pss_mib(const std::vector<int>& pids)
{
    double kib = 0;
    for (int pid : pids) {
        std::istringstream rollup(read_text(fs::path("/proc") / std::to_string(pid) / "smaps_rollup"));
        for (std::string line; std::getline(rollup, line);)
            if (line.rfind("Pss:", 0) == 0)
                kib += std::stod(line.substr(4));
    }
    return kib / 1024;
}

// The same per process name, in MiB, for saying where the memory is.
std::string pss_by_name(const std::vector<int>& pids)
{
    std::string out;
    for (const auto& [name, mib] : by_name(pids, pss_mib))
        if (mib >= 1)
            out += fmt::format("{}{} {:.0f}", out.empty() ? "" : ", ", name, mib);
    return out;
}

std::optional<json::Value> try_eval(Probe& probe, const std::string& body, Millis timeout = 60s)
{
    return probe.try_call({ { "op", "eval" }, { "js", body } }, timeout);
}

int count_connected(Probe& probe)
{
    auto v = try_eval(probe,
        "const list = await window.__KAVEL__.invoke('list_connections');"
        "return list.filter((c) => c.status && c.status.state === 'connected').length;");
    return v && v->is_number() ? v->get<int>() : -1;
}

// ---- The peer: the same page in a Chromium app window of the same size, its commands answered by
// a small script with 20 connected connections, served from loopback.

constexpr std::string_view peer_channel = R"JS(
(() => {
  const connections = [];
  for (let i = 0; i < 20; i += 1) {
    connections.push({
      id: (0xc0de0000 + i).toString(16).padStart(12, '0'),
      kind: { type: 'database', port: 20000 + i, db: 'tcp' },
      customerName: 'Customer ' + i, pcName: 'PC-' + String(i).padStart(4, '0'), server: '127.0.0.1:1',
      createdAt: '2026-12-31T09:00:00Z',
      status: { state: 'connected', message: null, since: '2026-12-31T09:00:00Z' }, share: null,
      check: { ok: false, product: null, version: null, problem: 'Nothing answers.', found: null, at: '2026-12-31T09:00:00Z' }
    });
  }
  const answers = {
    list_connections: connections,
    update_state: { version: '0.8.2', checking: false, installing: null, message: null, checkedAt: null },
    'plugin:autostart|is_enabled': true, 'plugin:event|listen': 1, 'plugin:event|unlisten': null
  };
  const invoke = async (cmd) => JSON.parse(JSON.stringify(answers[cmd] ?? null));
  const listen = async () => async () => {};
  window.__KAVEL__ = Object.freeze({ invoke, listen });
})();
)JS";

std::string find_chromium()
{
    for (const char* path : { "/usr/bin/chromium", "/usr/bin/chromium-browser" })
        if (::access(path, X_OK) == 0)
            return path;
    return {};
}

int free_port()
{
    for (int port = 23000; port < 24000; ++port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        if (free)
            return port;
    }
    throw std::runtime_error("no free port");
}

// Maps or unmaps every top-level window of the process, as hiding a window does.
void set_windows_mapped(int pid, bool mapped)
{
    // Windows come and go while the tree is walked; an error about one that went is no failure.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    Display* display = XOpenDisplay(Desktop::get().display().c_str());
    if (!display)
        throw std::runtime_error("cannot open the display");
    const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", True);
    Window root_return, parent_return;
    Window* children = nullptr;
    unsigned count = 0;
    XQueryTree(display, DefaultRootWindow(display), &root_return, &parent_return, &children, &count);
    std::vector<Window> windows(children, children + count);
    if (children)
        XFree(children);
    // Under a window manager the client window sits inside its frame.
    for (size_t i = 0; i < windows.size() && i < 4096; ++i) {
        Window* inner = nullptr;
        unsigned inner_count = 0;
        if (XQueryTree(display, windows[i], &root_return, &parent_return, &inner, &inner_count)) {
            windows.insert(windows.end(), inner, inner + inner_count);
            if (inner)
                XFree(inner);
        }
    }
    for (Window window : windows) {
        Atom type;
        int format;
        unsigned long items, after;
        unsigned char* data = nullptr;
        if (pid_atom != None
            && XGetWindowProperty(
                   display, window, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after, &data)
                == Success
            && data) {
            const bool ours = items == 1 && static_cast<int>(*reinterpret_cast<unsigned long*>(data)) == pid;
            XFree(data);
            if (ours) {
                if (mapped)
                    XMapWindow(display, window);
                else
                    XUnmapWindow(display, window);
            }
        }
    }
    XSync(display, False);
    XCloseDisplay(display);
}

struct PeerFigures {
    double hidden = -1, shown = -1, pss = -1;
};

PeerFigures chromium_peer(int seconds)
{
    const std::string chromium = find_chromium();
    if (chromium.empty())
        return {};
    Home home;
    const fs::path site = home.path() / "site";
    fs::copy(KAVEL_PAGE_DIR, site, fs::copy_options::recursive);
    std::string index = read_text(site / "index.html");
    index.insert(index.find("<head>") + 6, "\n    <script src=\"/kavel-peer-channel.js\"></script>");
    std::ofstream(site / "index.html", std::ios::trunc) << index;
    std::ofstream(site / "kavel-peer-channel.js") << peer_channel;
    const int port = free_port();
    auto env = home.env();
    Process server(
        { "python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory", site.string(), std::to_string(port) },
        env, home.path() / "server.txt");
    std::this_thread::sleep_for(1s);
    Process browser({ chromium, "--no-sandbox", "--no-first-run", "--no-default-browser-check", "--disable-sync",
                        "--user-data-dir=" + (home.path() / "chromium").string(), "--window-size=760,640",
                        fmt::format("--app=http://127.0.0.1:{}/", port) },
        env, home.path() / "chromium.txt");
    std::this_thread::sleep_for(20s);
    const double scale = 60.0 / seconds;
    const auto stretch = [&](bool mapped) {
        set_windows_mapped(browser.pid(), mapped);
        std::this_thread::sleep_for(10s);
        const double before = cpu_ms(program_processes(browser.pid()));
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        return (cpu_ms(program_processes(browser.pid())) - before) * scale;
    };
    PeerFigures out;
    out.hidden = stretch(false);
    out.shown = stretch(true);
    out.pss = pss_mib(program_processes(browser.pid()));
    return out;
}

std::string versus(double ours, double peer)
{
    if (peer < 0)
        return "(no Chromium here: scripts/run-bench installs it)";
    return fmt::format("Chromium app window {:.0f}, ratio {:.2f}", peer, peer > 0 ? ours / peer : 0.0);
}

void first_paint()
{
    const std::string painted
        = "if (!document.querySelector('header') || !document.querySelector('footer')) return false;"
          "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"
          "return true;";
    std::vector<double> paints, maps;
    for (int run = 0; run < 5; ++run) {
        Seeded seeded(0);
        const auto start = Clock::now();
        Probe probe = seeded.start();
        double mapped = -1;
        for (;;) {
            if (mapped < 0) {
                auto state = probe.try_call({ { "op", "state" } }, 10s);
                if (state && (*state)["mapped"] == true)
                    mapped = ms_since(start);
            }
            auto done = try_eval(probe, painted, 10s);
            if (done && *done == true)
                break;
            if (ms_since(start) > 30'000)
                throw std::runtime_error("the page was not painted within 30 s");
            std::this_thread::sleep_for(5ms);
        }
        paints.push_back(ms_since(start));
        maps.push_back(mapped);
        probe.process().close_input();
        probe.process().wait_exit(10s);
    }
    const double paint = median(paints), map = median(maps);
    fmt::print("exec to the page painted, median of 5      {:7.0f} ms   limit {:.0f} ms   ratio {:.2f}   (window "
               "mapped at {:.0f} ms)\n",
        paint, first_paint_limit_ms, paint / first_paint_limit_ms, map);
}

void list_through_page()
{
    Seeded seeded(1000);
    Probe probe = seeded.start();
    probe.wait_loaded();
    if (!eventually([&] { return count_connected(probe) == 1000; }, 300s))
        throw std::runtime_error("the 1,000 tunnels did not come up within 300 s");
    // The file must be older than the file system's clock tick for the program to keep its list.
    std::this_thread::sleep_for(3s);
    auto times = try_eval(probe,
        "const out = [];"
        "for (let i = 0; i < 21; i += 1) {"
        "  const t = performance.now(); await window.__KAVEL__.invoke('list_connections'); out.push(performance.now() "
        "- t);"
        "}"
        "return out;");
    std::vector<double> values;
    for (const auto& t : times.value_or(json::Value::array()))
        values.push_back(t.get<double>());
    const double list = median(values);
    fmt::print("list_connections of 1,000 through the page   {:7.2f} ms   limit {:.0f} ms   ratio {:.2f}\n", list,
        list_limit_ms, list / list_limit_ms);
    probe.process().close_input();
    probe.process().wait_exit(60s);
}

void idle(int seconds, int count)
{
    Seeded seeded(count);
    const auto started = Clock::now();
    Probe probe = seeded.start();
    probe.wait_loaded();
    if (!eventually([&] { return count_connected(probe) == count; }, 60s)) {
        auto first = try_eval(probe, "return (await window.__KAVEL__.invoke('list_connections'))[0];");
        throw std::runtime_error(
            "the 20 tunnels did not come up: " + (first ? first->dump() : std::string("no answer")));
    }
    // The page tests each connected client connection once, the periodic client test makes its
    // first pass 20 s after the start and the update loop its first check 60 s after it (the next
    // ones come 280 s and six hours later); the quiet that follows is what is measured.
    std::this_thread::sleep_for(std::max<Clock::duration>(30s, started + 75s - Clock::now()));
    const auto pids = program_processes(probe.process().pid());
    const double scale = 60.0 / seconds;
    std::string where_hidden, where_shown;
    const auto stretch = [&](const char* op, std::string& where) {
        // Showing the window again repaints the whole page once; that settles first.
        probe.call({ { "op", op } });
        std::this_thread::sleep_for(10s);
        const auto before = cpu_ms_by_name(program_processes(probe.process().pid()));
        const double total_before = cpu_ms(program_processes(probe.process().pid()));
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        where = breakdown(before, cpu_ms_by_name(program_processes(probe.process().pid())), scale);
        return (cpu_ms(program_processes(probe.process().pid())) - total_before) * scale;
    };
    const double hidden = stretch("hide", where_hidden);
    const double shown = stretch("show", where_shown);
    const double pss = pss_mib(program_processes(probe.process().pid()));
    const std::string where_memory = pss_by_name(program_processes(probe.process().pid()));
    probe.process().close_input();
    probe.process().wait_exit(60s);
    const PeerFigures peer = no_peer ? PeerFigures {} : chromium_peer(seconds);
    fmt::print("idle, 20 connections, hidden, CPU per 60 s {:7.0f} ms   limit {:.0f} ms   ratio {:.2f}   {}\n", hidden,
        idle_limit_hidden_ms, hidden / idle_limit_hidden_ms, versus(hidden, peer.hidden));
    fmt::print("idle, 20 connections, shown, CPU per 60 s  {:7.0f} ms   limit {:.0f} ms   ratio {:.2f}   {}\n", shown,
        idle_limit_shown_ms, shown / idle_limit_shown_ms, versus(shown, peer.shown));
    fmt::print("  where: hidden {}; shown {}\n", where_hidden, where_shown);
    fmt::print("memory, program and {} WebKit processes, PSS {:5.0f} MiB  limit {:.0f} MiB ratio {:.2f}   {}\n",
        pids.size() - 1, pss, pss_limit_mib, pss / pss_limit_mib, versus(pss, peer.pss));
    fmt::print("  where: {}\n", where_memory);
}

// A request every 200 ms can land beside a long task of the page rather than behind it: a timer in
// the page, ticking every 10 ms, notes the longest time between two of its ticks, which is the
// longest the page's thread was busy with anything else (its scripts, style, layout, painting).
// It is put in place from the page's first moment on: the page is loaded once more with it, so
// that its first drawing of the 1,000 cards is seen too.
constexpr std::string_view stall_watch = R"JS(
(() => {
  const seen = { longest: 0, drawn: -1 };
  const cards = document.getElementsByTagName('article');
  let last = performance.now(), ticks = 0;
  setInterval(() => {
    const now = performance.now();
    seen.longest = Math.max(seen.longest, now - last - 10);
    last = now;
    ticks += 1;
    if (seen.drawn < 0 && ticks % 5 === 0 && cards.length === 1000) seen.drawn = now;
  }, 10);
  window.__kavelStalls = seen;
})();
)JS";

void start_with_many(const fs::path& shots)
{
    Seeded seeded(1000);
    const auto start = Clock::now();
    Probe probe = seeded.start();
    probe.wait_loaded();
    probe.call({ { "op", "watch" }, { "js", std::string(stall_watch) } });
    try_eval(probe, "window.__kavelBeforeLoad = true; return null;");
    probe.call({ { "op", "load" }, { "uri", "kavel://localhost/" } });
    if (!eventually(
            [&] {
                auto v = try_eval(probe,
                    "return window.__kavelBeforeLoad === undefined && typeof window.__kavelStalls === 'object';", 120s);
                return v && *v == true;
            },
            60s))
        throw std::runtime_error("the page did not load again with the watch");
    const auto cards_now = [&] {
        auto n = try_eval(probe, "return document.querySelectorAll('article').length;", 120s);
        return n && n->is_number() ? n->get<int>() : -1;
    };
    // The top of the page, and its end (scrolled there and back). The web view draws in a process of
    // its own, and cards that come into view a few frames later: shots are taken until two in a row
    // agree.
    const auto shot = [&](const std::string& name) {
        const fs::path path = shots / (name + ".png");
        std::string previous;
        for (int attempt = 0; attempt < 20; ++attempt) {
            probe.try_call({ { "op", "screenshot" }, { "path", path.string() } }, 60s);
            std::string pixels = read_text(path);
            if (pixels == previous)
                return;
            previous = std::move(pixels);
            std::this_thread::sleep_for(50ms);
        }
    };
    const auto shoot = [&](const std::string& name) {
        if (shots.empty())
            return;
        shot(name);
        try_eval(probe, "window.scrollTo(0, document.documentElement.scrollHeight); return null;", 60s);
        shot(name + "-bottom");
        try_eval(probe, "window.scrollTo(0, 0); return null;", 60s);
    };
    bool shot_midway = false;
    double worst_main = 0, worst_page = 0;
    int connected = 0;
    auto next_count = Clock::now();
    while (connected < 1000) {
        if (ms_since(start) > 600'000) {
            auto other = try_eval(probe,
                "return (await window.__KAVEL__.invoke('list_connections')).find((c) => !c.status || c.status.state "
                "!== 'connected') ?? null;");
            throw std::runtime_error(fmt::format("only {} of 1,000 tunnels up after 600 s; one of the others: {}",
                connected, other ? other->dump() : std::string("no answer")));
        }
        auto asked = Clock::now();
        probe.try_call({ { "op", "state" } }, 120s);
        worst_main = std::max(worst_main, ms_since(asked));
        asked = Clock::now();
        try_eval(probe, "document.querySelector('header'); return true;", 120s);
        worst_page = std::max(worst_page, ms_since(asked));
        if (!shots.empty() && !shot_midway) {
            const int cards = cards_now();
            if (cards > 0 && cards < 1000) {
                shoot("start-1000-midway");
                shot_midway = true;
                fmt::print("  screenshot with {} cards on the page\n", cards);
            }
        }
        if (Clock::now() >= next_count) {
            connected = count_connected(probe);
            next_count = Clock::now() + 2s;
        }
        std::this_thread::sleep_for(200ms);
    }
    const double up = ms_since(start);
    fmt::print("start with 1,000: every tunnel up after     {:7.0f} ms\n", up);
    fmt::print("  longest answer of the main thread        {:7.0f} ms   limit {:.0f} ms   ratio {:.2f}\n", worst_main,
        answer_limit_ms, worst_main / answer_limit_ms);
    fmt::print("  longest answer of the page               {:7.0f} ms   limit {:.0f} ms   ratio {:.2f}\n", worst_page,
        answer_limit_ms, worst_page / answer_limit_ms);
    // The page's last reloads after the last tunnel came up are part of the start.
    std::this_thread::sleep_for(3s);
    const auto stalls = try_eval(probe, "return window.__kavelStalls || null;", 120s);
    const double longest = stalls && stalls->is_object() ? (*stalls)["longest"].get<double>() : -1;
    const double drawn = stalls && stalls->is_object() ? (*stalls)["drawn"].get<double>() : -1;
    fmt::print("  longest the page's thread was busy       {:7.0f} ms   limit {:.0f} ms   ratio {:.2f}   (from its "
               "second load on)\n",
        longest, answer_limit_ms, longest / answer_limit_ms);
    fmt::print("  all 1,000 cards on the page              {:7.0f} ms   after the page's second load\n", drawn);
    shoot("start-1000-end");
    fmt::print("  cards on the page at the end             {:7}\n", cards_now());
    probe.process().close_input();
    probe.process().wait_exit(120s);
}

} // namespace

int main(int argc, char** argv)
{
    std::set<std::string> figures;
    int seconds = 60;
    int idle_connections = 20;
    fs::path shots;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--seconds" && i + 1 < argc)
            seconds = std::stoi(argv[++i]);
        else if (arg == "--connections" && i + 1 < argc)
            idle_connections = std::stoi(argv[++i]);
        else if (arg == "--no-peer")
            no_peer = true;
        else if (arg == "--env" && i + 1 < argc)
            extra_env.push_back(argv[++i]);
        else if (arg == "--screenshots" && i + 1 < argc)
            shots = argv[++i];
        else
            figures.insert(arg);
    }
    const auto wanted = [&](const char* name) { return figures.empty() || figures.contains(name); };
    try {
        Desktop::get();
        if (wanted("first-paint"))
            first_paint();
        if (wanted("list"))
            list_through_page();
        if (wanted("idle"))
            idle(seconds, idle_connections);
        if (wanted("start"))
            start_with_many(shots);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_window: %s\n", e.what());
        return 1;
    }
    std::fflush(stdout);
    // The desktop's processes end with this one.
    std::_Exit(0);
}
