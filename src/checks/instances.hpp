#pragma once
// SQL Server instances on this PC, read through the registry tool "reg" and the service tool "sc".
// Nothing here fails: a tool that cannot start, a missing key or output in another form gives
// empty texts, and those give false and 0.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavel {

struct SqlInstance {
    std::string name;
    bool running = false;
    bool tcp_enabled = false;
    uint16_t tcp_port = 0;
    uint16_t dynamic_port = 0;
    friend bool operator==(const SqlInstance&, const SqlInstance&) = default;
};

// One value line of the registry tool's output.
struct RegEntry {
    std::string name;
    std::string data;
    friend bool operator==(const RegEntry&, const RegEntry&) = default;
};

inline constexpr std::string_view kSqlServerBaseKey = "HKLM\\SOFTWARE\\Microsoft\\Microsoft SQL Server";

// Runs `program arg1 arg2` without a console window and returns its standard output, decoded as
// UTF-8 with replacement; the empty text when it cannot be started. The exit code is not used.
std::string run_capture(const std::string& program, const std::string& arg1, const std::string& arg2);

// The words before the type word (the first one beginning with "REG_") form the value name, the
// words after it the data, each joined by single blanks. Nothing for lines without a type word.
std::optional<RegEntry> parse_reg_line(std::string_view line);
// The entries of the tool's whole output, in its order (lines split at LF, a CR before it dropped).
std::vector<RegEntry> parse_reg_output(std::string_view output);
// `reg query KEY`, parsed.
std::vector<RegEntry> reg_query(const std::string& key);
// The data of the key's first value whose name matches ignoring ASCII case, else the empty text.
std::string reg_value(const std::string& key, std::string_view name);

// "0x" and hexadecimal digits, or a decimal number before the first comma (trimmed); an optional
// "+"; 0 for anything else or above 65535.
uint16_t parse_port(std::string_view text);

// "MSSQLSERVER" for the default instance (any ASCII case), else "MSSQL$" and the name.
std::string sql_service_name(std::string_view instance);

// One instance: one "sc" and three "reg" runs, in that order.
SqlInstance read_instance(const std::string& name, const std::string& instance_id);
// Every instance registered under "Instance Names\SQL", in the registry tool's order.
std::vector<SqlInstance> list_instances();

} // namespace kavel
