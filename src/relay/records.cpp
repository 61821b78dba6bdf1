/*
 * Turns the relay's JSON answers into typed records. The read_* functions parse the text and pass
 * the value to the matching *_from_json converter, which fills a record field by field and hands
 * nested values to further converters. An error at any depth is passed up unchanged and no partly
 * filled record is returned, so a caller gets either a complete record or the first error that
 * stopped the reading.
 */
#include "relay/records.hpp"

#include <utility>

namespace kavel {

namespace {

// Reads the list all or nothing: one bad element fails it, and an empty array gives an empty list.
// `field` only serves to name the member in the type error.
Result<std::vector<LinkService>> read_services(const json::Value& value, std::string_view field)
{
    if (!value.is_array())
        return fail(fmt::format("invalid type: {}, expected a sequence for `{}`", json::type_name(value), field));
    std::vector<LinkService> services;
    services.reserve(value.size());
    for (const auto& element : value) {
        auto service = link_service_from_json(element);
        if (!service)
            return fail(std::move(service.error()));
        services.push_back(std::move(*service));
    }
    return services;
}

// T appears only in the return type and cannot be deduced, so callers spell it out. The converter
// runs only on text that parsed.
template <class T, class FromJson>
Result<T> read_text(std::string_view text, FromJson from_json)
{
    auto value = json::parse_records(text);
    if (!value)
        return fail(std::move(value.error()));
    return from_json(*value);
}

} // namespace

Result<LinkSecret> link_secret_from_json(const json::Value& value)
{
    LinkSecret out;
    // The order of the names matters as well as their spelling: a record sent as an array is
    // matched by position, so ["u", "s"] gives user "u" and secret "s".
    json::Fields fields(value, { "user", "secret" }, "struct LinkSecret");
    fields.required("user", out.user);
    fields.required("secret", out.secret);
    // The single reads return nothing that is checked here; their failures surface in result(), so
    // it has to come after the last read and before `out` is used.
    if (auto done = fields.result(); !done)
        return fail(std::move(done.error()));
    return out;
}

Result<Activated> activated_from_json(const json::Value& value)
{
    Activated out;
    json::Fields fields(value, { "customerName", "hostname", "frp" }, "struct Activated");
    fields.required("customerName", out.customer_name);
    fields.required("hostname", out.hostname);
    fields.required_with("frp", out.frp, link_secret_from_json);
    if (auto done = fields.result(); !done)
        return fail(std::move(done.error()));
    return out;
}

Result<Visitor> visitor_from_json(const json::Value& value)
{
    Visitor out;
    json::Fields fields(value, { "bindPort", "config" }, "struct Visitor");
    // The target is a uint16_t, so a port of 70000 is out of range and fails the record instead of
    // wrapping to 4464.
    fields.required("bindPort", out.bind_port);
    fields.required("config", out.config);
    if (auto done = fields.result(); !done)
        return fail(std::move(done.error()));
    return out;
}

Result<Redeemed> redeemed_from_json(const json::Value& value)
{
    Redeemed out;
    json::Fields fields(value, { "customerName", "pcName", "visitor", "server", "dbKind" }, "struct Redeemed");
    fields.required("customerName", out.customer_name);
    fields.required("pcName", out.pc_name);
    fields.required_with("visitor", out.visitor, visitor_from_json);
    fields.required("server", out.server);
    // When the key is absent the record keeps its default, DbKind::SqlServer.
    fields.optional_with("dbKind", out.db_kind, db_kind_from_json);
    if (auto done = fields.result(); !done)
        return fail(std::move(done.error()));
    return out;
}

Result<LinkService> link_service_from_json(const json::Value& value)
{
    LinkService out;
    json::Fields fields(value, { "name", "port", "https", "public", "url" }, "struct LinkService");
    fields.required("name", out.name);
    fields.required("port", out.port);
    fields.optional("https", out.https);
    // The member cannot share the key's name, since `public` is a C++ keyword.
    fields.optional("public", out.is_public);
    fields.optional("url", out.url);
    if (auto done = fields.result(); !done)
        return fail(std::move(done.error()));
    return out;
}

Result<LinkConfig> link_config_from_json(const json::Value& value)
{
    LinkConfig out;
    // These 14 names have to stay in step with the reads below and keep their order, which gives
    // the positions in the array form: "config" first, "services" last.
    json::Fields fields(value,
        { "config", "version", "customerName", "hostname", "appAccess", "appPort", "appHttps", "appRoute", "appUrl",
            "dbAccess", "dbPort", "dbKind", "remotePCs", "services" },
        "struct LinkConfig");
    fields.required("config", out.config);
    fields.required("version", out.version);
    fields.optional("customerName", out.customer_name);
    fields.optional("hostname", out.hostname);
    // Both access flags are required while the details that go with them are optional, so an
    // answer may say false and leave out the port, which then stays 0.
    fields.required("appAccess", out.app_access);
    fields.optional("appPort", out.app_port);
    fields.optional("appHttps", out.app_https);
    fields.optional("appRoute", out.app_route);
    fields.optional("appUrl", out.app_url);
    fields.required("dbAccess", out.db_access);
    fields.optional("dbPort", out.db_port);
    fields.optional_with("dbKind", out.db_kind, db_kind_from_json);
    fields.required("remotePCs", out.remote_pcs);
    // Without this key the list stays empty; with it, one faulty service makes the whole
    // configuration fail.
    fields.optional_with("services", out.services, read_services);
    if (auto done = fields.result(); !done)
        return fail(std::move(done.error()));
    return out;
}

Result<Activated> read_activated(std::string_view text) { return read_text<Activated>(text, activated_from_json); }

Result<Redeemed> read_redeemed(std::string_view text) { return read_text<Redeemed>(text, redeemed_from_json); }

Result<LinkConfig> read_link_config(std::string_view text)
{
    return read_text<LinkConfig>(text, link_config_from_json);
}

} // namespace kavel
