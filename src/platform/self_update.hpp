#pragma once
// What the update facility needs of the operating system: the program's own path, a private file
// for a downloaded installer, a detached start of it, and the immediate end of this process.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace kavel::platform {

// The running executable's full path.
Result<std::filesystem::path> executable_path();

// A new executable file being written inside a new folder of the temporary folder that only this
// user can enter (folder 0700, file 0700, created exclusively, never following a link). Dropped
// unfinished, it takes the folder with it.
class PrivateFile {
public:
    PrivateFile(std::filesystem::path path, std::intptr_t handle)
        : m_path(std::move(path))
        , m_handle(handle)
    {
    }
    ~PrivateFile();
    PrivateFile(const PrivateFile&) = delete;
    PrivateFile& operator=(const PrivateFile&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    // Appends `bytes` at the end of what is written.
    Result<void> write(std::string_view bytes);
    // Flushes the file to disk and closes it; the file and its folder stay.
    Result<void> finish();

private:
    std::filesystem::path m_path;
    std::intptr_t m_handle;
    bool m_finished = false;
};

// A new, empty PrivateFile named `file_name` (".exe" appended on Windows).
Result<std::unique_ptr<PrivateFile>> create_private_executable(std::string_view file_name);

// Starts `program` with `args` in a session of its own, with no standard input or output and no
// other inherited handle, so that it outlives this process. Succeeds once the program is running.
Result<void> start_detached(const std::filesystem::path& program, const std::vector<std::string>& args);

// This process's id, which the installer waits on.
long own_process_id();

// The arguments this process was started with, without the program name.
std::vector<std::string> own_arguments();

// Ends this process at once with `status`: buffered standard output is flushed, nothing else
// runs (no exit handlers, no destructors of other threads' objects).
[[noreturn]] void end_process(int status);

} // namespace kavel::platform
