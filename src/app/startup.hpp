#pragma once
// The portable pieces of start-up: where frpc is found, the start-up task, and the lines that
// start-up and the background tasks write to standard error (the program has no other place to
// report them; when nobody reads standard error they are lost, which is fine).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace kavel {

inline constexpr std::string_view frpc_variable = "KAVEL_CONNECT_FRPC";

// KAVEL_CONNECT_FRPC when it is set to valid UTF-8, unchanged (also when empty); else the frpc
// shipped beside the running executable; else the bare file name, for the system's program search.
// Whether the file exists is not checked here: a missing frpc shows as each tunnel's error.
std::filesystem::path frpc_path();
// The same rule on given inputs: the variable's bytes (none when unset) and the executable's path
// (none when it cannot be found).
std::filesystem::path frpc_path_from(
    std::optional<std::string_view> variable, const std::optional<std::filesystem::path>& executable);

// "start connections: {0}", {0} the error's outermost text.
std::string start_connections_failed_line(const Error& error);

// Writes `line` and a line break to standard error; a failure to write is ignored.
void write_error_line(std::string_view line);

} // namespace kavel
