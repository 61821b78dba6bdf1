#pragma once
// One instance per user. The first process holds a lock file and listens on a Unix socket in
// $XDG_RUNTIME_DIR (else the data folder); a later process finds the lock taken, hands its
// arguments and working folder to the first over the socket and is told to end.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace kavel::shell {

struct HandOver {
    std::vector<std::string> args;
    std::string cwd;
};

class SingleInstance {
public:
    using Callback = std::function<void(HandOver)>;

    // Either this process is now the instance (`is_first`), or the running instance was handed
    // `args` and `cwd` and this process should end. Fails when the instance cannot be reached.
    static Result<SingleInstance> acquire(std::string_view identifier, const HandOver& self);

    bool is_first() const { return m_state != nullptr; }

    // Starts taking hand-overs on the GLib main loop; each reaches `callback` on the main thread.
    void listen(Callback callback);

    // The folder that holds the socket and the lock.
    static Result<std::filesystem::path> folder(std::string_view identifier);

    struct State;

private:
    std::shared_ptr<State> m_state;
};

} // namespace kavel::shell
