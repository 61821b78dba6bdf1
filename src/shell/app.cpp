#include "shell/app.hpp"

#include <glib.h>
#include <webkit2/webkit2.h>

#include "shell/bridge.hpp"
#include "shell/page_server.hpp"
#include "shell/shell_state.hpp"

namespace kavel::shell {

void on_main(std::function<void()> fn)
{
    auto* task = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            (*static_cast<std::function<void()>*>(p))();
            return G_SOURCE_REMOVE;
        },
        task, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

void App::emit(std::string_view event, const json::Value& payload) const
{
    json::Value message = { { "event", std::string(event) }, { "payload", payload } };
    auto text = json::write_compact(message);
    auto literal = text ? json::write_compact(json::Value(*text)) : text;
    if (!literal)
        return;
    on_main([shell = m_shell, event = std::string(event), script = "__kavel_deliver(" + *literal + ");"] {
        if (!shell->running || !shell->main_window)
            return;
        Window::Impl& w = *shell->main_window;
        bool listening = false;
        for (const auto& [id, name] : w.listeners)
            listening = listening || name == event;
        const char* uri = webkit_web_view_get_uri(w.view);
        if (!listening || !uri || !is_own_page(uri))
            return;
        webkit_web_view_evaluate_javascript(w.view, script.c_str(), static_cast<gssize>(script.size()), bridge::world,
            "kavel://localhost/__channel", nullptr, nullptr, nullptr);
    });
}

void App::exit(int status) const
{
    on_main([shell = m_shell, status] {
        shell->exit_status = status;
        if (shell->loop)
            g_main_loop_quit(shell->loop);
    });
}

void App::post(std::function<void(App&)> task) const
{
    on_main([shell = m_shell, task = std::move(task)] {
        if (!shell->running)
            return;
        App app(shell);
        task(app);
    });
}

bool App::manage_any(std::type_index type, std::any value) const
{
    std::lock_guard lock(m_shell->states_mutex);
    return m_shell->states.emplace(type, std::move(value)).second;
}

std::optional<std::any> App::find_any(std::type_index type) const
{
    std::lock_guard lock(m_shell->states_mutex);
    auto it = m_shell->states.find(type);
    if (it == m_shell->states.end())
        return std::nullopt;
    return it->second;
}

const Manifest& App::manifest() const { return m_shell->context.manifest; }
std::string_view App::default_window_icon() const { return m_shell->context.default_icon; }
const std::vector<std::string>& App::args() const { return m_shell->args; }

void App::keep(std::shared_ptr<void> resource) const
{
    std::lock_guard lock(m_shell->keep_mutex);
    m_shell->kept.push_back(std::move(resource));
}

Window* App::window(std::string_view label) const
{
    if (m_shell->main_window && m_shell->main_window->label == label)
        return &m_shell->main_window->facade;
    return nullptr;
}

} // namespace kavel::shell
