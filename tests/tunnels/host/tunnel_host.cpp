// Runs a Supervisor with a few tunnels in a process of its own and then waits to be killed:
//   tunnel-host DATA_DIR FRPC COUNT
// Each tunnel's fake frpc appends its process id to DATA_DIR/pids and then stays.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "connections/store.hpp"
#include "runtime/runtime.hpp"
#include "tunnels/supervisor.hpp"

using namespace kavel;

int main(int argc, char** argv)
{
    if (argc != 4)
        return 2;
    const std::filesystem::path dir = argv[1];
    const int count = std::atoi(argv[3]);
    Runtime runtime(4, 2);
    auto store = std::make_shared<ConnectionStore>(dir);
    Supervisor supervisor(argv[2], store, Notifier {}, runtime);
    for (int i = 0; i < count; ++i) {
        const std::string id = "host" + std::to_string(i);
        std::ofstream(store->config_path(id))
            << "pid " << (dir / "pids").string() << "\ninfo start visitor success\nhang\n";
        supervisor.start(
            Connection { id, DatabaseKind { static_cast<uint16_t>(20000 + i), DbKind::Tcp }, "c", "p", "s", {} });
    }
    for (;;)
        ::pause();
}
