#pragma once
// The share link task's local checks: the raw HTTP probe, the wording for further services, the
// JSON forms of the check records, and the blocking job that runs the database check, the SQL
// Server instance listing and the plain-HTTP API probe of one pass.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "checks/api_check.hpp"
#include "checks/instances.hpp"
#include "checks/verdict.hpp"
#include "connections/connection.hpp"
#include "runtime/timings.hpp"
#include "support/json.hpp"

namespace kavel {

// A number, or null when absent (also the "status" of the API test's result).
json::Value http_status_json(std::optional<uint16_t> status);
// {"ok","status","problem"}, absent values as null.
json::Value api_check_json(const ApiCheck& check);
// null when there is no check.
json::Value api_check_json(const std::optional<ApiCheck>& check);
// {"name","running","tcpEnabled","tcpPort","dynamicPort"}.
json::Value sql_instance_json(const SqlInstance& instance);
json::Value sql_instances_json(const std::vector<SqlInstance>& instances);

// GET `path` over a raw HTTP/1.1 connection to 127.0.0.1:port and one read of at most 1024 bytes.
// Blocking, for up to about 12 s with the default timings; never fails.
ApiCheck probe_http(uint16_t port, std::string_view path, const ProbeTimings& timings = {});

// The probe texts reworded for a further shared service instead of the room API.
std::string reword_for_service(std::string_view text);

struct ShareChecks {
    std::optional<DbVerdict> database;
    std::vector<SqlInstance> instances;
    std::optional<ApiCheck> api;
    friend bool operator==(const ShareChecks&, const ShareChecks&) = default;
};

// The link configuration's values that the checks of one pass need.
struct ShareCheckInput {
    std::string route; // "/" or "/api/"
    uint16_t db_port = 0;
    uint16_t app_port = 0;
    DbKind db_kind = DbKind::SqlServer;
    bool db_access = false;
    bool probe_api = false; // appAccess and appPort != 0
    bool app_https = false; // then the caller probes the API with probe_https itself
};

// The database verdict (with the SQL Server instances for "sqlserver") when db_access, then the
// plain-HTTP API probe when probe_api and not app_https. Blocking: one job on the blocking pool.
ShareChecks run_share_checks(const ShareCheckInput& input, const ProbeTimings& timings = {});

} // namespace kavel
