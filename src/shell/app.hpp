#pragma once
// The window shell: a GTK 3 window "main" holding a WebKitGTK view of the embedded page, the
// page-to-native channel, events, the state registry, and the run loop on the main thread.
//
// Page-to-native contract (the page relies on exactly this):
//
// * At document start, into the main frame of the embedded page only (kavel://localhost/), the
//   shell injects `window.__KAVEL__` with
//     invoke(cmd: string, args?: object): Promise<any>
//       resolves with the answer (any JSON value); rejects with the failure value, which for the
//       program's commands and for the shell's own rejections is a string.
//     listen(event: string, handler: (payload: any) => void): Promise<() => Promise<void>>
//       built on the shell operations "plugin:event|listen" ({event} -> a numeric id) and
//       "plugin:event|unlisten" ({event, id}); the shell delivers events by calling into the page.
// * Shell operations reachable through invoke: "plugin:event|listen", "plugin:event|unlisten",
//   "plugin:autostart|enable", "plugin:autostart|disable", "plugin:autostart|is_enabled" (answers a
//   boolean). Every "plugin:…" name is checked against the grants of the window "main"; anything no
//   grant allows (update-facility operations, window operations such as "plugin:window|hide") is
//   refused with a text saying so. Every other name goes to the program's command handler; when it
//   does not take the name the call is rejected with "Command {0} not found".
// * The page is served from kavel://localhost/ out of the embedded table; a path not in the table
//   answers 404; every response carries the manifest's policy with the embedded scripts' hashes.
//   The view navigates nowhere else, and only that origin's top frame can reach the channel: the
//   native end of the channel lives in a script world of its own, into which the shell injects its
//   bridge only there.
//
// Threads: App's emit, exit, post and the state registry may be used from any thread; everything
// that touches a window runs on the main thread (the handlers are called there).

#include <any>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "shell/assets.hpp"
#include "shell/manifest.hpp"
#include "shell/permissions.hpp"
#include "support/error.hpp"
#include "support/json.hpp"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace kavel::shell {

// What the shell is built from: the manifest, its grants resolved, and the page.
struct Context {
    Manifest manifest;
    Permissions permissions;
    const AssetTable* page = nullptr;
    std::string policy;            // served with every page response
    std::string_view default_icon; // PNG bytes of the default window icon
};

// Reads the compiled-in manifest and joins it with a page table (the program's own by default).
Result<Context> build_context(const AssetTable& page = embedded_page());

// The answer channel of one invocation. Copies share it; the first answer wins, later ones are
// dropped. Usable from any thread. When the last copy goes without an answer, the page gets the
// rejection "The command {0} gave no answer.", so that no promise waits forever.
class Responder {
public:
    void resolve(json::Value value) const;
    void reject(std::string text) const;
    bool answered() const;

    struct State;
    explicit Responder(std::shared_ptr<State> state) : m_state(std::move(state)) { }

private:
    std::shared_ptr<State> m_state;
};

struct Invocation {
    std::string command;
    json::Value args; // always a JSON object
    std::string window; // the label of the calling window
    Responder responder;
};

// Called on the main thread for every command that is not the shell's own. True: the handler took
// the invocation and answers it (now or later, from any thread). False: it is not one of the
// program's commands; the shell rejects it with "Command {0} not found".
using InvokeHandler = std::function<bool(Invocation&)>;

enum class RunEvent {
    Exit, // the event loop has ended (an exit request, or the session asking the program to end)
};

struct WindowEvent {
    enum class Kind { CloseRequested };
    explicit WindowEvent(Kind k) : kind(k) { }
    Kind kind;

    // For CloseRequested: keep the window open (a handler hides it instead, for example).
    void prevent_close() { m_close_prevented = true; }
    bool close_prevented() const { return m_close_prevented; }

private:
    bool m_close_prevented = false;
};

class App;

// A window of the shell. Main thread only; it lives as long as the application.
class Window {
public:
    const std::string& label() const;
    void show();
    void hide();
    void minimize();
    void unminimize();
    void set_focus();
    void resize(int width, int height);
    void close(); // a close request, as from the window's close button

    bool is_visible() const;
    bool is_minimized() const;
    bool is_focused() const;
    std::pair<int, int> size() const;

    GtkWindow* gtk_window() const;
    WebKitWebView* web_view() const;

    struct Impl;
    explicit Window(Impl* impl) : m_impl(impl) { }

private:
    Impl* m_impl;
};

// A handle of the running application; copies share it.
class App {
public:
    // Any thread.
    void emit(std::string_view event, const json::Value& payload) const; // to every page listening
    void exit(int status) const;                                          // ends the event loop
    void post(std::function<void(App&)> task) const;                      // runs it on the main thread

    // The state registry: one value per type. `manage` keeps the first value of a type and answers
    // false for a later one; `state` answers null for a type never registered.
    template <class T>
    bool manage(std::shared_ptr<T> value) const
    {
        return manage_any(typeid(T), std::move(value));
    }
    template <class T>
    std::shared_ptr<T> state() const
    {
        auto value = find_any(typeid(T));
        return value ? std::any_cast<std::shared_ptr<T>>(*value) : nullptr;
    }

    const Manifest& manifest() const;
    std::string_view default_window_icon() const; // PNG bytes
    const std::vector<std::string>& args() const; // the process arguments, the program's path first

    // Keeps a resource (the tray, for example) alive until the program ends.
    void keep(std::shared_ptr<void> resource) const;

    // Main thread.
    Window* window(std::string_view label) const;

    struct Impl;
    explicit App(std::shared_ptr<Impl> impl) : m_impl(std::move(impl)) { }

private:
    bool manage_any(std::type_index type, std::any value) const;
    std::optional<std::any> find_any(std::type_index type) const;
    std::shared_ptr<Impl> m_impl;
};

using SecondInstanceHandler = std::function<void(App&, std::vector<std::string> args, std::string cwd)>;

// The shell's configuration, filled in by the program before it builds the application.
struct Builder {
    // Set: one instance per user; a later launch hands its arguments and working folder to this
    // handler (main thread) and ends with status 0 while the application is being built.
    SecondInstanceHandler single_instance;
    // Set: the start-at-sign-in facility, whose entry starts the program with these arguments.
    std::optional<std::vector<std::string>> autostart_args;
    // Called once on the main thread after the window "main" exists and before the page is loaded,
    // so before any command can arrive. A failure ends the program.
    std::function<Result<void>(App&)> setup;
    std::vector<std::function<void(Window&, WindowEvent&)>> window_event_handlers;
    InvokeHandler invoke_handler;
};

class Application {
public:
    // Initialises GTK, takes the single instance (a second launch hands over and the process ends
    // here with status 0) and prepares the windows. Fails when there is no display, for example.
    static Result<Application> build(Builder builder, Context context, int argc, char** argv);

    // Creates the window "main", calls setup, loads the page and runs the event loop on this
    // thread until an exit request; then delivers RunEvent::Exit and answers the exit status.
    // A failed setup writes "Failed to setup app: error encountered during setup hook: {0}" to
    // standard error and answers 1.
    int run(std::function<void(App&, RunEvent)> on_run_event = {});

    App handle() const;

private:
    std::shared_ptr<App::Impl> m_impl;
};

} // namespace kavel::shell
