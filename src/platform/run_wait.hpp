#pragma once
// Running a program to its end for its exit code alone: nothing is read from it and nothing is
// written to it. Windows starts it without a console window (CREATE_NO_WINDOW); a Linux child has
// no console window to suppress, so there it simply starts with standard input from the null
// device and the program's own standard output and error.

#include <string>
#include <vector>

#include "support/error.hpp"

namespace kavel::platform {

// Finds `program` on PATH, runs it with `args` (each handed over as one argument, never through a
// shell) and waits without a time limit. The exit code, or the system's error text ("{message}
// (os error {n})") when it cannot be started. A Linux child ended by a signal gives 128 + signal.
Result<int> run_and_wait(const std::string& program, const std::vector<std::string>& args);

} // namespace kavel::platform
