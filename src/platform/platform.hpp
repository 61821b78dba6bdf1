#pragma once
// The few operating-system facilities the program needs. posix/ implements them for Linux,
// windows/ with the Win32 calls of the Windows build.
//
// Every file the program opens in its data folder goes through File, so that on Windows another
// open handle never blocks reading, writing or deleting it (read, write and delete sharing).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace kavel::platform {

// The data folder: the per-user application data folder joined with `identifier` (the
// manifest's reverse-domain identifier). Linux: $XDG_DATA_HOME when it is an absolute path,
// else ~/.local/share. Windows: the roaming application-data known folder. Fails only when the
// system cannot name a home folder.
Result<std::filesystem::path> data_folder(std::string_view identifier);

// An open file; closed when destroyed.
class File {
public:
    enum class Mode {
        Read, // existing file, read only
        Truncate, // created, or emptied if it exists; write only
        Append, // created if missing; every write goes to the end
    };
    // Errors are the system's I/O error, without context. `owner_only` creates the file
    // readable by its owner alone (and narrows an existing file to that), where the system has
    // such a notion. A write never goes through a link: Truncate removes a link that stands at
    // the path and creates the file anew, exclusively; Append refuses a link.
    static Result<File> open(const std::filesystem::path& path, Mode mode, bool owner_only = false);

    File() = default;
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    bool is_open() const;
    Result<void> write_all(std::string_view bytes);
    Result<std::string> read_all();
    // Forces the written bytes to the disk.
    Result<void> sync();
    // Closes now and reports what closing reported (a destructor cannot).
    Result<void> close();

private:
#ifdef _WIN32
    explicit File(void* handle)
        : m_handle(handle)
    {
    }
    void* m_handle = nullptr;
#else
    explicit File(int fd)
        : m_fd(fd)
    {
    }
    static Result<File> open_in_place(const std::filesystem::path& path, unsigned permissions);
    int m_fd = -1;
#endif
};

// The whole file as bytes. A missing file is an error like any other.
Result<std::string> read_file(const std::filesystem::path& path);
// The same, but a missing file is no content instead of an error.
Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path);

// What tells one state of a file from another without reading it: which file it is (device and
// file number), its size, and when its content and its entry last changed. A file system's clock
// ticks coarsely, so two writes within one tick can leave equal stamps: whoever trusts a stamp
// waits until its times lie a little in the past.
struct FileStamp {
    uint64_t device = 0;
    uint64_t file = 0;
    uint64_t size = 0;
    std::chrono::system_clock::time_point modified;
    std::chrono::system_clock::time_point changed;
    friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// The stamp of the file as it is now; none when it does not exist.
Result<std::optional<FileStamp>> file_stamp(const std::filesystem::path& path);

struct StampedFile {
    std::string content;
    FileStamp stamp; // of the file that was read, taken before reading
};
// read_file_if_exists, with the stamp of the file it read.
Result<std::optional<StampedFile>> read_stamped_file_if_exists(const std::filesystem::path& path);

// Creates the data folder readable by its owner alone (its parents as the system makes them), and
// narrows an existing one of this user to that. Errors are the system's I/O error, without context.
Result<void> create_private_folder(const std::filesystem::path& folder);

// Moves `from` over `to` in one step: anyone opening `to` sees the old file or the new one.
Result<void> replace_file(const std::filesystem::path& from, const std::filesystem::path& to);
// Makes the last replace in `folder` survive a power cut (does nothing where not needed).
Result<void> sync_folder(const std::filesystem::path& folder);

// Deletes the file; a file that does not exist is passed over.
Result<void> remove_file_if_exists(const std::filesystem::path& path);

// This computer's host name as UTF-8 (invalid sequences replaced by U+FFFD); case kept, nothing
// trimmed. Empty if the system cannot tell.
std::string host_name();

// The file name of the frpc executable shipped beside the program: "frpc.exe" on Windows, "frpc"
// elsewhere.
std::string_view bundled_frpc_name();

// Fills `bytes` from the system's random source; ends the program if there is none.
void fill_random(std::span<unsigned char> bytes);

// A new random version-4 UUID from the system's random source, in its lower-case hyphenated form
// ("xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx").
std::string random_uuid_v4();

// Whether a listener could take `port` on 127.0.0.1 now, as frpc's or a database tool's would: a
// port still winding down (TIME_WAIT) counts as free, one another program listens on as taken.
bool can_listen_on_loopback(uint16_t port);

// The link secret at rest. protect_secret turns the secret into the bytes to store: on Windows
// a per-user data-protection blob; on Linux a secretbox under a per-user key kept in the Secret
// Service (made on first use), or, when no Secret Service answers, the secret itself after one
// line on standard error says so. Callers keep the file owner-only either way. unprotect_secret
// accepts the protected form and plain text, which it returns unchanged. The protected form is
// told apart by its first bytes, which no UTF-8 text can begin with: on Linux the byte 0xFF and
// "KVSB1" (then the nonce and the sealed secret), on Windows the DPAPI blob's own header.
Result<std::string> protect_secret(std::string_view secret);
Result<std::string> unprotect_secret(std::string_view stored);

} // namespace kavel::platform
