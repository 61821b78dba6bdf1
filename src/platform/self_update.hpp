#pragma once
// What the update facility needs of the operating system: the program's own path, a private place
// for a downloaded installer, a detached start of it, and the immediate end of this process.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace kavel::platform {

// The running executable's full path.
Result<std::filesystem::path> executable_path();

// Writes `bytes` to a new executable file `file_name` inside a new folder of the temporary
// folder that only this user can enter (folder 0700, file 0700, created exclusively, never
// following a link). Returns the file's path.
Result<std::filesystem::path> write_private_executable(std::string_view bytes, std::string_view file_name);

// Starts `program` with `args` in a session of its own, with no standard input or output and no
// other inherited handle, so that it outlives this process. Succeeds once the program is running.
Result<void> start_detached(const std::filesystem::path& program, const std::vector<std::string>& args);

// The arguments this process was started with, without the program name.
std::vector<std::string> own_arguments();

// Ends this process at once with `status`: buffered standard output is flushed, nothing else
// runs (no exit handlers, no destructors of other threads' objects).
[[noreturn]] void end_process(int status);

} // namespace kavel::platform
