#include "core/share_report.hpp"

#include "checks/share_checks.hpp"

namespace kavel {

json::Value link_service_json(const LinkService& service)
{
    json::Value out = json::Value::object();
    out["name"] = service.name;
    out["port"] = service.port;
    out["https"] = service.https;
    out["public"] = service.is_public;
    out["url"] = service.url;
    return out;
}

json::Value link_config_json(const LinkConfig& link)
{
    // The frpc text stays in the program: the page never needs it.
    json::Value out = json::Value::object();
    out["version"] = link.version;
    out["customerName"] = link.customer_name;
    out["hostname"] = link.hostname;
    out["appAccess"] = link.app_access;
    out["appPort"] = link.app_port;
    out["appHttps"] = link.app_https;
    out["appRoute"] = link.app_route;
    out["appUrl"] = link.app_url;
    out["dbAccess"] = link.db_access;
    out["dbPort"] = link.db_port;
    out["dbKind"] = db_kind_to_json(link.db_kind);
    out["remotePCs"] = link.remote_pcs;
    json::Value services = json::Value::array();
    for (const auto& service : link.services)
        services.push_back(link_service_json(service));
    out["services"] = std::move(services);
    return out;
}

json::Value share_report_json(const ShareReport& report)
{
    json::Value out = link_config_json(report.link);
    out["dbListening"] = report.db_listening;
    out["appListening"] = report.app_listening;
    out["database"] = db_verdict_json(report.database);
    out["instances"] = sql_instances_json(report.instances);
    out["api"] = api_check_json(report.api);
    json::Value checks = json::Value::array();
    for (const auto& check : report.service_checks)
        checks.push_back(api_check_json(check));
    out["serviceChecks"] = std::move(checks);
    return out;
}

json::Value share_report_json(const std::optional<ShareReport>& report)
{
    return report ? share_report_json(*report) : json::Value(nullptr);
}

} // namespace kavel
