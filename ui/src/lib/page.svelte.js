// The page's state and the actions of its views. One instance lives as long as the page is loaded;
// nothing but the theme choice and the start-at-sign-in marker is stored.

import { autostartDisable, autostartEnable, autostartIsEnabled, callNative, listenNative } from './native.js';
import { DEFAULT_PORT, errorText } from './text.js';
import { applyTheme, readTheme } from './theme.js';

export const REFRESH_MS = 10_000;
/** The least time from the start of one reload to the start of the one that waited behind it: while
 * events come in a storm (a start with many connections), the page reloads a few times a second
 * instead of back to back, and its thread stays free for the user. */
export const RELOAD_GAP_MS = 100;
export const COPIED_MS = 2_000;
export const AUTOSTART_ASKED_KEY = 'autostart-asked';

/** @typedef {import('./records.js').ConnectionView} ConnectionView */
/** @typedef {import('./records.js').SqlInstance} SqlInstance */

export class PageState {
  // Replaced, never changed in place: an entry that is the same as in the last list keeps its
  // object, so its card is left alone.
  /** @type {ConnectionView[] | null} */
  connections = $state.raw(null);
  loadError = $state('');
  /** @type {import('./records.js').UpdateState | null} */
  lastUpdateState = $state(null);
  autostartOn = $state(false);
  theme = $state(readTheme());
  copiedKey = $state('');

  /** @type {'database' | 'share' | null} */
  openForm = $state(null);
  codeInput = $state('');
  portInput = $state(DEFAULT_PORT);
  submitting = $state(false);
  formError = $state('');
  /** id of the connection the last add brought; its card brings itself into view and clears it */
  addedId = $state('');

  /** @type {Record<string, boolean>} */
  testing = $state({});
  // Per connection, the "connected" status it was last tested for by the page itself.
  autoTested = new Map();

  /** @type {Promise<void> | null} the reload that runs */
  #reloading = null;
  /** @type {Promise<void> | null} the one reload that waits for it */
  #queued = null;
  /** when the last reload began */
  #began = -Infinity;
  /** the page has been taken down: a reload still waiting does not run */
  #down = false;
  /** @type {string | null} the last list stored, as text */
  #listText = null;
  /** @type {Map<string, string>} id -> that entry's text */
  #entryTexts = new Map();

  /** @type {ConnectionView | null} */
  removeTarget = $state(null);

  /** @type {{ connection: ConnectionView, instance: SqlInstance, port: number } | null} */
  fixTarget = $state(null);
  fixingId = $state('');
  fixError = $state('');

  apiMethod = $state('GET');
  apiPath = $state('');
  apiKey = $state('');
  apiBusy = $state(false);
  /** @type {import('./records.js').ApiTestResult | null} */
  apiResult = $state(null);
  apiError = $state('');

  shares = $derived((this.connections ?? []).filter((c) => c.kind?.type === 'share'));
  databases = $derived((this.connections ?? []).filter((c) => c.kind?.type === 'database'));

  // ---- the shell

  /**
   * Reloads the update state and the connection list. One reload runs at a time and at most one
   * waits behind it: a call while one runs joins the waiting one, which starts when the running one
   * has ended, and no sooner than RELOAD_GAP_MS after it began, so every call is answered by a
   * reload that began after it.
   * @returns {Promise<void>}
   */
  refresh() {
    if (this.#down) return Promise.resolve();
    if (this.#queued) return this.#queued;
    if (this.#reloading) {
      this.#queued = this.#reloading
        .then(() => {
          const wait = this.#began + RELOAD_GAP_MS - performance.now();
          if (wait > 0) return new Promise((resolve) => setTimeout(resolve, wait));
        })
        .then(() => {
          this.#queued = null;
          return this.refresh();
        });
      return this.#queued;
    }
    this.#began = performance.now();
    const run = this.#reload().finally(() => {
      this.#reloading = null;
    });
    this.#reloading = run;
    return run;
  }

  /**
   * A list whose text equals the last one changes nothing; unchanged entries keep their objects.
   * @param {ConnectionView[]} list
   */
  #store(list) {
    const texts = list.map((c) => JSON.stringify(c));
    const text = texts.join(',');
    if (text === this.#listText) return;
    const entryTexts = new Map();
    const kept = this.connections ?? [];
    const byId = new Map(kept.map((c) => [c.id, c]));
    const next = list.map((c, i) => {
      entryTexts.set(c.id, texts[i]);
      const old = byId.get(c.id);
      return old && this.#entryTexts.get(c.id) === texts[i] ? old : c;
    });
    this.#listText = text;
    this.#entryTexts = entryTexts;
    this.connections = next;
  }

