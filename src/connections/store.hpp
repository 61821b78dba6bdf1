#pragma once
// The data folder and its files: connections.json (the single source of truth, replaced whole on
// every change) and the side files of each connection. Every use looks at connections.json anew;
// it is read and parsed again whenever its stamp (file, size, times) differs from the one of the
// list kept from the last read, so a change by anyone is seen at the next use.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connections/connection.hpp"
#include "platform/platform.hpp"
#include "support/error.hpp"

namespace kavel {

inline constexpr std::string_view read_connections_context = "read connections.json";
inline constexpr std::string_view read_link_secret_context = "read the link secret";

class ConnectionStore {
public:
    explicit ConnectionStore(std::filesystem::path dir)
        : m_dir(std::move(dir))
    {
    }
    ConnectionStore(const ConnectionStore&) = delete;
    ConnectionStore& operator=(const ConnectionStore&) = delete;

    const std::filesystem::path& dir() const { return m_dir; }
    std::filesystem::path connections_path() const { return m_dir / "connections.json"; }
    std::filesystem::path config_path(std::string_view id) const; // frpc-{id}.toml
    std::filesystem::path log_path(std::string_view id) const; // frpc-{id}.log
    std::filesystem::path previous_log_path(std::string_view id) const; // frpc-{id}.previous.log
    std::filesystem::path secret_path(std::string_view id) const; // link-{id}.secret

    Result<std::vector<Connection>> load() const;
    // The same list, shared instead of copied: the one kept from the last read while the file is
    // unchanged.
    Result<std::shared_ptr<const std::vector<Connection>>> snapshot() const;
    // The stored connection of the id. An id the program would not make is never found, also when
    // a record carries it, so that no command acts on it or builds a path from it.
    Result<std::optional<Connection>> find(std::string_view id) const;
    Result<void> save(const std::vector<Connection>& connections);
    Result<void> add(
        const Connection& connection, std::string_view config, std::optional<std::string_view> link_secret);
    Result<void> write_config(std::string_view id, std::string_view config);
    Result<void> update(const Connection& connection);
    // Drops the record and deletes its side files. An unknown id, or one the program would not make,
    // changes nothing and succeeds.
    Result<void> remove(std::string_view id);
    Result<std::string> read_link_secret(std::string_view id) const;
    Result<std::vector<uint16_t>> used_ports() const;

private:
    Result<void> save_locked(const std::vector<Connection>& connections);

    std::filesystem::path m_dir;
    // The list as last read, with the stamp of the file it was read from.
    struct Kept {
        platform::FileStamp stamp;
        std::shared_ptr<const std::vector<Connection>> connections;
    };
    mutable std::mutex m_kept_mutex;
    mutable std::optional<Kept> m_kept;
    // Serialises the changing operations, so no two read-modify-writes interleave or share the
    // temporary file.
    std::mutex m_write;
};

// Creates or empties the file and writes the bytes in place (the one writer of side files).
Result<void> write_side_file(const std::filesystem::path& path, std::string_view bytes);

} // namespace kavel
