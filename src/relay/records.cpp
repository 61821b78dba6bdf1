#include "relay/records.hpp"

#include <initializer_list>
#include <optional>
#include <utility>

namespace kavel {

namespace {

// Reads the fields of one record into their places. The first fault wins, except that a value of
// the wrong type outranks a missing field, since it is the nearer description of what was sent.
class Fields {
public:
    Fields(const json::Value& value, std::initializer_list<std::string_view> names, std::string_view what)
        : m_value(value)
        , m_what(what)
        , m_count(names.size())
    {
        auto record = json::Record::open(value, names, what);
        if (record)
            m_record = std::move(*record);
        else
            m_fault = std::move(record.error());
    }

    template <class T>
    void required(std::string_view field, T& out)
    {
        read(field, out, [](const json::Value& v, std::string_view name) { return json::read_as<T>(v, name); }, true);
    }
    template <class T>
    void optional(std::string_view field, T& out)
    {
        read(field, out, [](const json::Value& v, std::string_view name) { return json::read_as<T>(v, name); }, false);
    }
    // A field read by its own reader (a nested record, a DbKind, a list).
    template <class T, class Read>
    void required_with(std::string_view field, T& out, Read read_one) { read(field, out, read_one, true); }
    template <class T, class Read>
    void optional_with(std::string_view field, T& out, Read read_one) { read(field, out, read_one, false); }

    Result<void> result()
    {
        if (m_fault)
            return fail(std::move(*m_fault));
        if (m_missing)
            return fail(std::move(*m_missing));
        return {};
    }

private:
    template <class T, class Read>
    void read(std::string_view field, T& out, Read read_one, bool is_required)
    {
        if (m_fault)
            return;
        const json::Value* value = m_record.find(field);
        if (!value) {
            if (is_required && !m_missing)
                m_missing = missing(field);
            return;
        }
        auto got = read_one(*value, field);
        if (got)
            out = std::move(*got);
        else
            m_fault = std::move(got.error());
    }

    Error missing(std::string_view field) const
    {
        if (m_value.is_array())
            return Error { fmt::format("invalid length {}, expected {} with {} elements", m_value.size(), m_what, m_count), {} };
        return Error { fmt::format("missing field `{}`", field), {} };
    }

    const json::Value& m_value;
    std::string_view m_what;
    size_t m_count;
    json::Record m_record;
    std::optional<Error> m_fault;
    std::optional<Error> m_missing;
};

Result<DbKind> read_db_kind(const json::Value& value, std::string_view) { return db_kind_from_json(value); }

Result<LinkSecret> read_link_secret_field(const json::Value& value, std::string_view) { return link_secret_from_json(value); }

Result<Visitor> read_visitor_field(const json::Value& value, std::string_view) { return visitor_from_json(value); }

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

template <class T, class FromJson>
Result<T> read_text(std::string_view text, FromJson from_json)
{
    auto value = json::parse_strict(text);
    if (!value)
        return fail(std::move(value.error()));
    return from_json(*value);
}

} // namespace

Result<LinkSecret> link_secret_from_json(const json::Value& value)
{
    LinkSecret out;
    Fields fields(value, { "user", "secret" }, "struct LinkSecret");
    fields.required("user", out.user);
    fields.required("secret", out.secret);
    if (auto done = fields.result(); !done)
        return fail(std::move(done.error()));
    return out;
}

Result<Activated> activated_from_json(const json::Value& value)
{
    Activated out;
    Fields fields(value, { "customerName", "hostname", "frp" }, "struct Activated");
    fields.required("customerName", out.customer_name);
    fields.required("hostname", out.hostname);
    fields.required_with("frp", out.frp, read_link_secret_field);
    if (auto done = fields.result(); !done)
        return fail(std::move(done.error()));
    return out;
}

Result<Visitor> visitor_from_json(const json::Value& value)
{
    Visitor out;
    Fields fields(value, { "bindPort", "config" }, "struct Visitor");
    fields.required("bindPort", out.bind_port);
    fields.required("config", out.config);
    if (auto done = fields.result(); !done)
        return fail(std::move(done.error()));
    return out;
}

Result<Redeemed> redeemed_from_json(const json::Value& value)
{
    Redeemed out;
    Fields fields(value, { "customerName", "pcName", "visitor", "server", "dbKind" }, "struct Redeemed");
    fields.required("customerName", out.customer_name);
    fields.required("pcName", out.pc_name);
    fields.required_with("visitor", out.visitor, read_visitor_field);
    fields.required("server", out.server);
    fields.optional_with("dbKind", out.db_kind, read_db_kind);
    if (auto done = fields.result(); !done)
        return fail(std::move(done.error()));
    return out;
}

Result<LinkService> link_service_from_json(const json::Value& value)
{
    LinkService out;
    Fields fields(value, { "name", "port", "https", "public", "url" }, "struct LinkService");
    fields.required("name", out.name);
    fields.required("port", out.port);
    fields.optional("https", out.https);
    fields.optional("public", out.is_public);
    fields.optional("url", out.url);
    if (auto done = fields.result(); !done)
        return fail(std::move(done.error()));
    return out;
}

Result<LinkConfig> link_config_from_json(const json::Value& value)
{
    LinkConfig out;
    Fields fields(value,
        { "config", "version", "customerName", "hostname", "appAccess", "appPort", "appHttps", "appRoute", "appUrl",
            "dbAccess", "dbPort", "dbKind", "remotePCs", "services" },
        "struct LinkConfig");
    fields.required("config", out.config);
    fields.required("version", out.version);
    fields.optional("customerName", out.customer_name);
    fields.optional("hostname", out.hostname);
    fields.required("appAccess", out.app_access);
    fields.optional("appPort", out.app_port);
    fields.optional("appHttps", out.app_https);
    fields.optional("appRoute", out.app_route);
    fields.optional("appUrl", out.app_url);
    fields.required("dbAccess", out.db_access);
    fields.optional("dbPort", out.db_port);
    fields.optional_with("dbKind", out.db_kind, read_db_kind);
    fields.required("remotePCs", out.remote_pcs);
    fields.optional_with("services", out.services, read_services);
    if (auto done = fields.result(); !done)
        return fail(std::move(done.error()));
    return out;
}

Result<Activated> read_activated(std::string_view text) { return read_text<Activated>(text, activated_from_json); }

Result<Redeemed> read_redeemed(std::string_view text) { return read_text<Redeemed>(text, redeemed_from_json); }

Result<LinkConfig> read_link_config(std::string_view text) { return read_text<LinkConfig>(text, link_config_from_json); }

} // namespace kavel
