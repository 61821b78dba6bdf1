#include "shell/context.hpp"

#include <utility>

#include <fmt/format.h>

#include "shell/policy.hpp"

namespace kavel::shell {

std::string_view embedded_default_icon();

Result<Context> build_context(const AssetTable& page)
{
    auto manifest = parse_manifest(embedded_manifest_text());
    if (!manifest)
        return fail(std::move(manifest.error()));
    auto permissions = Permissions::from_grants(manifest->grants);
    if (!permissions)
        return fail(std::move(permissions.error()));
    if (!page.find("/" + manifest->window.url))
        return fail(fmt::format("the embedded page has no {}", manifest->window.url));
    Context context { std::move(*manifest), std::move(*permissions), &page, {}, embedded_default_icon() };
    context.policy = policy_with_hashes(context.manifest.csp, page.script_hashes);
    return context;
}

} // namespace kavel::shell
