#pragma once
// The page's permissions: which of the shell's own operations ("plugin:…" names) a window's page
// may call. The manifest's grants name permissions; each resolves to operations here.

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "shell/manifest.hpp"
#include "support/error.hpp"

namespace kavel::shell {

class Permissions {
public:
    // Fails on a permission this shell does not know, so a typo in the manifest cannot pass.
    static Result<Permissions> from_grants(const std::vector<Grant>& grants);

    // `local_page`: the caller is the program's own embedded page (any other page is remote).
    bool allows(std::string_view window, bool local_page, std::string_view operation) const;

    // The refusal text for an operation that `allows` refused.
    static std::string refusal(std::string_view window, std::string_view operation);

private:
    struct Entry {
        std::string window;
        bool local = false;
        bool remote = false;
        std::set<std::string, std::less<>> operations;
    };
    std::vector<Entry> m_entries;
};

} // namespace kavel::shell
