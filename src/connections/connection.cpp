#include "connections/connection.hpp"

#include <algorithm>

#include <array>

#include <fmt/format.h>

namespace kavel {

namespace {

struct DbKindEntry {
    DbKind kind;
    std::string_view text;
    std::string_view name;
};

constexpr std::array<DbKindEntry, 5> db_kinds { {
    { DbKind::SqlServer, "sqlserver", "SQL Server" },
    { DbKind::MySql, "mysql", "MySQL / MariaDB" },
    { DbKind::Postgres, "postgres", "PostgreSQL" },
    { DbKind::MongoDb, "mongodb", "MongoDB" },
    { DbKind::Tcp, "tcp", "the program" },
} };

std::optional<DbKind> db_kind_from_text(std::string_view text)
{
    for (const auto& entry : db_kinds)
        if (entry.text == text)
            return entry.kind;
    return std::nullopt;
}

Error unknown_db_kind(std::string_view text)
{
    return Error { fmt::format(
                       "unknown variant `{}`, expected one of `sqlserver`, `mysql`, `postgres`, `mongodb`, `tcp`",
                       json::excerpt(text)),
        {} };
}

json::Value kind_json(const Kind& kind)
{
    json::Value out = json::Value::object();
    if (const auto* database = std::get_if<DatabaseKind>(&kind)) {
        out["type"] = "database";
        out["port"] = database->port;
        out["db"] = db_kind_to_json(database->db);
    } else {
        const auto& share = std::get<ShareKind>(kind);
        out["type"] = "share";
        out["user"] = share.user;
    }
    return out;
}

Result<Kind> read_kind(const json::Value& value)
{
    // The kind is a tagged object: "type" may stand anywhere among its members.
    if (!value.is_object())
        return fail(fmt::format("invalid type: {}, expected internally tagged enum Kind", json::type_name(value)));
    json::Fields fields(value, {}, "internally tagged enum Kind");
    std::string type;
    fields.required("type", type);
    if (auto done = fields.result(); !done)
        return fail(std::move(done.error()));
    if (type == "database") {
        DatabaseKind database;
        fields.required("port", database.port);
        fields.optional_with("db", database.db, db_kind_from_json);
        if (auto done = fields.result(); !done)
            return fail(std::move(done.error()));
        return Kind { database };
    }
    if (type == "share") {
        ShareKind share;
        fields.required("user", share.user);
        if (auto done = fields.result(); !done)
            return fail(std::move(done.error()));
        return Kind { std::move(share) };
    }
    return fail(fmt::format("unknown variant `{}`, expected `database` or `share`", json::excerpt(type)));
}

Result<Connection> read_connection(const json::Value& value)
{
    // Stored records are always objects; an array of field values is not a connection.
    if (!value.is_object())
        return fail(fmt::format("invalid type: {}, expected struct Connection", json::type_name(value)));
    Connection connection;
    std::string created;
    json::Fields fields(value, {}, "struct Connection");
    fields.required("id", connection.id);
    fields.required_with("kind", connection.kind, read_kind);
    fields.required("customerName", connection.customer_name);
    fields.required("pcName", connection.pc_name);
    fields.required("server", connection.server);
    fields.required("createdAt", created);
    if (auto done = fields.result(); !done)
        return fail(std::move(done.error()));
    auto time = parse_rfc3339(created);
    if (!time)
        return fail(fmt::format("invalid value: string \"{}\", expected an RFC 3339 date and time for `createdAt`",
            json::excerpt(created)));
    connection.created_at = *time;
    return connection;
}

} // namespace

std::string_view db_kind_text(DbKind kind)
{
    for (const auto& entry : db_kinds)
        if (entry.kind == kind)
            return entry.text;
    return "sqlserver";
}

std::string_view db_kind_name(DbKind kind)
{
    for (const auto& entry : db_kinds)
        if (entry.kind == kind)
            return entry.name;
    return "SQL Server";
}

Result<DbKind> db_kind_from_json(const json::Value& value)
{
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        if (auto kind = db_kind_from_text(text))
            return *kind;
        return fail(unknown_db_kind(text));
    }
    // The externally tagged form of a unit variant: {"mysql": null}.
    if (value.is_object()) {
        if (value.size() != 1)
            return fail(
                fmt::format("invalid value: map with {} entries, expected map with a single key", value.size()));
        const auto only = value.begin();
        auto kind = db_kind_from_text(only.key());
        if (!kind)
            return fail(unknown_db_kind(only.key()));
        if (only.value().is_discarded())
            return fail(fmt::format("duplicate field `{}`", json::excerpt(only.key())));
        if (!only.value().is_null())
            return fail(fmt::format("invalid type: {}, expected unit variant", json::type_name(only.value())));
        return *kind;
    }
    return fail(fmt::format("invalid type: {}, expected enum DbKind", json::type_name(value)));
}

json::Value connection_json(const Connection& connection)
{
    json::Value out = json::Value::object();
    out["id"] = connection.id;
    out["kind"] = kind_json(connection.kind);
    out["customerName"] = connection.customer_name;
    out["pcName"] = connection.pc_name;
    out["server"] = connection.server;
    out["createdAt"] = format_rfc3339(connection.created_at);
    return out;
}

Result<std::string> to_json(const Connection& connection) { return json::write_compact(connection_json(connection)); }

Result<std::string> write_connections(const std::vector<Connection>& connections)
{
    json::Value list = json::Value::array();
    for (const auto& connection : connections)
        list.push_back(connection_json(connection));
    return json::write_pretty(list);
}

Result<std::vector<Connection>> read_connections(std::string_view text)
{
    auto parsed = json::parse_records(text);
    if (!parsed)
        return fail(std::move(parsed.error()));
    if (!parsed->is_array())
        return fail(fmt::format("invalid type: {}, expected a sequence", json::type_name(*parsed)));
    std::vector<Connection> connections;
    connections.reserve(parsed->size());
    for (const auto& element : *parsed) {
        auto connection = read_connection(element);
        if (!connection)
            return fail(std::move(connection.error()));
        connections.push_back(std::move(*connection));
    }
    return connections;
}

bool is_connection_id(std::string_view id)
{
    return id.size() == 12
        && std::ranges::all_of(id, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

} // namespace kavel
