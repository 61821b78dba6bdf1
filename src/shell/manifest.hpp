#pragma once
// The program's manifest (manifest/manifest.json, compiled in): identity, the one window, the
// content security policy, icons, the update facility's settings and the page's grants.

#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"
#include "support/json.hpp"

namespace kavel::shell {

struct WindowConfig {
    std::string label;
    std::string url; // a page file of the embedded table, relative to its root
    std::string title;
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
    bool resizable = true;
    bool closable = true;
    bool decorations = true;
    bool visible = true;
    bool focus = true;
    bool fullscreen = false;
    bool maximized = false;
    bool always_on_top = false;
    bool skip_taskbar = false;
};

// One grant: the permissions given to the named windows' pages.
struct Grant {
    std::string identifier;
    std::vector<std::string> windows;
    bool local = true; // the program's own embedded page
    bool remote = false; // any other page
    std::vector<std::string> permissions;
};

struct Manifest {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::string description;
    WindowConfig window;
    std::string csp;
    std::vector<std::string> icons;
    std::string default_window_icon;
    std::vector<std::string> external_bin;
    json::Value updater; // the update facility's own settings, read by the facility
    std::vector<Grant> grants;
};

Result<Manifest> parse_manifest(std::string_view text);

// The manifest compiled into the program.
std::string_view embedded_manifest_text();

} // namespace kavel::shell
