// update-runner ENDPOINT PUBKEY ROOT_PEM_FILE VERSION
// Prints "pid N" (its process id), then runs one update with the real facility and a stand-in Core
// that prints "stop_all" and "start_all". A successful install ends the process with status 0 inside the facility; when the
// run comes back, its outcome is printed and the status is 3.
#include <cstdio>
#include <fstream>
#include <future>
#include <iterator>

#include <unistd.h>

#include <boost/asio/use_future.hpp>

#include "updates/https_updater.hpp"
#include "updates/updates.hpp"

using namespace kavel;

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fputs("usage: update-runner ENDPOINT PUBKEY ROOT_PEM_FILE VERSION\n", stderr);
        return 2;
    }
    std::ifstream root_file(argv[3]);
    std::string root((std::istreambuf_iterator<char>(root_file)), std::istreambuf_iterator<char>());

    std::printf("pid %ld\n", static_cast<long>(getpid()));
    std::fflush(stdout);
    Runtime runtime(2, 2);
    UpdateDeps deps;
    deps.state = std::make_shared<SharedUpdateState>(argv[4]);
    deps.facility = make_update_facility({ .endpoints = { argv[1] }, .pubkey = argv[2], .install_mode = "passive" },
        { .current_version = argv[4], .platform_keys = {}, .extra_root_pem = root, .program = {} });
    deps.find_core = [] {
        return std::optional<CoreHooks>(CoreHooks {
            .stop_all = []() -> Task<void> {
                std::puts("stop_all");
                std::fflush(stdout);
                co_return;
            },
            .start_all = []() -> Result<void> {
                std::puts("start_all");
                std::fflush(stdout);
                return {};
            },
        });
    };
    deps.blocking = runtime.blocking_executor();
    const UpdateOutcome outcome = asio::co_spawn(runtime.executor(), check_and_install(deps), asio::use_future).get();
    std::printf("outcome: %s\n", outcome.text.c_str());
    return 3;
}
