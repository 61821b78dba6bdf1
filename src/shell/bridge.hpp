#pragma once
// The scripts of the page-to-native channel (see channel.hpp for the contract).

#include <string>
#include <string_view>

namespace kavel::shell::bridge {

// The script world that holds the bridge to the channel; page scripts cannot see into it.
inline constexpr const char* world = "kavel-channel";

// Runs in the channel's world: posts the page's requests to the channel's address, each after the
// window's secret and a line feed, and hands the answers and events back as DOM events (strings
// only cross between worlds). The request goes as the page wrote it ({id, cmd, args}).
inline std::string channel_script(std::string_view address, std::string_view secret)
{
    return "(() => {\n  const address = \"" + std::string(address) + "\";\n  const secret = \"" + std::string(secret)
        + R"JS(";
  window.addEventListener("__kavel:request", (event) => {
    if (typeof event.detail !== "string") return;
    let request;
    try { request = JSON.parse(event.detail); } catch { return; }
    const id = JSON.stringify(Number(request.id));
    const reply = (detail) => window.dispatchEvent(new CustomEvent("__kavel:reply", { detail }));
    const failed = (value) => reply(JSON.stringify({ id: Number(request.id), answer: { ok: false, value } }));
    const reason = (error) => failed(String(error && error.message ? error.message : error));
    // The native answer is JSON text ({ok, value}); it goes on unread, since the page reads it anyway.
    fetch(address, { method: "POST", body: secret + "\n" + event.detail }).then(
      (response) => response.ok
        ? response.text().then((text) => reply('{"id":' + id + ',"answer":' + text + '}'), reason)
        : failed("The channel refused the request (" + response.status + ")."),
      reason);
  });
  globalThis.__kavel_deliver = (text) => window.dispatchEvent(new CustomEvent("__kavel:event", { detail: text }));
})();)JS";
}

// Runs in the page's own world: window.__KAVEL__.
inline constexpr std::string_view page_script = R"JS((() => {
  if (window.__KAVEL__) return;
  const pending = new Map();
  const handlers = new Map();
  let nextId = 1;
  window.addEventListener("__kavel:reply", (event) => {
    if (typeof event.detail !== "string") return;
    let reply;
    try { reply = JSON.parse(event.detail); } catch { return; }
    const call = pending.get(reply.id);
    if (!call) return;
    pending.delete(reply.id);
    const answer = reply.answer || {};
    if (answer.ok === true) call.resolve(answer.value); else call.reject(answer.value);
  });
  window.addEventListener("__kavel:event", (event) => {
    if (typeof event.detail !== "string") return;
    const { event: name, payload } = JSON.parse(event.detail);
    for (const entry of [...handlers.values()]) {
      if (entry.event !== name) continue;
      try { entry.handler(payload); } catch (error) { setTimeout(() => { throw error; }); }
    }
  });
  const invoke = (cmd, args) => new Promise((resolve, reject) => {
    const id = nextId++;
    pending.set(id, { resolve, reject });
    let detail;
    try {
      detail = JSON.stringify({ id, cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (error) {
      pending.delete(id);
      reject(String(error && error.message ? error.message : error));
      return;
    }
    window.dispatchEvent(new CustomEvent("__kavel:request", { detail }));
  });
  const listen = async (event, handler) => {
    const id = await invoke("plugin:event|listen", { event });
    handlers.set(id, { event, handler });
    return async () => {
      handlers.delete(id);
      await invoke("plugin:event|unlisten", { event, id });
    };
  };
  Object.defineProperty(window, "__KAVEL__", {
    value: Object.freeze({ invoke, listen }), enumerable: false, configurable: false, writable: false });
})();)JS";

} // namespace kavel::shell::bridge
