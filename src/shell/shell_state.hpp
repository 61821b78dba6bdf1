#pragma once
// What the parts of the window shell share behind the App handle: the context and configuration,
// the state registry, the event loop, the web context, the window "main" and the facilities.
// Only the shell's own files include this.

#include <any>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "shell/autostart.hpp"
#include "shell/shell.hpp"
#include "shell/single_instance.hpp"

typedef struct _GMainLoop GMainLoop;
typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebContext WebKitWebContext;

namespace kavel::shell {

struct Window::Impl {
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    ShellState* shell = nullptr;
    std::map<uint64_t, std::string> listeners; // id -> event name, for the page now loaded
    std::string channel_secret; // leads every request the bridge posts; known to the bridge only
    Window facade { this };
};

struct ShellState : std::enable_shared_from_this<ShellState> {
    Context context;
    Builder builder;
    std::vector<std::string> args;

    std::mutex states_mutex;
    std::unordered_map<std::type_index, std::any> states;

    std::atomic<bool> running { true };
    int exit_status = 0;
    GMainLoop* loop = nullptr;
    WebKitWebContext* web_context = nullptr;
    std::unique_ptr<Window::Impl> main_window;
    std::optional<AutostartEntry> autostart;
    SingleInstance instance;
    uint64_t next_listener = 1;
    std::mutex keep_mutex;
    std::vector<std::shared_ptr<void>> kept;
};

// Runs `fn` on the main loop, from any thread.
void on_main(std::function<void()> fn);

} // namespace kavel::shell
