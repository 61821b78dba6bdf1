#include "shell/channel.hpp"

#include <atomic>
#include <string>

#include <fmt/format.h>
#include <webkit2/webkit2.h>

#include "platform/platform.hpp"
#include "shell/bridge.hpp"
#include "shell/page_server.hpp"
#include "shell/shell_operations.hpp"
#include "shell/shell_state.hpp"

namespace kavel::shell {

namespace {

// The channel answers the page's origin only.
Header for_the_page() { return { "Access-Control-Allow-Origin", std::string(page_origin) }; }

} // namespace

struct Responder::State {
    std::shared_ptr<ShellState> shell;
    WebKitURISchemeRequest* request = nullptr; // owned; touched on the main thread only
    std::string command;
    std::atomic<bool> answered { false };

    void send(bool ok, json::Value value)
    {
        json::Value envelope = { { "ok", ok }, { "value", std::move(value) } };
        auto text = json::write_compact(envelope);
        if (!text)
            text = std::string(R"({"ok":false,"value":"The answer cannot be written as JSON."})");
        send_envelope(std::move(*text));
    }

    void send_envelope(std::string text)
    {
        WebKitURISchemeRequest* r = request;
        request = nullptr;
        on_main([shell = this->shell, r, text = std::move(text)] {
            // A request whose page has gone since is finished too; WebKit drops the answer.
            if (shell->running)
                respond(r, 200, "OK", "application/json", std::move(text), { for_the_page() });
            g_object_unref(r);
        });
    }

    ~State()
    {
        if (!answered.exchange(true))
            send(false, fmt::format("The command {} gave no answer.", command));
    }
};

void Responder::resolve(json::Value value) const
{
    if (!m_state->answered.exchange(true))
        m_state->send(true, std::move(value));
}

void Responder::resolve_text(std::string json_text) const
{
    if (!m_state->answered.exchange(true))
        m_state->send_envelope(R"({"ok":true,"value":)" + json_text + "}");
}

void Responder::reject(std::string text) const
{
    if (!m_state->answered.exchange(true))
        m_state->send(false, json::Value(std::move(text)));
}

bool Responder::answered() const { return m_state->answered; }

namespace {

// A command to the shell's own operations or to the program's handler.
void route_command(
    ShellState& shell, Window::Impl& window, std::string command, json::Value args, const Responder& responder)
{
    if (!args.is_object())
        return responder.reject(fmt::format("invalid args for command {}: expected an object", command));
    if (command.starts_with(shell_operation_prefix))
        return run_shell_operation(shell, window, command, args, responder);
    Invocation invocation { command, std::move(args), window.label, responder };
    if (!shell.builder.invoke_handler || !shell.builder.invoke_handler(invocation))
        responder.reject(fmt::format("Command {} not found", command));
}

// The request's body, read until it ends or is longer than `limit`; WebKit hands it over in memory.
std::string read_body(WebKitURISchemeRequest* request, size_t limit)
{
    std::string body;
    GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
    if (!stream)
        return body;
    char buffer[64 * 1024];
    while (body.size() <= limit) {
        const gssize n = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, nullptr);
        if (n <= 0)
            break;
        body.append(buffer, static_cast<size_t>(n));
    }
    g_object_unref(stream);
    return body;
}

// Refused unread; the page's origin may see the status.
void refuse(WebKitURISchemeRequest* request)
{
    respond(request, 403, "Forbidden", "text/plain", "Forbidden", { for_the_page() });
}

} // namespace

// The window's secret, a line feed and {id, cmd, args}, as the bridge posts them from the main window's
// view.
void take_channel_request(WebKitURISchemeRequest* request, void* data)
{
    auto* shell = static_cast<ShellState*>(data);
    Window::Impl* window = shell->main_window.get();
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    if (!window || webkit_uri_scheme_request_get_web_view(request) != window->view || !method
        || std::string_view(method) != "POST" || !path || std::string_view(path) != "/") {
        refuse(request);
        return;
    }
    const std::string lead = window->channel_secret + "\n";
    const std::string text = read_body(request, lead.size() + max_request_bytes);
    if (!text.starts_with(lead)) {
        refuse(request);
        return;
    }
    const std::string_view message_text = std::string_view(text).substr(lead.size());
    auto state = std::make_shared<Responder::State>();
    state->shell = shell->shared_from_this();
    state->request = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
    Responder responder(state);
    if (message_text.size() > max_request_bytes) {
        responder.reject(std::string(request_too_large_text));
        return;
    }
    json::Value message;
    if (auto parsed = json::parse_strict(message_text))
        message = std::move(*parsed);
    const auto cmd = message.is_object() ? message.find("cmd") : message.end();
    if (!message.is_object() || cmd == message.end() || !cmd->is_string()) {
        responder.reject("The request is not a command.");
        return;
    }
    state->command = cmd->get<std::string>();
    // The bridge is only ever set up in our page's top frame; check the page anyway.
    const char* uri = webkit_web_view_get_uri(window->view);
    if (!uri || !is_own_page(uri)) {
        responder.reject(Permissions::refusal(window->label, state->command));
        return;
    }
    const auto args = message.find("args");
    route_command(*shell, *window, state->command, args == message.end() ? json::Value::object() : *args, responder);
}

void install_channel(WebKitUserContentManager* content, Window::Impl& window)
{
    window.channel_secret = platform::random_uuid_v4();
    const std::string address = fmt::format("{}://localhost/", channel_scheme);
    const char* allow[] = { "kavel://localhost/*", nullptr };
    WebKitUserScript* channel = webkit_user_script_new_for_world(
        bridge::channel_script(address, window.channel_secret).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, bridge::world, allow, nullptr);
    WebKitUserScript* page = webkit_user_script_new(std::string(bridge::page_script).c_str(),
        WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, channel);
    webkit_user_content_manager_add_script(content, page);
    webkit_user_script_unref(channel);
    webkit_user_script_unref(page);
}

} // namespace kavel::shell
