#pragma once
// The control channel of a test program on the shell: one JSON request a line on standard input,
// one JSON answer a line on standard output, served on the main thread. Answers are
// {"ok":true,"value":…} or {"ok":false,"error":"…"}; any other line (a note) has no "ok".
//
// Requests ({"op": …, …}):
//   state                        the window "main": visible, mapped, minimized, maximized, focused,
//                                width, height, uri, menu_open (a tray menu is up), xid
//   eval {js}                    runs `js` as the body of an async function in the page's own world
//                                and answers its result as JSON (null for undefined); a thrown
//                                error or rejected promise fails the request with its message
//   show, hide, minimize, close, maximize, unmaximize
//                                window operations; close is a close request, as from its button
//   resize {width, height}
//   load {uri}                   navigates the view
//   screenshot {path}            the window's pixels as a PNG file at `path`
//   key {key, shift}             presses and lets go of a key (a GDK key name: "Tab", "space",
//                                "Return", "Escape"), with Shift held when `shift` is true, through
//                                the window to the web view, as the keyboard does
//   watch {js}                   from the next load on, the page records from its first moment the
//                                policy violations, console errors and warnings, uncaught errors and
//                                unhandled rejections in window.__kavelWatch ({violations, errors},
//                                lists of texts); `js`, when given, runs there too, after that record
//                                is set up and before the page's own scripts
//   tray {method}                calls the tray item's "Activate", "SecondaryActivate" or
//                                "ContextMenu" over the session bus, as a tray host does
//   tray_menu {item}             clicks the tray menu item "show" or "quit" over the session bus
//                                (com.canonical.dbusmenu), as a tray host does; just before the
//                                click goes out it notes {"tray_click":item,"at":monotonic_ms()}
//   quit {status}                ends the event loop directly, without the tray's quit
// End of input ends the event loop too (the test has gone).

#include <cstdint>

#include "shell/app.hpp"
#include "support/json.hpp"

namespace kavel::test {

// Serves the channel from now on; call from the shell's setup.
void start_control(shell::App app);

// Writes one line of JSON to standard output (an answer or a note).
void write_control_line(const json::Value& value);

// The monotonic clock in milliseconds, as the notes give their times: the same clock in every
// process of this machine, so the test compares them with each other and with its own.
int64_t monotonic_ms();

} // namespace kavel::test
