// The program's Core in a process of its own, so that a test can kill it as the system would:
//   core-host DATA_DIR
// frpc is found as the program finds it (KAVEL_CONNECT_FRPC), the relay through KAVEL_URL. Starts
// every stored connection and then waits to be killed.
#include <unistd.h>

#include <cstdio>

#include "app/startup.hpp"
#include "core/core.hpp"
#include "runtime/runtime.hpp"

using namespace kavel;

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    Runtime runtime(4, 4);
    auto core = Core::create(argv[1], frpc_path(), Notifier {}, runtime);
    if (!core) {
        std::fprintf(stderr, "%s\n", core.error().text().c_str());
        return 1;
    }
    if (auto started = core->start_all(); !started) {
        std::fprintf(stderr, "%s\n", started.error().text().c_str());
        return 1;
    }
    for (;;)
        ::pause();
}
