// The whole update road, as a user meets it: version A of the program's test build, installed from
// its package into a temporary home and started from the stable path, runs one client and one
// share connection through the real frpc and a real frps on loopback (the client's port reaches an
// echo server behind the share). Its update server is a loopback HTTPS server. A signature made
// with another key, a download cut short and a release that is not newer each leave A running with
// its tunnels and the footer's text; then "Check for updates" finds B: A stops every tunnel, runs
// B's installer and ends, and B starts from the switched stable path, its tunnels come back and the
// footer shows B's version.
//
// The frp binaries come from KAVEL_TEST_FRP_DIR (scripts/run-tests sets it); without them the
// test is skipped.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include "desktop_env.hpp"
#include "fake_relay.hpp"
#include "ports.hpp"
#include "program_env.hpp"
#include "support/helpers/temp_dir.hpp"

namespace kavel::test {
namespace {

constexpr const char* client_id = "c0ffee123456";
constexpr const char* share_id = "5ba4e0123456";
constexpr const char* token = "road-token";

int shell(const std::string& command)
{
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string base64(std::string_view bytes)
{
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
        sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);
    return out;
}

// Answers every connection on 127.0.0.1 with what it is sent.
class EchoServer {
public:
    EchoServer()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(m_fd, 16);
        socklen_t length = sizeof address;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] {
            for (;;) {
                const int client = ::accept(m_fd, nullptr, nullptr);
                if (client < 0)
                    return;
                std::thread([client] {
                    char buffer[4096];
                    for (ssize_t n; (n = ::read(client, buffer, sizeof buffer)) > 0;)
                        (void)!::write(client, buffer, static_cast<size_t>(n));
                    ::close(client);
                }).detach();
            }
        });
    }
    ~EchoServer()
    {
        ::shutdown(m_fd, SHUT_RDWR);
        ::close(m_fd);
        m_thread.join();
    }
    uint16_t port() const { return m_port; }

private:
    int m_fd = -1;
    uint16_t m_port = 0;
    std::thread m_thread;
};

// Whether a line sent to 127.0.0.1:port comes back: the client's tunnel carries it to the echo server.
bool echoes(uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval wait { 5, 0 };
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    bool ok = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
        && ::write(fd, "through the relay\n", 18) == 18) {
        std::string got;
        char buffer[64];
        for (ssize_t n; got.size() < 18 && (n = ::read(fd, buffer, sizeof buffer)) > 0;)
            got.append(buffer, static_cast<size_t>(n));
        ok = got == "through the relay\n";
    }
    ::close(fd);
    return ok;
}

std::string frp_dir()
{
    const char* dir = std::getenv("KAVEL_TEST_FRP_DIR");
    return dir && *dir && fs::exists(fs::path(dir) / "frpc") && fs::exists(fs::path(dir) / "frps") ? dir : "";
}

// The footer's update line, as the page shows it.
std::string footer(Probe& probe)
{
    auto text = probe.try_call(
        { { "op", "eval" }, { "js", "return document.querySelector('.update-line > span')?.textContent ?? ''" } });
    return text && text->is_string() ? text->get<std::string>() : "";
}

// Both connections connected, as the page lists them.
bool both_connected(Probe& probe)
{
    auto list
        = probe.try_call({ { "op", "eval" }, { "js", invoke_script("list_connections", json::Value::object()) } });
    if (!list || (*list)["ok"] != true || (*list)["value"].size() != 2)
        return false;
    for (const auto& view : (*list)["value"])
        if (!view["status"].is_object() || view["status"]["state"] != "connected")
            return false;
    return true;
}

// The frpc processes that `pid` started.
std::vector<int> frpc_children(int pid)
{
    std::vector<int> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const std::string stat = read_text(entry.path() / "stat");
        const size_t paren = stat.rfind(')');
        if (paren == std::string::npos)
            continue;
        std::istringstream rest(stat.substr(paren + 2));
        char state;
        int parent;
        rest >> state >> parent;
        if (parent == pid && state != 'Z' && stat.find("(frpc)") != std::string::npos)
            out.push_back(std::stoi(name));
    }
    return out;
}

