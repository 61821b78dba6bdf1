#pragma once
// One saved connection of this PC, its kinds, and their JSON forms.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/error.hpp"
#include "support/json.hpp"
#include "support/time.hpp"

namespace kavel {

// The database product expected behind a port.
enum class DbKind : uint8_t { SqlServer = 0, MySql = 1, Postgres = 2, MongoDb = 3, Tcp = 4 };

// "sqlserver", "mysql", "postgres", "mongodb", "tcp".
std::string_view db_kind_text(DbKind kind);
// "SQL Server", "MySQL / MariaDB", "PostgreSQL", "MongoDB", "the program".
std::string_view db_kind_name(DbKind kind);
// One of the five texts exactly, or an object with exactly one such key whose value is null.
Result<DbKind> db_kind_from_json(const json::Value& value);
inline json::Value db_kind_to_json(DbKind kind) { return std::string(db_kind_text(kind)); }

struct DatabaseKind {
    uint16_t port = 0;
    DbKind db = DbKind::SqlServer;
    friend bool operator==(const DatabaseKind&, const DatabaseKind&) = default;
};

struct ShareKind {
    std::string user;
    friend bool operator==(const ShareKind&, const ShareKind&) = default;
};

using Kind = std::variant<DatabaseKind, ShareKind>;

struct Connection {
    std::string id;
    Kind kind;
    std::string customer_name;
    std::string pc_name;
    std::string server;
    UtcTime created_at;
    friend bool operator==(const Connection&, const Connection&) = default;
};

// True for an id as the program makes it: 12 lower-case hexadecimal characters. Side files are
// named after ids, so no other text is ever taken for one.
bool is_connection_id(std::string_view id);

inline bool is_database(const Connection& c) { return std::holds_alternative<DatabaseKind>(c.kind); }
inline bool is_share(const Connection& c) { return std::holds_alternative<ShareKind>(c.kind); }

// The six members in their order, as a JSON object (the compact form and the head of a view).
json::Value connection_json(const Connection& connection);
// The compact text answered by the add commands.
Result<std::string> to_json(const Connection& connection);
// connections.json: the pretty form of the list.
Result<std::string> write_connections(const std::vector<Connection>& connections);
// connections.json: the whole text must be one array of valid records.
Result<std::vector<Connection>> read_connections(std::string_view text);

} // namespace kavel
