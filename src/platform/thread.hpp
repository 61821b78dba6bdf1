#pragma once
// A thread with a stack of a chosen size, for work that needs more stack than the system's default
// for the main thread's helpers gives.

#include <cstddef>
#include <functional>

#include "support/error.hpp"

namespace kavel::platform {

// Runs `body` on a new thread whose stack is `stack_bytes` and waits until it has ended. Fails
// (without running `body`) when the thread cannot be started.
Result<void> run_on_thread(size_t stack_bytes, std::function<void()> body);

} // namespace kavel::platform
