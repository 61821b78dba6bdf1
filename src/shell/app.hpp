#pragma once
// A handle of the running application: events to the page, the exit request, work posted to the
// main thread, the state registry, and what the program reads of the manifest and the process.
// Copies share it. Emit, exit, post and the state registry may be used from any thread; window
// lookups are for the main thread.

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "shell/manifest.hpp"
#include "shell/window.hpp"
#include "support/json.hpp"

namespace kavel::shell {

class App {
public:
    // Any thread.
    void emit(std::string_view event, const json::Value& payload) const; // to every page listening
    void exit(int status) const; // ends the event loop
    void post(std::function<void(App&)> task) const; // runs it on the main thread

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

    explicit App(std::shared_ptr<ShellState> shell)
        : m_shell(std::move(shell))
    {
    }

private:
    bool manage_any(std::type_index type, std::any value) const;
    std::optional<std::any> find_any(std::type_index type) const;
    std::shared_ptr<ShellState> m_shell;
};

} // namespace kavel::shell
