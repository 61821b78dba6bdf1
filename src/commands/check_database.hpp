#pragma once
// The command check_database: one client connection test (Core::check_client), answered as JSON.

#include <string>

#include "core/core.hpp"
#include "runtime/runtime.hpp"
#include "support/error.hpp"
#include "support/json.hpp"

namespace kavel {

// The check as JSON (the verdict's members, then "at"), or the error ("Connection not found.",
// "Only a client connection can be tested.", the store's text).
Task<Result<json::Value>> check_database(Core core, std::string id);

} // namespace kavel
