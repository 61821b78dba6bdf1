#pragma once
// A data-folder file opened for writing so that others may still read, write and delete it (on
// POSIX every open file allows that; on Windows the share flags say so). Move-only; closes itself.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "support/error.hpp"

namespace kavel {

class SharedFile {
public:
    SharedFile() = default;
    SharedFile(SharedFile&& other) noexcept : m_handle(other.m_handle) { other.m_handle = invalid; }
    SharedFile& operator=(SharedFile&& other) noexcept;
    SharedFile(const SharedFile&) = delete;
    SharedFile& operator=(const SharedFile&) = delete;
    ~SharedFile() { close(); }

    // Creates the file, or empties it when it exists, and opens it for writing.
    static Result<SharedFile> create_or_empty(const std::filesystem::path& path);

    bool is_open() const { return m_handle != invalid; }
    Result<void> write_all(std::string_view bytes);
    void close();

private:
    static constexpr intptr_t invalid = -1;
    explicit SharedFile(intptr_t handle) : m_handle(handle) { }
    intptr_t m_handle = invalid;
};

} // namespace kavel
