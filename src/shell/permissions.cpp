/*
 * Flattens the manifest's grants into sets of operation names and answers queries from them.
 * from_grants expands each permission through a fixed table and stores one entry for each window
 * of a grant. allows then scans those entries, and whatever no entry covers is refused.
 */
#include "shell/permissions.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

namespace kavel::shell {

namespace {

// A permission either allows one operation or stands for a set of other permissions. This shell's
// core default set holds the core operations that it provides: the event channel's listen and
// unlisten. Nothing here allows a window operation or an update-facility operation.
struct PermissionDef {
    std::string_view id;
    std::string_view operation; // for a single operation
    // Unused places stay empty and are skipped by resolve; a set with more than four members needs
    // a larger array.
    std::array<std::string_view, 4> members; // for a set
};

// The count must match the rows: too small does not compile, too large leaves rows with an empty
// id, which an empty permission name would match.
constexpr std::array<PermissionDef, 8> known_permissions { {
    { "core:default", {}, { "core:event:default" } },
    { "core:event:default", {}, { "core:event:allow-listen", "core:event:allow-unlisten" } },
    { "core:event:allow-listen", "plugin:event|listen", {} },
    { "core:event:allow-unlisten", "plugin:event|unlisten", {} },
    { "autostart:default", {}, { "autostart:allow-enable", "autostart:allow-disable", "autostart:allow-is-enabled" } },
    { "autostart:allow-enable", "plugin:autostart|enable", {} },
    { "autostart:allow-disable", "plugin:autostart|disable", {} },
    { "autostart:allow-is-enabled", "plugin:autostart|is_enabled", {} },
} };

// Adds to operations as it descends: "core:default" at depth 0 leads to "core:event:default" at 1,
// then to listen and unlisten at 2, which add two names. After a failure the set may be partly
// filled, and from_grants drops it.
Result<void> resolve(std::string_view id, std::set<std::string, std::less<>>& operations, int depth)
{
    // The present table goes no deeper than 2; the limit makes a set that contains itself an error
    // instead of endless recursion.
    if (depth > 8)
        return fail(fmt::format("the permission {} nests too deeply", id));
    for (const auto& def : known_permissions) {
        if (def.id != id)
            continue;
        if (!def.operation.empty())
            operations.emplace(def.operation);
        for (const auto member : def.members)
            if (!member.empty())
                if (auto r = resolve(member, operations, depth + 1); !r)
                    return r;
        return {};
    }
    return fail(fmt::format("unknown permission {}", id));
}

} // namespace

Result<Permissions> Permissions::from_grants(const std::vector<Grant>& grants)
{
    Permissions out;
    for (const Grant& grant : grants) {
        std::set<std::string, std::less<>> operations;
        for (const auto& id : grant.permissions)
            if (auto r = resolve(id, operations, 0); !r)
                return fail(std::move(r.error()).with_context(fmt::format("read the grant {}", grant.identifier)));
        for (const auto& window : grant.windows)
            out.m_entries.push_back({ window, grant.local, grant.remote, operations });
    }
    return out;
}

bool Permissions::allows(std::string_view window, bool local_page, std::string_view operation) const
{
    // Window, kind of page and operation must match within one entry. A remote page is judged by
    // entry.remote alone, so a grant with only local set does not help it.
    for (const Entry& entry : m_entries)
        if (entry.window == window && (local_page ? entry.local : entry.remote) && entry.operations.contains(operation))
            return true;
    return false;
}

std::string Permissions::refusal(std::string_view window, std::string_view operation)
{
    return fmt::format("{} not allowed on window \"{}\": no grant of this window allows it", operation, window);
}

} // namespace kavel::shell
