// A stand-in for the window shell's channel (window.__KAVEL__) and builders of the values the
// program sends, so that each test says only what matters to it.
import { expect, vi } from 'vitest';
import { render, screen, waitFor, within } from '@testing-library/svelte';
import userEvent from '@testing-library/user-event';
import App from '../src/lib/App.svelte';

export const UPDATE_STATE = { version: '0.8.2', checking: false, installing: null, message: null, checkedAt: null };

/**
 * Installs a fake channel. `answers` maps a command to a value, or to a function of the arguments
 * that returns the answer or throws (or rejects with) the failure value. A command without an
 * answer is refused the way the shell refuses unknown commands.
 */
export function fakeNative(answers = {}) {
  const defaults = {
    list_connections: [],
    update_state: UPDATE_STATE,
    'plugin:autostart|is_enabled': true,
    'plugin:autostart|enable': null,
    'plugin:autostart|disable': null
  };
  const table = { ...defaults, ...answers };
  const calls = [];
  const handlers = new Map();
  const unlisten = vi.fn(async () => {});
  window.__KAVEL__ = {
    invoke: vi.fn(async (command, args) => {
      calls.push({ command, args });
      if (!Object.hasOwn(table, command)) throw `Command ${command} not found`;
      const answer = table[command];
      return typeof answer === 'function' ? answer(args) : structuredClone(answer);
    }),
    listen: vi.fn(async (event, handler) => {
      handlers.set(event, handler);
      return unlisten;
    })
  };
  return {
    calls,
    unlisten,
    answers: table,
    /** the calls of one command, as their argument objects */
    argsOf: (command) => calls.filter((c) => c.command === command).map((c) => c.args),
    count: (command) => calls.filter((c) => c.command === command).length,
    emit: (event) => handlers.get(event)?.(null),
    listens: (event) => handlers.has(event)
  };
}

/** A promise whose settling the test decides. */
export function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

let nextId = 0;
function newId() {
  nextId += 1;
  return `a1b2c3d4e${String(nextId).padStart(3, '0')}`;
}

export function status(state, message = null) {
  return { state, message, since: '2026-12-31T09:00:00Z' };
}

/** A client connection as list_connections sends it. */
export function client({ db = 'sqlserver', port = 14333, ...rest } = {}) {
  return {
    id: newId(),
    kind: { type: 'database', port, db },
    customerName: 'Head Office',
    pcName: 'TILL-01',
    server: 'headoffice.kavel.example,14333',
    createdAt: '2026-12-30T08:00:00Z',
    status: null,
    share: null,
    check: null,
    ...rest
  };
}

/** A share connection; `share` is its report or null. */
export function shareConn({ share = null, ...rest } = {}) {
  return {
    id: newId(),
    kind: { type: 'share', user: 'link-user' },
    customerName: 'Bakery North',
    pcName: 'OFFICE-PC',
    server: 'bakery-north.kavel.example',
    createdAt: '2026-12-30T08:00:00Z',
    status: null,
    share,
    check: null,
    ...rest
  };
}

export function report(fields = {}) {
  return {
    version: 'v7',
    customerName: 'Bakery North',
    hostname: 'bakery-north.kavel.example',
    appAccess: false,
    appPort: 8080,
    appHttps: false,
    appRoute: 'path',
    appUrl: '',
    dbAccess: true,
    dbPort: 1433,
    dbKind: 'sqlserver',
    remotePCs: 2,
    services: [],
    dbListening: true,
    appListening: false,
    database: { ok: true, product: 'SQL Server 2022', version: '16.0.1000', problem: null, found: null },
    instances: [],
    api: null,
    serviceChecks: [],
    ...fields
  };
}

export function instance(fields = {}) {
  return { name: 'SQLEXPRESS', running: true, tcpEnabled: true, tcpPort: 1433, dynamicPort: 0, ...fields };
}

/** Renders the page and waits until its first list has been drawn. */
export async function renderPage() {
  const user = userEvent.setup();
  const result = render(App);
  await waitFor(() => expect(screen.queryByText('Loading…')).not.toBeInTheDocument());
  return { user, ...result };
}

export function card(name) {
  return screen.getByRole('article', { name });
}

export { screen, waitFor, within };

/** Text of an element with its blanks collapsed, as a reader sees it. */
export function textOf(element) {
  return element.textContent.replace(/\s+/g, ' ').trim();
}

/** Replaces the clipboard (after renderPage, whose user-event set-up brings its own). */
export function mockClipboard() {
  const writeText = vi.fn(async () => {});
  Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
  return writeText;
}
