#include "commands/check_database.hpp"

#include <utility>

namespace kavel {

Task<Result<json::Value>> check_database(Core core, std::string id)
{
    auto checked = co_await core.check_client(id);
    if (!checked)
        co_return Result<json::Value>(std::unexpected(std::move(checked.error())));
    co_return db_check_json(*checked);
}

} // namespace kavel
