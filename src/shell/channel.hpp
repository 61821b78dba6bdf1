#pragma once
// The page-to-native channel. The page relies on exactly this:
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
// * Only the embedded page's top frame can reach the channel: its requests are posted to the
//   channel's scheme, each led by a secret of the window that only the bridge knows; the bridge
//   lives in a script world of its own, into which the shell injects it only there (bridge.hpp). A
//   request without the secret, to another path of the scheme or from another view is refused
//   unread.
//
// Requests arrive on the main thread; answers may be given from any thread.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "shell/window.hpp"
#include "support/json.hpp"

typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;

namespace kavel::shell {

// The largest request the channel reads, far above what any command takes (a code, an id, an API
// path and key). A larger one is refused unread, so that a page script can hold neither the main
// thread nor the memory with it.
inline constexpr size_t max_request_bytes = 1024 * 1024;
inline constexpr std::string_view request_too_large_text
    = "The request is too large: a command's arguments take at most 1048576 bytes.";

// The answer channel of one invocation. Copies share it; the first answer wins, later ones are
// dropped. Usable from any thread. When the last copy goes without an answer, the page gets the
// rejection "The command {0} gave no answer.", so that no promise waits forever.
class Responder {
public:
    void resolve(json::Value value) const;
    // The same for a value already written as compact JSON text, which is passed on as it is.
    void resolve_text(std::string json_text) const;
    void reject(std::string text) const;
    bool answered() const;

    struct State;
    explicit Responder(std::shared_ptr<State> state)
        : m_state(std::move(state))
    {
    }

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

// The scheme that the bridge posts its requests to: a request made as a fetch, rather than as a
// script message, is read by neither process's script engine (a script message is turned into a
// value of a script engine of its own in each process, which WebKit drops after some 10 s unused and
// starts anew for the next message: at the page's reloads, which come every 11 s while hidden).
inline constexpr std::string_view channel_scheme = "kavel-ipc";

// Within the shell: puts the bridge's scripts into the window's view, with the window's secret.
void install_channel(WebKitUserContentManager* content, Window::Impl& window);

// Within the shell: a request to the channel's scheme; `shell` is the ShellState.
void take_channel_request(WebKitURISchemeRequest* request, void* shell);

} // namespace kavel::shell
