// The window shell's page-to-native channel, put on the window before the page's scripts run.
interface KavelChannel {
  invoke(command: string, args?: Record<string, unknown>): Promise<any>;
  listen(event: string, handler: (payload: unknown) => void): Promise<() => unknown>;
}

interface Window {
  __KAVEL__: KavelChannel;
}
