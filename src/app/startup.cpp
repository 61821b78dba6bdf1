#include "app/startup.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/platform.hpp"
#include "platform/self_update.hpp"
#include "support/utf8.hpp"

namespace kavel {

std::filesystem::path frpc_path_from(
    std::optional<std::string_view> variable, const std::optional<std::filesystem::path>& executable)
{
    if (variable && is_valid_utf8(*variable))
        return std::filesystem::path(std::string(*variable));
    const std::string_view name = platform::bundled_frpc_name();
    if (executable && executable->has_parent_path())
        return executable->parent_path() / name;
    return std::filesystem::path(std::string(name));
}

std::filesystem::path frpc_path()
{
    const char* variable = std::getenv(std::string(frpc_variable).c_str());
    auto executable = platform::executable_path();
    return frpc_path_from(variable ? std::optional<std::string_view>(variable) : std::nullopt,
        executable ? std::optional(std::move(*executable)) : std::nullopt);
}

std::string start_connections_failed_line(const Error& error)
{
    return fmt::format("start connections: {}", error.text());
}

void write_error_line(std::string_view line)
{
    const std::string text = fmt::format("{}\n", line);
    (void)std::fwrite(text.data(), 1, text.size(), stderr);
    (void)std::fflush(stderr);
}

} // namespace kavel
