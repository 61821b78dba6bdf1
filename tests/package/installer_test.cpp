// The installer file that scripts/package makes, run for real in temporary homes: what it puts where,
// running it twice, refusing to go back to an older version, a damaged file, the update road (wait
// for the running program, switch, start the new one, keep the old one until then, put it back when
// the new one does not start) and the uninstall. The packaged program is fake-program, which holds
// the single-instance lock as the program does.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "test_helpers.hpp"

extern char** environ;

namespace kavel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* identifier = "com.tovrin.kavel.link";

int shell(const std::string& command)
{
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Package {
    fs::path installer;
    std::string version;
};

// Two releases of the fake program, made once with a key of the test's own.
struct Releases {
    TempDir dir;
    Package older, newer;
};

Package make_package(const fs::path& dir, const std::string& version)
{
    const fs::path key = dir / "test.key";
    if (!fs::exists(key)
        && shell(fmt::format(
               "minisign -G -W -p '{}/test.pub' -s '{}' </dev/null >/dev/null 2>&1", dir.string(), key.string()))
            != 0)
        throw std::runtime_error("minisign -G failed");
    const fs::path out = dir / version;
    const int rc = shell(
        fmt::format("'{}/scripts/package' --program '{}' --frpc '{}' --key '{}' --version {} --url https://127.0.0.1/x "
                    "--out '{}' >/dev/null 2>'{}/package.err'",
            KAVEL_SOURCE_DIR, KAVEL_FAKE_PROGRAM, KAVEL_FAKE_FRPC, key.string(), version, out.string(), dir.string()));
    if (rc != 0)
        throw std::runtime_error("scripts/package failed: " + read_file(dir / "package.err"));
    return { out / fmt::format("tovrin-kavel-connect-{}-linux-x86_64.run", version), version };
}

const Releases& releases()
{
    static const Releases* made = [] {
        auto* r = new Releases;
        r->older = make_package(r->dir.path(), "0.8.2");
        r->newer = make_package(r->dir.path(), "0.9.0");
        return r;
    }();
    return *made;
}

// A started process with its standard error in a file; killed and reaped when dropped.
class Started {
public:
    Started(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& err)
    {
        std::vector<char*> args, envp;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        for (const auto& e : env)
            envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (posix_spawnp(&m_pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Started()
    {
        if (m_pid > 0 && !m_status) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    pid_t pid() const { return m_pid; }
    // Its exit status once it has ended within the time-out.
    std::optional<int> wait(std::chrono::milliseconds limit = 120s)
    {
        eventually(
            [&] {
                int status = 0;
                if (!m_status && ::waitpid(m_pid, &status, WNOHANG) == m_pid)
                    m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return m_status.has_value();
            },
            limit);
        return m_status;
    }

private:
    pid_t m_pid = -1;
    std::optional<int> m_status;
};

// A home of its own: HOME and the XDG folders, a private runtime folder among them.
struct InstallHome {
    TempDir dir;
    fs::path home = dir.path() / "home";
    fs::path data = home / ".local/share";
    fs::path config = home / ".config";
    fs::path runtime = dir.path() / "run";
    fs::path root = data / "tovrin-kavel-connect";
    fs::path launcher = root / "current/tovrin-kavel-connect";
    fs::path desktop = data / "applications" / (std::string(identifier) + ".desktop");
    fs::path autostart = config / "autostart" / (std::string(identifier) + ".desktop");

    InstallHome()
    {
        fs::create_directories(home);
        fs::create_directories(runtime);
        fs::permissions(runtime, fs::perms::owner_all);
    }
    std::vector<std::string> env(std::vector<std::string> more = {}) const
    {
        std::vector<std::string> e { "PATH=" + std::string(std::getenv("PATH")), "HOME=" + home.string(),
            "XDG_RUNTIME_DIR=" + runtime.string() };
        e.insert(e.end(), more.begin(), more.end());
        return e;
    }
    fs::path err() const { return dir.path() / "installer.err"; }
    // Runs the installer to its end; its exit status.
    int install(
        const Package& package, std::vector<std::string> args = {}, std::vector<std::string> env_more = {}) const
    {
        std::vector<std::string> argv { "sh", package.installer.string() };
        argv.insert(argv.end(), args.begin(), args.end());
        Started run(argv, env(std::move(env_more)), err());
        return run.wait().value_or(-1);
    }
    std::string current() const
    {
        std::error_code ec;
        return fs::read_symlink(root / "current", ec).string();
    }
    std::vector<std::string> started() const { return lines_of(read_file(home / "started")); }
    // Every file and link under the home with a digest of its content, or its target, for comparing
    // two states.
    std::map<std::string, std::string> tree() const
    {
        std::map<std::string, std::string> out;
        for (const auto& entry : fs::recursive_directory_iterator(home)) {
            const std::string name = fs::relative(entry.path(), home).string();
            if (entry.is_symlink())
                out[name] = "-> " + fs::read_symlink(entry.path()).string();
            else if (entry.is_regular_file() && entry.path().filename() != "install.log")
                out[name] = std::to_string(std::hash<std::string> {}(read_file(entry.path())));
        }
        return out;
    }
};

std::string icon(std::string_view size)
{
    return fmt::format(".local/share/icons/hicolor/{}/apps/{}.png", size, identifier);
}

TEST(Installer, InstallsPerUserAndRunningItAgainChangesNothing)
{
    const auto& r = releases();
    InstallHome h;
    ASSERT_EQ(h.install(r.older), 0) << read_file(h.err());

    EXPECT_EQ(h.current(), "versions/0.8.2");
    const fs::path version = h.root / "versions/0.8.2";
    // The program ships stripped of its debugging sections.
    const fs::path stripped = h.dir.path() / "stripped";
    ASSERT_EQ(shell(fmt::format("strip -o '{}' '{}'", stripped.string(), KAVEL_FAKE_PROGRAM)), 0);
    EXPECT_TRUE(read_file(version / "tovrin-kavel-connect") == read_file(stripped));
    EXPECT_TRUE(read_file(version / "frpc") == read_file(KAVEL_FAKE_FRPC));
    EXPECT_EQ(fs::status(h.launcher).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    for (const auto& [size, bundled] : std::map<std::string, std::string> {
             { "32x32", "32x32.png" }, { "128x128", "128x128.png" }, { "128x128@2", "128x128@2x.png" } })
        EXPECT_TRUE(read_file(h.home / icon(size)) == read_file(fs::path(KAVEL_SOURCE_DIR) / "icons" / bundled))
            << size;
    const auto files = h.tree();
    EXPECT_EQ(read_file(h.desktop),
        fmt::format("[Desktop Entry]\nType=Application\nVersion=1.0\nName=Tovrin Kavel Connect\n"
                    "Comment=Tovrin Kavel Connect — reach a Head Office's database through Tovrin Kavel\n"
                    "Exec={0}\nIcon={1}\nTerminal=false\nCategories=Network;\nStartupNotify=true\nActions=quit;\n\n"
                    "[Desktop Action quit]\nName=Quit\nExec={0} --quit\n",
            h.launcher.string(), identifier));
    EXPECT_FALSE(fs::exists(h.autostart)) << "no start-at-sign-in entry is made";
    EXPECT_TRUE(h.started().empty()) << "installed by hand, nothing is started";

    ASSERT_EQ(h.install(r.older), 0) << read_file(h.err());
    EXPECT_EQ(h.tree(), files);
}

TEST(Installer, AnExistingStartAtSignInEntryIsPointedAtTheStablePath)
{
    const auto& r = releases();
    InstallHome h;
    fs::create_directories(h.autostart.parent_path());
    write_file(h.autostart, "[Desktop Entry]\nType=Application\nExec=/old/place/tovrin-kavel-connect --hidden\n");
    ASSERT_EQ(h.install(r.older), 0) << read_file(h.err());
    EXPECT_EQ(read_file(h.autostart),
        fmt::format("[Desktop Entry]\nType=Application\nVersion=1.0\nName=Tovrin Kavel Connect\nExec={} --hidden\n"
                    "Terminal=false\nX-GNOME-Autostart-enabled=true\n",
            h.launcher.string()));
}

TEST(Installer, RefusesToReplaceANewerVersionAndADamagedFileChangesNothing)
{
    const auto& r = releases();
    InstallHome h;
    ASSERT_EQ(h.install(r.newer), 0) << read_file(h.err());
    const auto installed = h.tree();

    EXPECT_NE(h.install(r.older), 0);
    EXPECT_EQ(read_file(h.err()),
        "Version 0.9.0 is installed, which is newer than this installer's 0.8.2; nothing was changed.\n");
    EXPECT_EQ(h.tree(), installed);

    // A file cut short (a download that stopped, say): its archive does not match its checksum.
    const std::string whole = read_file(r.newer.installer);
    const fs::path cut = h.dir.path() / "cut.run";
    write_file(cut, whole.substr(0, whole.size() - 4096));
    EXPECT_NE(h.install({ cut, "0.9.0" }), 0);
    EXPECT_NE(read_file(h.err()).find("damaged"), std::string::npos) << read_file(h.err());
    // Over a missing program file of the installed version too, which it would otherwise repair.
    fs::remove(h.root / "versions/0.9.0/frpc");
    auto damaged = installed;
    damaged.erase(".local/share/tovrin-kavel-connect/versions/0.9.0/frpc");
    EXPECT_NE(h.install({ cut, "0.9.0" }), 0);
    EXPECT_EQ(h.tree(), damaged);
    // The whole file repairs it.
    EXPECT_EQ(h.install(r.newer), 0) << read_file(h.err());
    EXPECT_EQ(h.tree(), installed);
}

TEST(Installer, TheUpdateRoadWaitsForTheProgramSwitchesAndStartsTheNewVersion)
{
    const auto& r = releases();
    InstallHome h;
    ASSERT_EQ(h.install(r.older), 0) << read_file(h.err());
    // The installed 0.8.2 runs, started from the stable path.
    Started running({ h.launcher.string() }, h.env(), h.dir.path() / "old.err");
    ASSERT_TRUE(eventually([&] { return h.started().size() == 1; }, 30s));
    const std::string old_exe = fs::canonical(h.root / "versions/0.8.2/tovrin-kavel-connect").string();

    Started installer({ "sh", r.newer.installer.string(), old_exe, std::to_string(running.pid()) }, h.env(), h.err());
    // Nothing changes while the program runs.
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(installer.wait(0ms));
    EXPECT_EQ(h.current(), "versions/0.8.2");
    ::kill(running.pid(), SIGTERM);
    ASSERT_EQ(installer.wait(), 0) << read_file(h.err());

    EXPECT_EQ(h.current(), "versions/0.9.0");
    const auto started = h.started();
    ASSERT_EQ(started.size(), 2u);
    // The new version started from its own folder while the previous one was still there; once it
    // runs, the previous one is gone.
    EXPECT_TRUE(started[1].starts_with(fs::canonical(h.root / "versions/0.9.0/tovrin-kavel-connect").string() + " "))
        << started[1];
    EXPECT_TRUE(started[1].ends_with(" 0.8.2 0.9.0")) << started[1];
    EXPECT_FALSE(fs::exists(h.root / "versions/0.8.2"));
    // It runs on after the installer has ended.
    ASSERT_TRUE(eventually([&] { return fs::exists(h.home / "running.pid"); }, 30s));
    const pid_t fresh = std::stoi(lines_of(read_file(h.home / "running.pid")).at(0));
    std::error_code ec;
    EXPECT_EQ(fs::read_symlink(fmt::format("/proc/{}/exe", fresh), ec),
        fs::canonical(h.root / "versions/0.9.0/tovrin-kavel-connect"));
    ::kill(fresh, SIGKILL);
}

TEST(Installer, ANewVersionThatDoesNotStartIsTakenBackAndThePreviousOneStarted)
{
    const auto& r = releases();
    InstallHome h;
    ASSERT_EQ(h.install(r.older), 0) << read_file(h.err());
    const std::string old_exe = fs::canonical(h.root / "versions/0.8.2/tovrin-kavel-connect").string();
    // The program has already ended (its id is not running it any more).
    EXPECT_NE(h.install(r.newer, { old_exe, "999999999" }, { "FAKE_PROGRAM_FAIL=0.9.0" }), 0);
    EXPECT_NE(read_file(h.err()).find("0.9.0 did not start; version 0.8.2 is kept."), std::string::npos)
        << read_file(h.err());
    EXPECT_EQ(h.current(), "versions/0.8.2");
    EXPECT_FALSE(fs::exists(h.root / "versions/0.9.0"));
    ASSERT_TRUE(eventually([&] { return h.started().size() == 2; }, 30s));
    EXPECT_TRUE(h.started()[1].starts_with(old_exe + " ")) << h.started()[1];
    ASSERT_TRUE(eventually([&] { return fs::exists(h.home / "running.pid"); }, 30s));
    ::kill(std::stoi(lines_of(read_file(h.home / "running.pid")).at(0)), SIGKILL);
}

TEST(Installer, UninstallQuitsTheProgramAndRemovesWhatItInstalledButTheDataFolder)
{
    const auto& r = releases();
    InstallHome h;
    const fs::path data_folder = h.data / identifier;
    fs::create_directories(data_folder);
    write_file(data_folder / "connections.json", "[]");
    fs::create_directories(h.autostart.parent_path());
    write_file(h.autostart, "[Desktop Entry]\nExec=/elsewhere --hidden\n"); // pointed at the stable path
    ASSERT_EQ(h.install(r.older), 0) << read_file(h.err());
    Started running({ h.launcher.string() }, h.env(), h.dir.path() / "old.err");
    ASSERT_TRUE(eventually([&] { return fs::exists(h.home / "running.pid"); }, 30s));

    ASSERT_EQ(h.install(r.older, { "--uninstall" }), 0) << read_file(h.err());
    EXPECT_EQ(running.wait(30s), 128 + SIGTERM) << "asked to quit";
    std::vector<std::string> left;
    for (const auto& [name, content] : h.tree())
        left.push_back(name);
    EXPECT_EQ(left,
        (std::vector<std::string> { ".local/share/com.tovrin.kavel.link/connections.json", "running.pid", "started" }));
    EXPECT_FALSE(fs::exists(h.root));
}

} // namespace
} // namespace kavel::test
