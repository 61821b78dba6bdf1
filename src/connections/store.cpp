#include "connections/store.hpp"

#include <fmt/format.h>

#include "platform/platform.hpp"
#include "support/utf8.hpp"

namespace kavel {

namespace {

std::filesystem::path temporary_path(const std::filesystem::path& dir) { return dir / "connections.json.tmp"; }

} // namespace

std::filesystem::path ConnectionStore::config_path(std::string_view id) const
{
    return m_dir / fmt::format("frpc-{}.toml", id);
}

std::filesystem::path ConnectionStore::log_path(std::string_view id) const
{
    return m_dir / fmt::format("frpc-{}.log", id);
}

std::filesystem::path ConnectionStore::previous_log_path(std::string_view id) const
{
    return m_dir / fmt::format("frpc-{}.previous.log", id);
}

std::filesystem::path ConnectionStore::secret_path(std::string_view id) const
{
    return m_dir / fmt::format("link-{}.secret", id);
}

Result<std::vector<Connection>> ConnectionStore::load() const
{
    auto connections = snapshot();
    if (!connections)
        return fail(std::move(connections.error()));
    return **connections;
}

Result<std::shared_ptr<const std::vector<Connection>>> ConnectionStore::snapshot() const
{
    using Shared = std::shared_ptr<const std::vector<Connection>>;
    const auto path = connections_path();
    auto stamp = platform::file_stamp(path);
    if (!stamp)
        return fail(std::move(stamp.error()));
    if (!*stamp)
        return Shared(std::make_shared<const std::vector<Connection>>());
    {
        std::lock_guard lock(m_kept_mutex);
        if (m_kept && m_kept->stamp == **stamp)
            return m_kept->connections;
    }

    auto file = platform::read_stamped_file_if_exists(path);
    if (!file)
        return fail(std::move(file.error()));
    if (!*file)
        return Shared(std::make_shared<const std::vector<Connection>>());
    auto connections = read_connections((*file)->content);
    if (!connections)
        return fail(std::move(connections.error()).with_context(std::string(read_connections_context)));
    auto shared = std::make_shared<const std::vector<Connection>>(std::move(*connections));

    // A write within the file system's clock tick of this one could leave the same stamp, so the
    // list is kept only once that tick lies safely in the past; until then every use reads anew.
    const auto settled_before = std::chrono::system_clock::now() - std::chrono::seconds(2);
    const platform::FileStamp& read = (*file)->stamp;
    std::lock_guard lock(m_kept_mutex);
    if (read.modified < settled_before)
        m_kept = Kept { read, shared };
    else
        m_kept.reset();
    return Shared(std::move(shared));
}

Result<std::optional<Connection>> ConnectionStore::find(std::string_view id) const
{
    auto connections = load();
    if (!connections)
        return fail(std::move(connections.error()));
    if (!is_connection_id(id))
        return std::optional<Connection>();
    for (Connection& connection : *connections)
        if (connection.id == id)
            return std::optional<Connection>(std::move(connection));
    return std::optional<Connection>();
}

Result<void> ConnectionStore::save(const std::vector<Connection>& connections)
{
    std::lock_guard guard(m_write);
    return save_locked(connections);
}

Result<void> ConnectionStore::save_locked(const std::vector<Connection>& connections)
{
    auto text = write_connections(connections);
    if (!text)
        return fail(std::move(text.error()));

    const auto temporary = temporary_path(m_dir);
    // Readable by this user only, like the side files; the rename carries the mode over.
    auto file = platform::File::open(temporary, platform::File::Mode::Truncate, true);
    if (!file)
        return fail(std::move(file.error()));
    if (auto written = file->write_all(*text); !written)
        return written;
    // On disk before the rename, so a power cut cannot leave an empty connections.json behind.
    if (auto synced = file->sync(); !synced)
        return synced;
    if (auto closed = file->close(); !closed)
        return closed;
    if (auto replaced = platform::replace_file(temporary, connections_path()); !replaced)
        return replaced;
    // The rename itself is done; a folder that cannot be synced does not undo it.
    (void)platform::sync_folder(m_dir);
    return {};
}

Result<void> ConnectionStore::add(
    const Connection& connection, std::string_view config, std::optional<std::string_view> link_secret)
{
    // Sealing may wait for the Secret Service; do it before taking the lock.
    std::optional<std::string> sealed;
    if (link_secret) {
        auto sealing = platform::protect_secret(*link_secret);
        if (!sealing)
            return fail(std::move(sealing.error()));
        sealed = std::move(*sealing);
    }

    std::lock_guard guard(m_write);
    if (auto written = write_side_file(config_path(connection.id), config); !written)
        return written;
    if (sealed) {
        if (auto written = write_side_file(secret_path(connection.id), *sealed); !written)
            return written;
    }
    auto connections = load();
    if (!connections)
        return fail(std::move(connections.error()));
    connections->push_back(connection);
    return save_locked(*connections);
}

Result<void> ConnectionStore::write_config(std::string_view id, std::string_view config)
{
    return write_side_file(config_path(id), config);
}

Result<void> ConnectionStore::update(const Connection& connection)
{
    std::lock_guard guard(m_write);
    auto connections = load();
    if (!connections)
        return fail(std::move(connections.error()));
    for (auto& stored : *connections)
        if (stored.id == connection.id)
            stored = connection;
    return save_locked(*connections);
}

Result<void> ConnectionStore::remove(std::string_view id)
{
    std::lock_guard guard(m_write);
    auto connections = load();
    if (!connections)
        return fail(std::move(connections.error()));
    // An id the program would not make matches no record and names no file: it goes as an unknown
    // id does.
    const bool can_be_stored = is_connection_id(id);
    if (can_be_stored)
        std::erase_if(*connections, [&](const Connection& stored) { return stored.id == id; });
    if (auto saved = save_locked(*connections); !saved)
        return saved;
    if (!can_be_stored)
        return {};
    for (const auto& path : { config_path(id), log_path(id), previous_log_path(id), secret_path(id) })
        if (auto removed = platform::remove_file_if_exists(path); !removed)
            return removed;
    return {};
}

Result<std::string> ConnectionStore::read_link_secret(std::string_view id) const
{
    const auto context = std::string(read_link_secret_context);
    auto stored = platform::read_file(secret_path(id));
    if (!stored)
        return fail(std::move(stored.error()).with_context(context));
    auto secret = platform::unprotect_secret(*stored);
    if (!secret)
        return fail(std::move(secret.error()).with_context(context));
    if (!is_valid_utf8(*secret))
        return fail(Error { "stream did not contain valid UTF-8", { context } });
    return std::string(trim_whitespace(*secret));
}

Result<std::vector<uint16_t>> ConnectionStore::used_ports() const
{
    auto connections = load();
    if (!connections)
        return fail(std::move(connections.error()));
    std::vector<uint16_t> ports;
    for (const auto& connection : *connections)
        if (const auto* database = std::get_if<DatabaseKind>(&connection.kind))
            ports.push_back(database->port);
    return ports;
}

Result<void> write_side_file(const std::filesystem::path& path, std::string_view bytes)
{
    // Side files hold the relay's credentials: readable by this user only.
    auto file = platform::File::open(path, platform::File::Mode::Truncate, true);
    if (!file)
        return fail(std::move(file.error()).with_context(fmt::format("write {}", path.string())));
    if (auto written = file->write_all(bytes); !written)
        return written;
    return file->close();
}

} // namespace kavel
