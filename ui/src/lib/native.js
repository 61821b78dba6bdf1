// The one door to the program: the window shell's page-to-native channel, window.__KAVEL__.
// invoke(cmd, args?) resolves with the answer and rejects with the failure value (a text for the
// program's commands and for the shell's own refusals); listen(event, handler) resolves with an
// unsubscribe function.

function channel() {
  return window.__KAVEL__;
}

/** Calls one of the program's commands; the answer or the failure comes back unchanged. */
export async function callNative(command, args = {}) {
  return channel().invoke(command, args);
}

/** Subscribes to a native event; resolves with a function that unsubscribes. */
export async function listenNative(event, handler) {
  return channel().listen(event, handler);
}

// Start at sign-in is a facility of the window shell, not one of the program's commands.
export async function autostartIsEnabled() {
  return (await channel().invoke('plugin:autostart|is_enabled')) === true;
}

export async function autostartEnable() {
  await channel().invoke('plugin:autostart|enable');
}

export async function autostartDisable() {
  await channel().invoke('plugin:autostart|disable');
}