  async #reload() {
    callNative('update_state').then(
      (state) => {
        this.lastUpdateState = state;
      },
      () => {}
    );
    let list;
    try {
      list = await callNative('list_connections');
    } catch (failure) {
      // The last list stays on the page below the alert.
      this.loadError = errorText(failure);
      return;
    }
    if (Array.isArray(list)) this.#store(list);
    else {
      this.#listText = null;
      this.connections = list;
    }
    this.loadError = '';
    // A check made before the connection last became "connected" says nothing about the tunnel of
    // now: tested once more, as one that has no check.
    for (const c of list) {
      if (c.kind?.type !== 'database' || c.status?.state !== 'connected') continue;
      const since = c.status.since;
      if (c.check && !(Date.parse(c.check.at) < Date.parse(since))) continue;
      if (this.autoTested.get(c.id) === since) continue;
      this.autoTested.set(c.id, since);
      this.testClient(c.id);
    }
  }

  /** What the page does once when it is first drawn; the returned function takes it down. */
  start() {
    let unlisten = null;
    this.refresh();
    listenNative('connections-changed', () => this.refresh()).then(
      (stop) => {
        if (this.#down) Promise.resolve(stop()).catch(() => {});
        else unlisten = stop;
      },
      () => {}
    );
    const timer = setInterval(() => this.refresh(), REFRESH_MS);
    this.autostartStep();
    return () => {
      this.#down = true;
      clearInterval(timer);
      if (unlisten) Promise.resolve(unlisten()).catch(() => {});
    };
  }

  /** Start at sign-in is turned on by itself once, at the first start on a PC. */
  async autostartStep() {
    try {
      let on = await autostartIsEnabled();
      if (!on && localStorage.getItem(AUTOSTART_ASKED_KEY) === null) {
        await autostartEnable();
        on = true;
      }
      localStorage.setItem(AUTOSTART_ASKED_KEY, '1');
      this.autostartOn = on;
    } catch {
      // never shown; the step runs again at the next start when the marker was not written
    }
  }

  /** The switch shows what was read back, not the position the user clicked. */
  async toggleAutostart() {
    try {
      if (this.autostartOn) await autostartDisable();
      else await autostartEnable();
    } catch {
      // read back below
    }
    try {
      this.autostartOn = await autostartIsEnabled();
    } catch {
      // keeps the value last read
    }
  }

  async checkForUpdates() {
    if (this.lastUpdateState) {
      this.lastUpdateState = { ...this.lastUpdateState, checking: true, message: null };
    }
    try {
      await callNative('check_updates');
    } catch {
      // the outcome arrives with the update state
    }
    await this.refresh();
  }

  setTheme(choice) {
    this.theme = choice;
    applyTheme(choice);
  }

  async copyText(text, key) {
    try {
      await navigator.clipboard.writeText(text);
      this.copiedKey = key;
    } catch {
      this.copiedKey = '';
    }
    setTimeout(() => {
      this.copiedKey = '';
    }, COPIED_MS);
  }

  // ---- add forms

  openClientForm() {
    this.openForm = 'database';
    this.codeInput = '';
    this.formError = '';
    callNative('default_port').then(
      (port) => {
        this.portInput = port;
      },
      () => {
        this.portInput = DEFAULT_PORT;
      }
    );
  }

  openShareForm() {
    this.openForm = 'share';
    this.codeInput = '';
    this.formError = '';
  }

  closeForm() {
    this.openForm = null;
  }

  async submitForm(event) {
    event?.preventDefault();
    this.submitting = true;
    this.formError = '';
    const known = new Set((this.connections ?? []).map((c) => c.id));
    try {
      // The code goes as typed: its normal form and every check belong to the program.
      if (this.openForm === 'share') {
        await callNative('add_share', { code: this.codeInput });
      } else {
        await callNative('add_database', { code: this.codeInput, port: Number(this.portInput) });
      }
    } catch (failure) {
      this.formError = errorText(failure);
      this.submitting = false;
      return;
    }
    this.openForm = null;
    await this.refresh();
    this.addedId = (this.connections ?? []).find((c) => !known.has(c.id))?.id ?? '';
    this.submitting = false;
  }

  // ---- cards

  async testClient(id) {
    this.testing[id] = true;
    try {
      await callNative('check_database', { id });
    } catch {
      // the check row goes back to what it showed
    }
    this.testing[id] = false;
    await this.refresh();
  }

  async reconnect(id) {
    try {
      await callNative('reconnect', { id });
    } catch {
      return;
    }
    await this.refresh();
  }

  askRemove(connection) {
    this.removeTarget = connection;
  }

  keepConnection() {
    this.removeTarget = null;
  }

  async confirmRemove() {
    const target = this.removeTarget;
    if (!target) return;
    try {
      await callNative('remove_connection', { id: target.id });
    } catch {
      return; // the dialog stays open with both buttons usable
    }
    this.removeTarget = null;
    await this.refresh();
  }

  askFix(connection, instance, port) {
    this.fixTarget = { connection, instance, port };
    this.fixError = '';
  }

  cancelFix() {
    this.fixTarget = null;
  }

  async confirmFix() {
    const target = this.fixTarget;
    if (!target) return;
    this.fixingId = target.connection.id;
    this.fixError = '';
    try {
      // The port is not sent: the program sets up the share's own database port.
      await callNative('fix_sql', { id: target.connection.id, instance: target.instance.name });
      this.fixTarget = null;
    } catch (failure) {
      this.fixError = errorText(failure);
    }
    this.fixingId = '';
    await this.refresh();
  }

  async callApi(id) {
    this.apiBusy = true;
    this.apiError = '';
    this.apiResult = null;
    try {
      this.apiResult = await callNative('test_api', {
        id,
        path: this.apiPath,
        key: this.apiKey,
        method: this.apiMethod
      });
    } catch (failure) {
      this.apiError = errorText(failure);
    }
    this.apiBusy = false;
  }
}
