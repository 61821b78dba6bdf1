#pragma once
// The program as a desktop citizen: one instance, start at sign-in with "--hidden", a close that
// only hides the window, and the tray icon with its two-item menu. Where no tray host shows the
// icon, a close minimises the window instead (hidden, it could not be reached again), and the menu
// entry's "Quit" action starts the program with "--quit", which a running instance takes as the
// tray's "quit".

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.hpp"
#include "shell/tray.hpp"

namespace kavel::shell {

inline constexpr std::string_view main_window_label = "main";
inline constexpr std::string_view hidden_argument = "--hidden";
inline constexpr std::string_view quit_argument = "--quit";
inline constexpr std::string_view tray_tooltip = "Tovrin Kavel Connect";
inline constexpr std::string_view show_item_id = "show";
inline constexpr std::string_view show_item_text = "Open Tovrin Kavel Connect";
inline constexpr std::string_view quit_item_id = "quit";
inline constexpr std::string_view quit_item_text = "Quit (disconnects every database)";

// Called for the tray's "quit" on the main thread; it must return at once (the program starts
// its quit task from it).
using QuitHandler = std::function<void(App)>;

// The single-instance facility with on_second_instance, then start at sign-in with "--hidden".
void register_instance_plugins(Builder& builder, QuitHandler quit);

// A later launch shows the window; one that carries "--quit" quits instead.
void on_second_instance(App& app, const std::vector<std::string>& args, const QuitHandler& quit);
void show_main_window(App& app);
// A close request hides the window while a tray host shows the icon, else minimises it.
void on_window_event(Window& window, WindowEvent& event, const TrayHostPresence& host);

// Hides "main" when "--hidden" is among the process arguments, then builds the tray, which keeps
// `host` current.
Result<void> setup_tray(App& app, QuitHandler quit, std::shared_ptr<TrayHostPresence> host);

void on_tray_icon_event(App& app, TrayIconEvent event);
void on_tray_menu_event(App& app, std::string_view id, const QuitHandler& quit);

} // namespace kavel::shell
