#include "commands/fix_sql.hpp"

#include <exception>
#include <optional>
#include <utility>

#include <boost/system/system_error.hpp>
#include <fmt/format.h>
#include <sodium.h>

#include "checks/instances.hpp"
#include "platform/run_wait.hpp"

namespace kavel {

namespace {

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

void append_utf16le(std::string& out, char32_t unit)
{
    out.push_back(static_cast<char>(unit & 0xFF));
    out.push_back(static_cast<char>((unit >> 8) & 0xFF));
}

// UTF-8 text to UTF-16LE bytes; code points above U+FFFF become surrogate pairs. A stray byte
// (never produced by the script, whose every byte is ASCII) stands for itself.
std::string utf16le_bytes(std::string_view text)
{
    std::string out;
    out.reserve(text.size() * 2);
    for (size_t i = 0; i < text.size();) {
        const auto b0 = static_cast<unsigned char>(text[i]);
        size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 1;
        if (i + len > text.size())
            len = 1;
        char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
        for (size_t k = 1; k < len; ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        if (cp > 0xFFFF) {
            cp -= 0x10000;
            append_utf16le(out, 0xD800 + (cp >> 10));
            append_utf16le(out, 0xDC00 + (cp & 0x3FF));
        } else {
            append_utf16le(out, cp);
        }
        i += len;
    }
    return out;
}

} // namespace

std::string could_not_start_powershell(std::string_view system_text)
{
    return fmt::format("Could not start PowerShell: {}", system_text);
}

bool is_settable_instance_name(std::string_view name)
{
    for (char c : name)
        if (!is_ascii_alnum(c) && c != '$' && c != '_')
            return false;
    return true;
}

std::string tcp_setup_script(std::string_view instance, uint16_t port)
{
    // Every value stands inside apostrophes, where PowerShell expands nothing: "$" in a name or in
    // the service name "MSSQL$..." is a plain character there.
    return fmt::format(
        "$ErrorActionPreference = 'Stop'\n"
        "$id = (Get-ItemProperty 'HKLM:\\SOFTWARE\\Microsoft\\Microsoft SQL Server\\Instance Names\\SQL').'{0}'\n"
        "$tcp = \"HKLM:\\SOFTWARE\\Microsoft\\Microsoft SQL Server\\$id\\MSSQLServer\\SuperSocketNetLib\\Tcp\"\n"
        "Set-ItemProperty $tcp -Name Enabled -Value 1\n"
        "Set-ItemProperty \"$tcp\\IPAll\" -Name TcpDynamicPorts -Value ''\n"
        "Set-ItemProperty \"$tcp\\IPAll\" -Name TcpPort -Value '{1}'\n"
        "Restart-Service '{2}' -Force\n",
        instance, port, sql_service_name(instance));
}

std::string encode_powershell_command(std::string_view script)
{
    const std::string bytes = utf16le_bytes(script);
    const int variant = sodium_base64_VARIANT_ORIGINAL;
    std::string encoded(sodium_base64_encoded_len(bytes.size(), variant), '\0');
    sodium_bin2base64(
        encoded.data(), encoded.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), variant);
    encoded.resize(encoded.size() - 1); // the terminating NUL
    return encoded;
}

std::string elevation_wrapper(std::string_view encoded_script)
{
    return fmt::format(
        "try {{ $p = Start-Process powershell -Verb RunAs -Wait -PassThru -WindowStyle Hidden -ErrorAction "
        "Stop -ArgumentList '-NoProfile','-ExecutionPolicy','Bypass','-EncodedCommand','{0}'; exit "
        "$p.ExitCode }} catch {{ exit 1223 }}",
        encoded_script);
}

Result<void> set_sql_tcp_port(std::string_view instance, uint16_t port)
{
    if (!is_settable_instance_name(instance))
        return fail(std::string(kInstanceNameRefused));
    const std::string wrapper = elevation_wrapper(encode_powershell_command(tcp_setup_script(instance, port)));
    auto code = platform::run_and_wait("powershell", { "-NoProfile", "-Command", wrapper });
    if (!code)
        return fail(could_not_start_powershell(code.error().text()));
    if (*code != 0)
        return fail(std::string(kSqlServerNotChanged));
    return {};
}

Task<Result<json::Value>> fix_sql(Core core, std::string id, std::string instance)
{
    auto found = core.store().find(id);
    if (!found)
        co_return Result<json::Value>(std::unexpected(std::move(found.error())));
    std::optional<Connection> connection = std::move(*found);
    if (!connection)
        co_return Result<json::Value>(std::unexpected(Error { std::string(connection_not_found_message), {} }));

    // Only what the set-up needs leaves the report; a client connection never has one.
    std::optional<uint16_t> port;
    if (const auto report = core.share_report(id)) {
        const LinkConfig& link = report->link;
        if (link.db_access && link.db_kind == DbKind::SqlServer && link.db_port != 0)
            port = link.db_port;
    }
    if (!port)
        co_return Result<json::Value>(std::unexpected(Error { std::string(kTurnOnRemoteSqlServer), {} }));

    // The elevated script waits for the user's answer to the prompt, however long that takes.
    auto job = answering_failures(
        [instance = std::move(instance), port = *port] { return set_sql_tcp_port(instance, port); });
    Result<void> changed = co_await run_blocking(core.blocking_executor(), std::move(job));
    if (!changed)
        co_return Result<json::Value>(std::unexpected(std::move(changed.error())));

    // The service has only just been restarted: give it time to listen before the checks run.
    co_await sleep_for(core.timings().fix_sql_wait);
    // A share removed (or every link stopped for an update) during the wait has no task left to
    // replace; starting one would leave a link task running for a connection that is gone.
    if (core.has_task(id))
        core.start(std::move(*connection));
    co_return json::Value(nullptr);
}

} // namespace kavel
