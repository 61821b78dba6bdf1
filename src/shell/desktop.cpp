/*
 * Turns later launches, close requests and tray input into a few outcomes: the main window is
 * shown, put away, or the quit handler is called. Later launches and the tray share
 * show_main_window, and each keeps its own copy of the handler. The host object given to the tray
 * is the one on_window_event reads, so the tray's state decides what a close does.
 */
#include "shell/desktop.hpp"

namespace kavel::shell {

void register_instance_plugins(Builder& builder, QuitHandler quit)
{
    builder.single_instance = [quit = std::move(quit)](App& app, std::vector<std::string> args, std::string) {
        on_second_instance(app, args, quit);
    };
    builder.autostart_args = std::vector<std::string> { std::string(hidden_argument) };
}

void on_second_instance(App& app, const std::vector<std::string>& args, const QuitHandler& quit)
{
    for (const std::string& arg : args) {
        if (arg == quit_argument) {
            if (quit)
                quit(app);
            // Returns even when the handler is empty, so a launch with "--quit" never raises the
            // window.
            return;
        }
    }
    show_main_window(app);
}

void show_main_window(App& app)
{
    Window* window = app.window(main_window_label);
    if (!window)
        return;
    // The window may have been minimised or hidden by a close, so both are undone before it takes
    // the focus.
    window->unminimize();
    window->show();
    window->set_focus();
}

void on_window_event(Window& window, WindowEvent& event, const TrayHostPresence& host)
{
    if (event.kind == WindowEvent::Kind::CloseRequested) {
        event.prevent_close();
        if (host.registered)
            window.hide();
        else
            window.minimize();
    }
}

Result<void> setup_tray(App& app, QuitHandler quit, std::shared_ptr<TrayHostPresence> host)
{
    for (const std::string& arg : app.args()) {
        if (arg == hidden_argument) {
            if (Window* window = app.window(main_window_label))
                window->hide();
            break;
        }
    }
    TrayConfig config;
    config.tooltip = std::string(tray_tooltip);
    config.menu = {
        { std::string(show_item_id), std::string(show_item_text), true },
        { std::string(quit_item_id), std::string(quit_item_text), true },
    };
    // A left click already shows the window through on_tray_icon_event.
    config.menu_on_left_click = false;
    config.on_menu_event
        = [quit = std::move(quit)](App& app, std::string_view id) { on_tray_menu_event(app, id, quit); };
    config.on_icon_event = on_tray_icon_event;
    config.host = std::move(host);
    return build_tray(app, std::move(config));
}

void on_tray_icon_event(App& app, TrayIconEvent event)
{
    if (event == TrayIconEvent::LeftClick)
        show_main_window(app);
}

void on_tray_menu_event(App& app, std::string_view id, const QuitHandler& quit)
{
    // An unknown id does nothing.
    if (id == show_item_id)
        show_main_window(app);
    else if (id == quit_item_id && quit)
        quit(app);
}

} // namespace kavel::shell
