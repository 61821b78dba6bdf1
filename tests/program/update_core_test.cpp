// The update routine on the program's own Core (as setup wires it): a failed installation stops
// every tunnel before the installer is tried and starts them all again after it; with no Core
// registered nothing is stopped.

#include <atomic>
#include <cstdlib>
#include <functional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/program.hpp"
#include "core/core.hpp"
#include "program_env.hpp"
#include "temp_dir.hpp"
#include "updates/updates.hpp"

namespace kavel::test {
namespace {

// Finds 0.9.0, downloads it, and fails to install it; `on_install` sees the moment of the try.
class FailingInstall final : public UpdateFacility, public Updater {
public:
    explicit FailingInstall(std::function<void()> on_install)
        : m_on_install(std::move(on_install))
    {
    }
    Result<std::unique_ptr<Updater>> updater() override { return std::make_unique<Forward>(*this); }
    [[noreturn]] void restart() override { std::abort(); }
    Result<std::optional<UpdateRelease>> check() override { return UpdateRelease { .version = "0.9.0" }; }
    Result<std::filesystem::path> download(const UpdateRelease&) override { return std::filesystem::path("installer"); }
    Result<void> install(const std::filesystem::path&) override
    {
        m_on_install();
        return fail("the installer could not be started");
    }

private:
    struct Forward final : Updater {
        explicit Forward(Updater& to)
            : to(to)
        {
        }
        Result<std::optional<UpdateRelease>> check() override { return to.check(); }
        Result<std::filesystem::path> download(const UpdateRelease& r) override { return to.download(r); }
        Result<void> install(const std::filesystem::path& installer) override { return to.install(installer); }
        Updater& to;
    };
    std::function<void()> m_on_install;
};

TEST(UpdateOnCore, AFailedInstallStopsEveryTunnelFirstAndStartsThemAgain)
{
    // No Secret Service here: the store needs none for a client connection.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kavel-bus", 1);
    for (const bool registered : { true, false }) {
        SCOPED_TRACE(registered ? "Core registered" : "no Core registered");
        const TempDir dir;
        const fs::path data = dir.path() / "data";
        const fs::path pids = dir.path() / "client.pids";
        fs::create_directories(data);
        ConnectionStore store(data);
        ASSERT_TRUE(store.save({ client_connection("a1b2c3d4e5f6", 24337) }));
        write_text(data / "frpc-a1b2c3d4e5f6.toml", recording_script(pids));

        Runtime runtime(4, 4);
        auto core = Core::create(data, KAVEL_FAKE_FRPC, Notifier {}, runtime);
        ASSERT_TRUE(core) << core.error().text();
        auto shared = std::make_shared<const Core>(*core);
        ASSERT_TRUE(shared->start_all());
        ASSERT_TRUE(eventually([&] { return recorded_pids(pids).size() == 1; }));
        const int first = recorded_pids(pids).front();

        // Whether the tunnel was stopped when the installer was tried: its stop signal is set then.
        // Its frpc is killed by the tunnel task in the grace that follows; how soon that happens on a
        // busy machine is the system's, so it is waited for below.
        std::atomic<bool> stopped_before_install = false;
        UpdateDeps deps;
        deps.state = std::make_shared<SharedUpdateState>("0.8.2");
        deps.facility = std::make_shared<FailingInstall>(
            [&] { stopped_before_install = !shared->supervisor().is_running("a1b2c3d4e5f6"); });
        deps.find_core = core_hooks([&]() -> std::shared_ptr<const Core> { return registered ? shared : nullptr; });
        deps.blocking = runtime.blocking_executor();
        const UpdateOutcome outcome
            = asio::co_spawn(runtime.executor(), check_and_install(deps), asio::use_future).get();

        EXPECT_FALSE(outcome.success);
        EXPECT_EQ(outcome.text, "Could not install version 0.9.0: the installer could not be started");
        if (registered) {
            EXPECT_TRUE(stopped_before_install);
            EXPECT_TRUE(eventually([&] { return process_gone(first); }));
            ASSERT_TRUE(eventually([&] { return recorded_pids(pids).size() == 2; }));
            EXPECT_FALSE(process_gone(recorded_pids(pids).back())) << "started again";
        } else {
            EXPECT_FALSE(stopped_before_install);
            EXPECT_FALSE(process_gone(first));
            EXPECT_EQ(recorded_pids(pids).size(), 1u);
        }
        asio::co_spawn(runtime.executor(), shared->stop_all(), asio::use_future).get();
    }
}

} // namespace
} // namespace kavel::test