void click_check_for_updates(Probe& probe)
{
    probe.eval("const button = [...document.querySelectorAll('.update-line button')]"
               ".find(b => b.textContent.trim() === 'Check for updates'); button.click(); return null");
}

TEST(UpdateRoad, FromAnInstalledVersionToTheNextThroughTheRealWindowAndTunnels)
{
    const std::string frp = frp_dir();
    if (frp.empty())
        GTEST_SKIP() << "KAVEL_TEST_FRP_DIR does not name the real frpc and frps";
    ASSERT_GE(sodium_init(), 0);
    TempDir work;
    const fs::path dir = work.path();

    // Two minisign keys: the one the test build trusts and another.
    for (const char* name : { "trusted", "other" })
        ASSERT_EQ(shell(fmt::format("minisign -G -W -p '{0}/{1}.pub' -s '{0}/{1}.key' </dev/null >/dev/null 2>&1",
                      dir.string(), name)),
            0);
    const std::string pubkey = base64(read_text(dir / "trusted.pub"));

    // The update server, over HTTPS with a root of the test's own.
    const fake::Certificate certificate = fake::make_self_signed_certificate();
    write_text(dir / "root.pem", certificate.cert_pem);
    fake::FakeRelay updates(certificate);

    // Both releases, packaged as make package does, with the real frpc.
    for (const auto& [program, version] :
        { std::pair { KAVEL_PROBE, "0.8.2" }, std::pair { KAVEL_PROBE_NEXT, "0.9.0" } })
        ASSERT_EQ(
            shell(
                fmt::format("'{}/scripts/package' --program '{}' --frpc '{}/frpc' --key '{}/trusted.key' --version {} "
                            "--url '{}' --out '{}/{}' >/dev/null 2>&1",
                    KAVEL_SOURCE_DIR, program, frp, dir.string(), version, updates.base_url(), dir.string(), version)),
            0);
    const std::string file_b = "tovrin-kavel-connect-0.9.0-linux-x86_64.run";
    const std::string installer_b = read_text(dir / "0.9.0" / file_b);
    const std::string manifest_b = read_text(dir / "0.9.0/latest.json");

    // frps, the echo server behind the share, and the relay that hands the share its configuration.
    const uint16_t frps_port = closed_port();
    write_text(dir / "frps.toml",
        fmt::format("bindAddr = \"127.0.0.1\"\nbindPort = {}\nauth.method = \"token\"\nauth.token = \"{}\"\n",
            frps_port, token));
    Process frps({ frp + "/frps", "-c", (dir / "frps.toml").string() }, { "PATH=/usr/bin:/bin" }, dir / "frps.log");
    EchoServer echo;
    const std::string server_lines = fmt::format(
        "serverAddr = \"127.0.0.1\"\nserverPort = {}\nauth.token = \"{}\"\nlog.disablePrintColor = true\n", frps_port,
        token);
    fake::FakeRelay relay;
    relay.answer("/api/link/config",
        fake::record(*json::write_compact(
            { { "config",
                  server_lines
                      + fmt::format("[[proxies]]\nname = \"db\"\ntype = \"stcp\"\nsecretKey = \"road-key\"\n"
                                    "localIP = \"127.0.0.1\"\nlocalPort = {}\n",
                          echo.port()) },
                { "version", "1" }, { "appAccess", false }, { "dbAccess", true }, { "remotePCs", 1 } })));

    // Version A installed into a fresh home, its data folder holding the two connections.
    ProgramHome home;
    std::vector<std::string> env = home.home.env();
    {
        Process install({ "sh", (dir / "0.8.2" / "tovrin-kavel-connect-0.8.2-linux-x86_64.run").string() }, env,
            dir / "install-a.err");
        ASSERT_EQ(install.wait_exit(120s), 0) << read_text(dir / "install-a.err");
    }
    const fs::path root = home.home.path() / "data/tovrin-kavel-connect";
    const fs::path launcher = root / "current/tovrin-kavel-connect";
    const uint16_t client_port = closed_port();
    home.save({ client_connection(client_id, client_port), share_connection(share_id, "road-user") });
    home.write_side_file(std::string("frpc-") + client_id + ".toml",
        server_lines
            + fmt::format(
                "[[visitors]]\nname = \"db-visitor\"\ntype = \"stcp\"\nserverName = \"db\"\nsecretKey = \"road-key\"\n"
                "bindAddr = \"127.0.0.1\"\nbindPort = {}\n",
                client_port));
    home.write_side_file(std::string("link-") + share_id + ".secret", "road-secret");

    // A, started from the stable path like the menu entry does; its control channel comes over a
    // socket, since B will be started by the installer with no standard input or output.
    ControlSocket control(dir / "control.sock");
    env.push_back("KAVEL_URL=" + relay.base_url());
    env.push_back("KAVEL_TEST_UPDATE_ENDPOINT=" + updates.base_url() + "/latest.json");
    env.push_back("KAVEL_TEST_UPDATE_PUBKEY=" + pubkey);
    env.push_back("KAVEL_TEST_UPDATE_ROOT=" + (dir / "root.pem").string());
    env.push_back("KAVEL_TEST_CONTROL_SOCKET=" + control.path().string());
    Process started_a({ launcher.string() }, env);
    std::unique_ptr<Probe> a = control.accept(60s);
    ASSERT_TRUE(a) << read_text(control.path().string() + ".0.8.2.err");
    a->wait_loaded();
    ASSERT_TRUE(eventually([&] { return both_connected(*a); }, 60s))
        << read_text(control.path().string() + ".0.8.2.err");
    ASSERT_TRUE(eventually([&] { return echoes(client_port); }, 30s));
    const std::vector<int> frpc_a = frpc_children(a->process().pid());
    ASSERT_EQ(frpc_a.size(), 2u);
    EXPECT_TRUE(eventually([&] { return footer(*a) == "Version 0.8.2 · Updates install by themselves."; }))
        << footer(*a);

    // Each failure leaves A and its tunnels as they were, with the footer saying what happened.
    json::Value other_key = json::parse_strict(manifest_b).value();
    const std::string other_signature = [&] {
        write_text(dir / "b.run", installer_b);
        EXPECT_EQ(shell(fmt::format(
                      "minisign -S -s '{0}/other.key' -m '{0}/b.run' -x '{0}/b.minisig' </dev/null >/dev/null 2>&1",
                      dir.string())),
            0);
        return base64(read_text(dir / "b.minisig"));
    }();
    other_key["platforms"]["linux-x86_64"]["signature"] = other_signature;
    json::Value not_newer = json::parse_strict(manifest_b).value();
    not_newer["version"] = "0.8.2";
    struct Failure {
        const char* name;
        std::string manifest;
        fake::Answer installer;
        std::string message_start;
    };
    const std::vector<Failure> failures {
        { "signed with another key", *json::write_compact(other_key),
            fake::Answer { .body = installer_b, .content_type = "application/octet-stream" },
            "Could not download version 0.9.0: the download's signature does not verify" },
        { "a download cut short", manifest_b,
            fake::breaking_off(fake::Answer { .body = installer_b, .content_type = "application/octet-stream" }),
            "Could not download version 0.9.0: " },
        { "a release that is not newer", *json::write_compact(not_newer),
            fake::Answer { .body = installer_b, .content_type = "application/octet-stream" }, "Up to date." },
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.name);
        updates.answer("/latest.json", fake::record(f.manifest));
        updates.answer("/" + file_b, f.installer);
        const size_t asked = updates.count("/latest.json");
        click_check_for_updates(*a);
        ASSERT_TRUE(eventually([&] { return updates.count("/latest.json") > asked; }, 30s));
        std::string message;
        EXPECT_TRUE(eventually(
            [&] {
                auto state = invoke(*a, "update_state");
                message = state["ok"] == true && state["value"]["message"].is_string()
                    ? state["value"]["message"].get<std::string>()
                    : "";
                return state["value"]["checking"] == false && !message.empty();
            },
            60s));
        EXPECT_TRUE(message.starts_with(f.message_start)) << message;
        EXPECT_TRUE(eventually([&] {
            return footer(*a) == "Version 0.8.2 · Updates install by themselves. " + message;
        })) << footer(*a);
        EXPECT_TRUE(a->process().running());
        EXPECT_EQ(frpc_children(a->process().pid()), frpc_a) << "the tunnels were not touched";
        EXPECT_TRUE(both_connected(*a));
        EXPECT_TRUE(echoes(client_port));
    }
    ASSERT_EQ(fs::read_symlink(root / "current"), "versions/0.8.2");

    // The release: A stops every tunnel, runs B's installer and ends with status 0.
    updates.answer("/latest.json", fake::record(manifest_b));
    updates.answer("/" + file_b, fake::Answer { .body = installer_b, .content_type = "application/octet-stream" });
    click_check_for_updates(*a);
    EXPECT_EQ(started_a.wait_exit(120s), 0);
    for (int pid : frpc_a)
        EXPECT_TRUE(process_gone(pid));

    // B starts from the switched stable path, its tunnels come back, the footer shows its version.
    std::unique_ptr<Probe> b = control.accept(120s);
    ASSERT_TRUE(b) << read_text(root / "install.log");
    const auto note = b->note("started", 60s);
    ASSERT_TRUE(note);
    EXPECT_EQ((*note)["version"], "0.9.0");
    b->wait_loaded();
    EXPECT_EQ(fs::read_symlink(fmt::format("/proc/{}/exe", b->process().pid())),
        fs::canonical(root / "versions/0.9.0/tovrin-kavel-connect"));
    EXPECT_EQ(fs::read_symlink(root / "current"), "versions/0.9.0");
    EXPECT_TRUE(eventually([&] { return both_connected(*b); }, 60s))
        << read_text(control.path().string() + ".0.9.0.err");
    EXPECT_TRUE(eventually([&] { return echoes(client_port); }, 30s));
    EXPECT_TRUE(eventually([&] { return footer(*b) == "Version 0.9.0 · Updates install by themselves."; }))
        << footer(*b);
    // The start-at-sign-in entry that the page switched on in A starts the stable path, not A's folder.
    EXPECT_NE(
        read_text(home.home.autostart_file()).find("\nExec=" + launcher.string() + " --hidden\n"), std::string::npos)
        << read_text(home.home.autostart_file());
    // The previous version goes once the new one runs.
    EXPECT_TRUE(eventually([&] { return !fs::exists(root / "versions/0.8.2"); }, 30s))
        << read_text(root / "install.log");
    // Kept as a screenshot once two shots in a row agree (the view draws in a process of its own).
    const fs::path shot = fs::path(KAVEL_SOURCE_DIR) / "test-artifacts/update-road-b.png";
    fs::create_directories(shot.parent_path());
    std::string previous;
    for (int attempt = 0; attempt < 10; ++attempt) {
        b->eval("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return null");
        b->call({ { "op", "screenshot" }, { "path", shot.string() } });
        std::string pixels = read_text(shot);
        if (pixels == previous)
            break;
        previous = std::move(pixels);
    }

    // B ends through the tray's quit, taking its frpc with it.
    const std::vector<int> frpc_b = frpc_children(b->process().pid());
    EXPECT_EQ(frpc_b.size(), 2u);
    b->call({ { "op", "tray_menu" }, { "item", "quit" } });
    EXPECT_TRUE(b->process().wait_exit(60s));
    for (int pid : frpc_b)
        EXPECT_TRUE(eventually([&] { return process_gone(pid); }));
}

} // namespace
} // namespace kavel::test
