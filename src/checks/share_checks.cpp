#include "checks/share_checks.hpp"

#include <array>

#include <fmt/format.h>

#include "checks/socket.hpp"

namespace kavel {

namespace {

constexpr size_t kHttpReadLimit = 1024;

void replace_all(std::string& text, std::string_view from, std::string_view to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

} // namespace

json::Value http_status_json(std::optional<uint16_t> status)
{
    return status ? json::Value(*status) : json::Value(nullptr);
}

json::Value api_check_json(const ApiCheck& check)
{
    json::Value out = json::Value::object();
    out["ok"] = check.ok;
    out["status"] = http_status_json(check.status);
    out["problem"] = check.problem ? json::Value(*check.problem) : json::Value(nullptr);
    return out;
}

json::Value api_check_json(const std::optional<ApiCheck>& check)
{
    return check ? api_check_json(*check) : json::Value(nullptr);
}

json::Value sql_instance_json(const SqlInstance& instance)
{
    json::Value out = json::Value::object();
    out["name"] = instance.name;
    out["running"] = instance.running;
    out["tcpEnabled"] = instance.tcp_enabled;
    out["tcpPort"] = instance.tcp_port;
    out["dynamicPort"] = instance.dynamic_port;
    return out;
}

json::Value sql_instances_json(const std::vector<SqlInstance>& instances)
{
    json::Value out = json::Value::array();
    for (const auto& instance : instances)
        out.push_back(sql_instance_json(instance));
    return out;
}

ApiCheck probe_http(uint16_t port, std::string_view path, const ProbeTimings& timings)
{
    auto socket = connect_loopback(port, timings.connect);
    if (!socket)
        return ApiCheck { .problem = nothing_answers_api(port) };
    set_read_timeout(*socket, timings.http_read);
    set_write_timeout(*socket, timings.write);

    const std::string request = fmt::format(
        "GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nUser-Agent: Tovrin-Kavel-Connect\r\nConnection: close\r\n\r\n", path,
        port);
    if (!send_all(*socket, request))
        return ApiCheck { .problem = not_http(port) };

    // One read only: the first chunk tells HTTP from HTTPS and anything else; the rest of the
    // answer is never waited for.
    std::array<char, kHttpReadLimit> buffer {};
    ReadFailure failure {};
    long got = read_once(*socket, buffer.data(), buffer.size(), failure);
    if (got < 0) {
        if (failure == ReadFailure::TimedOut)
            return ApiCheck { .problem = no_http_answer_in_time(port) };
        got = 0;
    }
    return judge_http_answer(port, std::string_view(buffer.data(), static_cast<size_t>(got)));
}

std::string reword_for_service(std::string_view text)
{
    std::string out(text);
    replace_all(out, kHttpsHint,
        "In Tovrin Kavel, tick \"The program uses HTTPS\" for this service (the room \u2192 Apps & APIs).");
    replace_all(out, "untick \"The program uses HTTPS\" for the room API (the room \u2192 Apps & APIs \u2192 API)",
        "untick \"The program uses HTTPS\" for this service (the room \u2192 Apps & APIs)");
    replace_all(out, "Start the API, or check its port", "Start the program, or check the service's port");
    replace_all(out, "Check the API's port", "Check the service's port");
    return out;
}

ShareChecks run_share_checks(const ShareCheckInput& input, const ProbeTimings& timings)
{
    ShareChecks checks;
    if (input.db_access) {
        checks.database = check_db_port(input.db_kind, input.db_port, false, timings);
        if (input.db_kind == DbKind::SqlServer)
            checks.instances = list_instances();
    }
    if (input.probe_api && !input.app_https)
        checks.api = probe_http(input.app_port, input.route, timings);
    return checks;
}

} // namespace kavel
