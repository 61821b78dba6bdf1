#include "shell/channel.hpp"

#include <atomic>
#include <cstring>
#include <string>

#include <fmt/format.h>
#include <jsc/jsc.h>
#include <webkit2/webkit2.h>

#include "shell/bridge.hpp"
#include "shell/page_server.hpp"
#include "shell/shell_operations.hpp"
#include "shell/shell_state.hpp"

namespace kavel::shell {

struct Responder::State {
    std::shared_ptr<ShellState> shell;
    WebKitScriptMessageReply* reply = nullptr; // owned; touched on the main thread only
    JSCContext* js = nullptr; // the message's context, owned; main thread only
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
        WebKitScriptMessageReply* r = reply;
        JSCContext* js_context = js;
        reply = nullptr;
        js = nullptr;
        on_main([shell = this->shell, r, js_context, text = std::move(text)] {
            if (shell->running) {
                // As text: a structured value loses its members' order on its way to the page.
                JSCValue* value = jsc_value_new_string(js_context, text.c_str());
                webkit_script_message_reply_return_value(r, value);
                g_object_unref(value);
            }
            webkit_script_message_reply_unref(r);
            g_object_unref(js_context);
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

// A message from the channel's world of the page: {cmd, args}.
gboolean on_channel_message(
    WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data)
{
    auto* window = static_cast<Window::Impl*>(data);
    ShellState& shell = *window->shell;
    auto state = std::make_shared<Responder::State>();
    state->shell = shell.shared_from_this();
    state->reply = webkit_script_message_reply_ref(reply);
    // Answers are made in the message's own context: a context of our own in this process would
    // start a second script engine beside WebKit's, which stalls the view.
    state->js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));
    Responder responder(state);

    char* text = jsc_value_to_json(message, 0);
    const bool too_large = text && std::strlen(text) > max_request_bytes;
    json::Value request;
    if (text && !too_large) {
        if (auto parsed = json::parse_strict(text))
            request = std::move(*parsed);
    }
    g_free(text);
    if (too_large) {
        responder.reject(std::string(request_too_large_text));
        return TRUE;
    }
    const auto cmd = request.is_object() ? request.find("cmd") : request.end();
    if (!request.is_object() || cmd == request.end() || !cmd->is_string()) {
        responder.reject("The request is not a command.");
        return TRUE;
    }
    state->command = cmd->get<std::string>();
    // The channel's world is only ever set up in our page's top frame; check the page anyway.
    const char* uri = webkit_web_view_get_uri(window->view);
    if (!uri || !is_own_page(uri)) {
        responder.reject(Permissions::refusal(window->label, state->command));
        return TRUE;
    }
    const auto args = request.find("args");
    route_command(shell, *window, state->command, args == request.end() ? json::Value::object() : *args, responder);
    return TRUE;
}

} // namespace

void install_channel(WebKitUserContentManager* content, Window::Impl& window)
{
    const char* allow[] = { "kavel://localhost/*", nullptr };
    WebKitUserScript* channel = webkit_user_script_new_for_world(std::string(bridge::channel_script).c_str(),
        WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, bridge::world, allow,
        nullptr);
    WebKitUserScript* page = webkit_user_script_new(std::string(bridge::page_script).c_str(),
        WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, channel);
    webkit_user_content_manager_add_script(content, page);
    webkit_user_script_unref(channel);
    webkit_user_script_unref(page);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, bridge::handler, bridge::world);
    g_signal_connect(content, (std::string("script-message-with-reply-received::") + bridge::handler).c_str(),
        G_CALLBACK(on_channel_message), &window);
}

} // namespace kavel::shell
