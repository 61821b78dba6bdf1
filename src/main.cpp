// Tovrin Kavel Connect's entry. For now it runs the window shell on its own: the window with the
// page, the tray, one instance per user and start at sign-in; the connections come with start-up.

#include <cstdio>

#include "shell/app.hpp"
#include "shell/desktop.hpp"

int main(int argc, char** argv)
{
    using namespace kavel::shell;
    auto context = build_context();
    if (!context) {
        std::fprintf(stderr, "%s\n", context.error().text().c_str());
        return 101;
    }
    Builder builder;
    register_instance_plugins(builder);
    builder.setup = [](App& app) { return setup_tray(app, [](App app) { app.exit(0); }); };
    builder.window_event_handlers.push_back(on_window_event);
    auto application = Application::build(std::move(builder), std::move(*context), argc, argv);
    if (!application) {
        std::fprintf(stderr, "error while building Tovrin Kavel Connect: %s\n", application.error().text().c_str());
        return 1;
    }
    return application->run();
}
