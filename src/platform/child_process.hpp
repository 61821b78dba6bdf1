#pragma once
// Starting a child program whose output is read line by line: standard input from the null device,
// standard output and standard error each on a pipe, no console window, and ended together with this
// program however it ends (Linux: the parent-death signal; Windows: a job object that kills on close).
// The pipes and the process handle belong to `executor`; dropping the process kills the child.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/readable_pipe.hpp>
#include <boost/process/v2/process.hpp>

#include "runtime/runtime.hpp"
#include "support/error.hpp"

namespace kavel::platform {

struct PipedChild {
    boost::process::v2::process process;
    asio::readable_pipe out;
    asio::readable_pipe err;
    // Held while `out` is larger than the system's size: it gives that pipe's share of the budget
    // below back when the child is dropped.
    std::shared_ptr<void> larger_out;
};

// Standard output's pipe is made larger (frpc prints in bursts, and a larger pipe lets the reader
// take a burst in a few reads) only while the children's larger pipes together stay within a
// budget: every page of a pipe counts against the user's share of pipe memory, and once a user is
// past it every pipe any of their programs opens is made small. The budget is a quarter of that
// share (Linux: /proc/sys/fs/pipe-user-pages-soft); standard error keeps the system's size.
// Tests set a budget of their own, counted in larger pipes.
void set_larger_pipe_budget(size_t pipes);

// Fails with the system's error text ("{message} (os error {n})") when the program cannot be started.
// On Linux the parent-death signal follows the thread that forks: call this from a long-lived thread
// (the worker pool's), never from a short-lived one.
Result<PipedChild> start_piped_child(
    Executor executor, const std::filesystem::path& program, const std::vector<std::string>& args);

} // namespace kavel::platform
