#pragma once
// The tray icon: a StatusNotifierItem on the session D-Bus, its menu exported with
// com.canonical.dbusmenu. A tray host calls Activate for a left click (the button released),
// SecondaryActivate for a middle click and ContextMenu for a right click; a host that shows the
// menu itself reads it over dbusmenu.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.hpp"
#include "support/error.hpp"

namespace kavel::shell {

enum class TrayIconEvent {
    LeftClick, // the left button went up over the icon
    MiddleClick,
    RightClick,
    Scroll,
};

struct TrayMenuItem {
    std::string id;
    std::string text;
    bool enabled = true;
};

// Whether the desktop shows tray items: a StatusNotifierItem host is registered with the watcher.
// The tray keeps it current while it lives (main thread); false until the watcher has said so.
struct TrayHostPresence {
    bool registered = false;
};

struct TrayConfig {
    std::string title; // empty: the item has none
    std::string tooltip;
    std::vector<TrayMenuItem> menu;
    bool menu_on_left_click = true; // false: a left click is only an icon event
    std::function<void(App&, std::string_view id)> on_menu_event;
    std::function<void(App&, TrayIconEvent)> on_icon_event;
    std::shared_ptr<TrayHostPresence> host; // kept current when set
};

// Builds the tray icon with the application's default window icon; it lives until the program
// ends. Main thread. Fails when the session bus cannot be reached or the icon cannot be read.
Result<void> build_tray(App& app, TrayConfig config);

} // namespace kavel::shell
