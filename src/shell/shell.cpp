#include "shell/shell.hpp"

#include <cstdio>
#include <cstdlib>

#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/allocator.hpp"
#include "shell/page_server.hpp"
#include "shell/renderer.hpp"
#include "shell/shell_state.hpp"

namespace kavel::shell {

Result<Shell> Shell::build(Builder builder, Context context, int argc, char** argv)
{
    auto state = std::make_shared<ShellState>();
    for (int i = 0; i < argc; ++i)
        state->args.emplace_back(argv[i]);
    state->context = std::move(context);
    state->builder = std::move(builder);

    // Before anything else: a second launch hands over and ends without a window of its own.
    if (state->builder.single_instance) {
        HandOver self;
        self.args = state->args;
        if (char* cwd = g_get_current_dir()) {
            self.cwd = cwd;
            g_free(cwd);
        }
        auto instance = SingleInstance::acquire(state->context.manifest.identifier, self);
        if (!instance)
            return fail(std::move(instance.error()));
        if (!instance->is_first())
            std::exit(0);
        state->instance = std::move(*instance);
    }

    // Still the only thread: the environment can be changed safely.
    choose_renderer();
    choose_allocator();
    if (!gtk_init_check(&argc, &argv))
        return fail("cannot open the display");
    g_set_application_name(state->context.manifest.product_name.c_str());

    if (state->builder.autostart_args)
        state->autostart = autostart_entry(
            state->context.manifest.identifier, state->context.manifest.product_name, *state->builder.autostart_args);

    state->loop = g_main_loop_new(nullptr, FALSE);
    state->web_context = make_web_context(*state);

    if (state->builder.single_instance) {
        std::weak_ptr<ShellState> weak = state;
        state->instance.listen([weak](HandOver hand_over) {
            auto shell = weak.lock();
            if (!shell || !shell->running)
                return;
            App app(shell);
            shell->builder.single_instance(app, std::move(hand_over.args), std::move(hand_over.cwd));
        });
    }
    Shell out;
    out.m_state = std::move(state);
    return out;
}

App Shell::handle() const { return App(m_state); }

namespace {

gboolean on_end_signal(gpointer data)
{
    App(static_cast<ShellState*>(data)->shared_from_this()).exit(0);
    return G_SOURCE_CONTINUE;
}

// The process ends right after the loop, and GDBus writes from a thread of its own: a reply already
// handed to it, such as the tray's answer to the click that chose "quit", would otherwise be lost
// and its caller told that the program left without answering.
void flush_session_bus()
{
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
        g_dbus_connection_flush_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
    }
}

} // namespace

int Shell::run(std::function<void(App&, RunEvent)> on_run_event)
{
    ShellState& shell = *m_state;
    App app(m_state);
    create_main_window(shell);

    if (shell.builder.setup) {
        auto result = shell.builder.setup(app);
        if (!result) {
            std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n",
                result.error().text().c_str());
            shell.running = false;
            if (on_run_event)
                on_run_event(app, RunEvent::Exit);
            return 1;
        }
    }

    // Loaded only now, so no command can arrive before setup is done.
    webkit_web_view_load_uri(shell.main_window->view, (std::string(page_origin) + "/").c_str());

    // The session ends the program with SIGTERM; take it, and Ctrl+C, as an exit request.
    const guint term = g_unix_signal_add(SIGTERM, on_end_signal, &shell);
    const guint interrupt = g_unix_signal_add(SIGINT, on_end_signal, &shell);
    g_main_loop_run(shell.loop);
    g_source_remove(term);
    g_source_remove(interrupt);
    shell.running = false;
    if (on_run_event)
        on_run_event(app, RunEvent::Exit);
    flush_session_bus();
    return shell.exit_status;
}

} // namespace kavel::shell
