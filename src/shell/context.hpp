#pragma once
// What the window shell is built from: the compiled-in manifest with its grants resolved, the page,
// and the policy served with every page response.

#include <string>
#include <string_view>

#include "shell/assets.hpp"
#include "shell/manifest.hpp"
#include "shell/permissions.hpp"
#include "support/error.hpp"

namespace kavel::shell {

struct Context {
    Manifest manifest;
    Permissions permissions;
    const AssetTable* page = nullptr;
    std::string policy; // served with every page response
    std::string_view default_icon; // PNG bytes of the default window icon
};

// Reads the compiled-in manifest and joins it with a page table (the program's own by default).
Result<Context> build_context(const AssetTable& page = embedded_page());

} // namespace kavel::shell
