// The connection list of 1,000 stored connections, as the page asks for it every 10 s and after
// every change: Core::list joined with the live statuses, reports and checks, written as the
// command's answer text. Measured on a warm program (the file unchanged since the last list) and
// right after connections.json was replaced, beside the limit the window needs.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "connections/store.hpp"
#include "core/core.hpp"
#include "runtime/runtime.hpp"
#include "tunnel_support.hpp"

using namespace kavel;
using namespace kavel::bench;

namespace {

constexpr int connection_count = 1000;
constexpr int rounds = 41;
constexpr double limit_ms = 5.0;

std::string id_of(int i) { return fmt::format("{:012x}", 0xb0000000 + i); }

std::vector<Connection> stored_connections()
{
    std::vector<Connection> out;
    for (int i = 0; i < connection_count; ++i) {
        Connection c;
        c.id = id_of(i);
        if (i % 10 == 9)
            c.kind = ShareKind { fmt::format("link-user-{}", i) };
        else
            c.kind = DatabaseKind { static_cast<uint16_t>(20000 + i), DbKind::Postgres };
        c.customer_name = fmt::format("Customer Ärzte {} GmbH", i);
        c.pc_name = fmt::format("PC-{:04}", i);
        c.server = fmt::format("relay-{}.example:7000", i % 7);
        c.created_at = utc_now();
        out.push_back(std::move(c));
    }
    return out;
}

ShareReport report_for(int i)
{
    ShareReport r;
    r.link.config = "serverAddr = \"relay.example\"\n";
    r.link.version = fmt::format("v{}", i);
    r.link.customer_name = "Customer";
    r.link.hostname = "acme.example";
    r.link.db_access = true;
    r.link.db_port = 1433;
    r.link.remote_pcs = 2;
    r.db_listening = true;
    r.database = DbVerdict { true, "SQL Server", "16.0", std::nullopt, std::nullopt };
    return r;
}

template <class F>
double median_ms(F&& body)
{
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        const auto start = std::chrono::steady_clock::now();
        body();
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::ranges::sort(times);
    return times[times.size() / 2];
}

// What list_connections answers: the list as its compact JSON text.
std::string answer(const Core& core)
{
    auto text = core.list_text();
    if (!text) {
        std::fprintf(stderr, "list: %s\n", text.error().text().c_str());
        std::exit(1);
    }
    return std::move(*text);
}

} // namespace

int main()
{
    TempDir dir;
    Runtime runtime(2, 2);
    auto core = Core::create(dir.path, "/nonexistent/frpc", Notifier(), runtime);
    if (!core) {
        std::fprintf(stderr, "core: %s\n", core.error().text().c_str());
        return 1;
    }
    const auto connections = stored_connections();
    if (auto saved = core->store().save(connections); !saved) {
        std::fprintf(stderr, "save: %s\n", saved.error().text().c_str());
        return 1;
    }
    for (int i = 0; i < connection_count; ++i) {
        const auto& c = connections[i];
        core->supervisor().set_status(c.id, i % 3 ? ConnectionState::Connected : ConnectionState::Error,
            i % 3 ? std::nullopt : std::optional<std::string>("The relay did not answer. Retrying by itself."));
        if (is_share(c))
            core->put_share_report(c.id, report_for(i));
        else if (i % 2)
            core->put_db_check(
                c.id, DbCheck { DbVerdict { true, "PostgreSQL", "15.4", std::nullopt, std::nullopt }, utc_now() });
    }

    // A file written just now is read anew at each use until the file system's clock has moved on.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    const size_t bytes = answer(*core).size();
    const double warm = median_ms([&] { (void)answer(*core); });
    // Saved anew before each list: the list has to read the file again.
    std::vector<double> after_save;
    for (int i = 0; i < rounds; ++i) {
        (void)core->store().save(connections);
        const auto start = std::chrono::steady_clock::now();
        (void)answer(*core);
        after_save.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::ranges::sort(after_save);
    const double cold = after_save[after_save.size() / 2];

    fmt::print(
        "list_connections of {} connections ({} KiB answer), median of {}:\n", connection_count, bytes / 1024, rounds);
    fmt::print(
        "  unchanged file        {:8.2f} ms   limit {:.1f} ms   ratio {:.2f}\n", warm, limit_ms, warm / limit_ms);
    fmt::print(
        "  file just replaced    {:8.2f} ms   limit {:.1f} ms   ratio {:.2f}\n", cold, limit_ms, cold / limit_ms);
    return 0;
}
