#pragma once
// The relay service's answers. Read leniently where it costs nothing (unknown keys skipped
// whatever their value, defaults for the optional fields) and strictly everywhere else: a missing
// required field, a repeated key among the fields read, a null, a wrong type or an out-of-range
// number makes the whole answer unreadable.
// A record may also come as an array of its field values in table order.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "connections/connection.hpp"
#include "support/error.hpp"
#include "support/json.hpp"

namespace kavel {

// A share link's user and secret, as "/api/activate" hands them out.
struct LinkSecret {
    std::string user;
    std::string secret;
    friend bool operator==(const LinkSecret&, const LinkSecret&) = default;
};

// The answer to a server code.
struct Activated {
    std::string customer_name;
    std::string hostname;
    LinkSecret frp;
    friend bool operator==(const Activated&, const Activated&) = default;
};

// The local end of a client connection's tunnel.
struct Visitor {
    uint16_t bind_port = 0;
    std::string config;
    friend bool operator==(const Visitor&, const Visitor&) = default;
};

// The answer to a client code.
struct Redeemed {
    std::string customer_name;
    std::string pc_name;
    Visitor visitor;
    std::string server;
    DbKind db_kind = DbKind::SqlServer;
    friend bool operator==(const Redeemed&, const Redeemed&) = default;
};

// One further local service shared through a link. Equality compares every field, texts byte
// for byte, so lists of these compare element by element in order.
struct LinkService {
    std::string name;
    uint16_t port = 0;
    bool https = false;
    bool is_public = false; // "public": reached through the relay without an app key
    std::string url;
    friend bool operator==(const LinkService&, const LinkService&) = default;
};

// A share link's configuration: the frpc text and what the share offers.
struct LinkConfig {
    std::string config;
    std::string version;
    std::string customer_name;
    std::string hostname;
    bool app_access = false;
    uint16_t app_port = 0;
    bool app_https = false;
    std::string app_route;
    std::string app_url;
    bool db_access = false;
    uint16_t db_port = 0;
    DbKind db_kind = DbKind::SqlServer;
    uint32_t remote_pcs = 0;
    std::vector<LinkService> services;
    friend bool operator==(const LinkConfig&, const LinkConfig&) = default;
};

// From a parsed value. The error text is the reader's description of the fault; it names the
// record it expected ("struct LinkConfig", "struct LinkConfig with 14 elements" for a short array).
Result<LinkSecret> link_secret_from_json(const json::Value& value);
Result<Activated> activated_from_json(const json::Value& value);
Result<Visitor> visitor_from_json(const json::Value& value);
Result<Redeemed> redeemed_from_json(const json::Value& value);
Result<LinkService> link_service_from_json(const json::Value& value);
Result<LinkConfig> link_config_from_json(const json::Value& value);

// From the answer's text: one JSON value, blanks around it, nothing else.
Result<Activated> read_activated(std::string_view text);
Result<Redeemed> read_redeemed(std::string_view text);
Result<LinkConfig> read_link_config(std::string_view text);

} // namespace kavel
