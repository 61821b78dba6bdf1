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
    return Error { fmt::format("unknown variant `{}`, expected one of `sqlserver`, `mysql`, `postgres`, `mongodb`, `tcp`",
                       text),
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
    auto tag = value.find("type");
    if (tag == value.end())
        return fail("missing field `type`");
    if (!tag->is_string())
        return fail(fmt::format("invalid type: {}, expected variant identifier", json::type_name(*tag)));
    const auto& type = tag->get_ref<const std::string&>();
    auto record = json::Record::open(value, {}, "struct variant");
    if (!record)
        return fail(std::move(record.error()));
    if (type == "database") {
        auto port = record->required<uint16_t>("port");
        if (!port)
            return fail(std::move(port.error()));
        DbKind db = DbKind::SqlServer;
        if (const json::Value* given = record->find("db")) {
            auto read = db_kind_from_json(*given);
            if (!read)
                return fail(std::move(read.error()));
            db = *read;
        }
        return Kind { DatabaseKind { *port, db } };
    }
    if (type == "share") {
        auto user = record->required<std::string>("user");
        if (!user)
            return fail(std::move(user.error()));
        return Kind { ShareKind { std::move(*user) } };
    }
    return fail(fmt::format("unknown variant `{}`, expected `database` or `share`", type));
}

Result<Connection> read_connection(const json::Value& value)
{
    // Stored records are always objects; an array of field values is not a connection.
    if (!value.is_object())
        return fail(fmt::format("invalid type: {}, expected struct Connection", json::type_name(value)));
    auto record = json::Record::open(value, {}, "struct Connection");
    if (!record)
        return fail(std::move(record.error()));

    Connection connection;
    auto id = record->required<std::string>("id");
    if (!id)
        return fail(std::move(id.error()));
    connection.id = std::move(*id);

    const json::Value* kind = record->find("kind");
    if (!kind)
        return fail("missing field `kind`");
    auto read = read_kind(*kind);
    if (!read)
        return fail(std::move(read.error()));
    connection.kind = std::move(*read);

    for (auto [field, target] : { std::pair { "customerName", &connection.customer_name },
             std::pair { "pcName", &connection.pc_name }, std::pair { "server", &connection.server } }) {
        auto text = record->required<std::string>(field);
        if (!text)
            return fail(std::move(text.error()));
        *target = std::move(*text);
    }

    auto created = record->required<std::string>("createdAt");
    if (!created)
        return fail(std::move(created.error()));
    auto time = parse_rfc3339(*created);
    if (!time)
        return fail(fmt::format("invalid value: string \"{}\", expected an RFC 3339 date and time for `createdAt`",
            *created));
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
            return fail(fmt::format("invalid value: map with {} entries, expected map with a single key", value.size()));
        const auto only = value.begin();
        auto kind = db_kind_from_text(only.key());
        if (!kind)
            return fail(unknown_db_kind(only.key()));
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
    auto parsed = json::parse_strict(text);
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
    return id.size() == 12 && std::ranges::all_of(id, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

} // namespace kavel
