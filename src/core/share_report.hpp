#pragma once
// The last result of a share link task: the link configuration of the pass and what the local
// checks found. The page shows it on the share card; the SQL Server set-up and the API test read it.

#include <optional>
#include <vector>

#include "checks/api_check.hpp"
#include "checks/instances.hpp"
#include "checks/verdict.hpp"
#include "relay/records.hpp"
#include "support/json.hpp"

namespace kavel {

struct ShareReport {
    LinkConfig link; // all of it, the frpc text included
    bool db_listening = false; // a connect to the database port was accepted within the reach time-out
    bool app_listening = false; // the same for the API port
    std::optional<DbVerdict> database;
    std::vector<SqlInstance> instances;
    std::optional<ApiCheck> api;
    std::vector<ApiCheck> service_checks;

    // Field by field: texts byte for byte (the frpc text too), lists element by element in order.
    // A report equal to the last one does not make the page reload.
    friend bool operator==(const ShareReport&, const ShareReport&) = default;
};

// The 13 fields of a link configuration without its frpc text, "version" first.
json::Value link_config_json(const LinkConfig& link);
json::Value link_service_json(const LinkService& service);
// The link's 13 members, then "dbListening", "appListening", "database", "instances", "api",
// "serviceChecks"; absent values as null.
json::Value share_report_json(const ShareReport& report);
// null when there is no report.
json::Value share_report_json(const std::optional<ShareReport>& report);

} // namespace kavel
