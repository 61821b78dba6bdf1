import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { fireEvent } from '@testing-library/svelte';
import {
  UPDATE_STATE,
  card,
  client,
  deferred,
  fakeNative,
  mockClipboard,
  renderPage,
  screen,
  shareConn,
  status,
  textOf,
  waitFor,
  within
} from './helpers.js';

afterEach(() => {
  vi.useRealTimers();
});

function footer() {
  return screen.getByRole('contentinfo');
}

describe('document', () => {
  const html = readFileSync(join(__dirname, '../src/app.html'), 'utf8');
  const preScript = html.match(/<head>[\s\S]*?<script>([\s\S]*?)<\/script>/)[1];

  it('has the language, character set, viewport, title and logo', () => {
    expect(html).toMatch(/<html lang="en">/);
    expect(html).toMatch(/<meta charset="utf-8" \/>/);
    expect(html).toMatch(/<meta name="viewport" content="width=device-width, initial-scale=1" \/>/);
    expect(html).toMatch(/<title>Tovrin Kavel Connect<\/title>/);
    expect(html).toMatch(/href="\/favicon.svg"/);
  });

  it.each([
    ['dark', 'dark'],
    ['light', 'light'],
    ['Dark', null],
    ['system', null],
    ['', null],
    [undefined, null]
  ])('the pre-script turns a stored %j into data-theme %j before the first frame', (stored, attribute) => {
    if (stored !== undefined) localStorage.setItem('tovrin-kavel-theme', stored);
    new Function(preScript)();
    expect(document.documentElement.getAttribute('data-theme')).toBe(attribute);
  });

  it('the pre-script swallows a failing storage', () => {
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('denied');
    });
    expect(() => new Function(preScript)()).not.toThrow();
    expect(document.documentElement.hasAttribute('data-theme')).toBe(false);
  });

  it('draws the logo as described', () => {
    const svg = readFileSync(join(__dirname, '../static/favicon.svg'), 'utf8');
    const doc = new DOMParser().parseFromString(svg, 'image/svg+xml');
    const root = doc.documentElement;
    expect(root.getAttribute('viewBox')).toBe('0 0 32 32');
    const rect = root.querySelector('rect');
    expect([
      rect.getAttribute('width'),
      rect.getAttribute('height'),
      rect.getAttribute('rx'),
      rect.getAttribute('fill')
    ]).toEqual(['32', '32', '7', '#1d4ed8']);
    const [arch, deck] = root.querySelectorAll('path');
    // The arch rises from (6, 21) to its crest at (16, 11): a quadratic curve peaks halfway to its control point.
    expect(arch.getAttribute('d')).toBe('M6 21Q16 1 26 21');
    expect(arch.getAttribute('stroke-width')).toBe('2.6');
    expect(deck.getAttribute('d')).toBe('M6 21H26M11 21V15.5M16 21V11M21 21V15.5');
    expect(deck.getAttribute('stroke-width')).toBe('2');
    const group = root.querySelector('g');
    expect(group.getAttribute('stroke')).toBe('#ffffff');
    expect(group.getAttribute('stroke-linecap')).toBe('round');
  });
});

describe('theme variables', () => {
  // jsdom evaluates neither custom properties nor media queries, so the three places that declare
  // the colours are read from the style sheet itself: the light set, the chosen dark set, and the
  // dark set for a system that prefers dark (which must not win over a chosen light theme).
  const css = readFileSync(join(__dirname, '../src/app.css'), 'utf8');
  function block(selector, within = css) {
    const start = within.indexOf(`${selector} {`);
    expect(start, selector).toBeGreaterThanOrEqual(0);
    const body = within.slice(start + selector.length + 2, within.indexOf('}', start));
    return Object.fromEntries(
      [...body.matchAll(/(--[\w-]+|color-scheme):\s*([^;]+);/g)].map((m) => [m[1], m[2].trim()])
    );
  }
  const media = css.slice(css.indexOf('@media (prefers-color-scheme: dark) {'));

  const TABLE = [
    ['--ink', '#0f172a', '#e6e9ef'],
    ['--slate', '#475569', '#c3cad5'],
    ['--muted', '#64748b', '#8d97a7'],
    ['--line', '#e5e9f0', '#1f2836'],
    ['--line-strong', '#cbd5e1', '#334155'],
    ['--surface', '#f6f8fb', '#0b0f17'],
    ['--sunken', '#f1f5f9', '#0e1420'],
    ['--paper', '#ffffff', '#121826'],
    ['--accent', '#2563eb', '#3b82f6'],
    ['--accent-hover', '#1d4ed8', '#60a5fa'],
    ['--accent-soft', '#eff6ff', '#15233f'],
    ['--ok', '#15803d', '#4ade80'],
    ['--ok-soft', '#f0fdf4', '#0b2a19'],
    ['--warn', '#b45309', '#fbbf24'],
    ['--warn-soft', '#fffbeb', '#2d2109'],
    ['--bad', '#dc2626', '#f87171'],
    ['--bad-soft', '#fef2f2', '#331314'],
    ['--good', '#0ca30c', undefined],
    ['--amber', '#fab219', undefined],
    ['--critical', '#d03b3b', undefined],
    ['color-scheme', 'light', 'dark']
  ];

  it.each(TABLE)('%s is %s in the light set and %s in both dark sets', (name, light, dark) => {
    expect(block(':root')[name]).toBe(light);
    expect(block(":root[data-theme='dark']")[name]).toBe(dark);
    expect(block(":root:not([data-theme='light'])", media)[name]).toBe(dark);
  });

  it('declares the same dark set for a chosen dark theme and for a system that prefers dark', () => {
    expect(block(":root:not([data-theme='light'])", media)).toEqual(block(":root[data-theme='dark']"));
  });
});

describe('native channel', () => {
  it('sends an empty argument object to commands without arguments, and listens to the change event', async () => {
    const native = fakeNative();
    await renderPage();
    expect(native.argsOf('list_connections')[0]).toEqual({});
    expect(native.argsOf('update_state')[0]).toEqual({});
    expect(native.listens('connections-changed')).toBe(true);
  });

  it('refreshes on every change event and unsubscribes when the page is taken down', async () => {
    const native = fakeNative();
    const { unmount } = await renderPage();
    const before = native.count('list_connections');
    native.emit('connections-changed');
    await waitFor(() => expect(native.count('list_connections')).toBe(before + 1));
    expect(native.count('update_state')).toBe(before + 1);
    unmount();
    expect(native.unlisten).toHaveBeenCalledTimes(1);
  });

  it('refreshes every 10,000 ms and stops when taken down', async () => {
    vi.useFakeTimers();
    const native = fakeNative();
    const { render } = await import('@testing-library/svelte');
    const App = (await import('../src/lib/App.svelte')).default;
    const { unmount } = render(App);
    await vi.advanceTimersByTimeAsync(0);
    expect(native.count('list_connections')).toBe(1);
    await vi.advanceTimersByTimeAsync(9_999);
    expect(native.count('list_connections')).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(native.count('list_connections')).toBe(2);
    await vi.advanceTimersByTimeAsync(20_000);
    expect(native.count('list_connections')).toBe(4);
    unmount();
    await vi.advanceTimersByTimeAsync(30_000);
    expect(native.count('list_connections')).toBe(4);
  });

  it('keeps refreshing on its timer when the subscription fails', async () => {
    vi.useFakeTimers();
    const native = fakeNative();
    window.__KAVEL__.listen = vi.fn(async () => {
      throw 'event listen not allowed';
    });
    const { render } = await import('@testing-library/svelte');
    const App = (await import('../src/lib/App.svelte')).default;
    render(App);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(native.count('list_connections')).toBe(2);
    expect(screen.queryByRole('alert')).not.toBeInTheDocument();
  });
});

describe('message slot and refresh', () => {
  it('shows "Loading…" until the first list arrives', async () => {
    const list = deferred();
    fakeNative({ list_connections: () => list.promise });
    const { render } = await import('@testing-library/svelte');
    const App = (await import('../src/lib/App.svelte')).default;
    render(App);
    expect(screen.getByText('Loading…')).toBeInTheDocument();
    list.resolve([]);
    expect(await screen.findByText('Reach a database through Tovrin Kavel')).toBeInTheDocument();
    expect(screen.queryByText('Loading…')).not.toBeInTheDocument();
  });

  it('shows a failure before the first list in place of "Loading…"', async () => {
    fakeNative({
      list_connections: () => {
        throw 'read connections.json';
      }
    });
    await renderPage();
    expect(screen.getByRole('alert')).toHaveTextContent('read connections.json');
    expect(screen.queryByText('Loading…')).not.toBeInTheDocument();
    expect(screen.queryByText('Reach a database through Tovrin Kavel')).not.toBeInTheDocument();
  });

  it('keeps the cards under the alert when a refresh fails after a success, and clears it on the next success', async () => {
    let fail = false;
    const list = [shareConn({ customerName: 'Bakery North' }), client({ customerName: 'Head Office' })];
    const native = fakeNative({
      list_connections: () => {
        if (fail) throw 'read connections.json';
        return structuredClone(list);
      }
    });
    await renderPage();
    fail = true;
    native.emit('connections-changed');
    expect(await screen.findByRole('alert')).toHaveTextContent('read connections.json');
    expect(card('Bakery North server')).toBeInTheDocument();
    expect(card('Head Office database')).toBeInTheDocument();
    fail = false;
    native.emit('connections-changed');
    await waitFor(() => expect(screen.queryByRole('alert')).not.toBeInTheDocument());
    expect(card('Head Office database')).toBeInTheDocument();
  });

  it('runs one reload at a time with one queued, and answers every event with a reload that began after it', async () => {
    const pending = [];
    const native = fakeNative({
      list_connections: () => {
        const answer = deferred();
        pending.push(answer);
        return answer.promise;
      }
    });
    const { render } = await import('@testing-library/svelte');
    const App = (await import('../src/lib/App.svelte')).default;
    render(App);
    await waitFor(() => expect(pending).toHaveLength(1));
    const lists = () => native.count('list_connections');

    // A storm of events while the first list is out: one more list, started once the first is in.
    for (let i = 0; i < 50; i += 1) native.emit('connections-changed');
    await new Promise((r) => setTimeout(r, 20));
    expect(lists()).toBe(1);
    pending[0].resolve([client({ customerName: 'First' })]);
    await waitFor(() => expect(lists()).toBe(2));

    // An event while the second is out waits for it too, and its own list shows on the page.
    native.emit('connections-changed');
    pending[1].resolve([client({ customerName: 'Second' })]);
    await waitFor(() => expect(lists()).toBe(3));
    pending[2].resolve([client({ customerName: 'Third' })]);
    expect(await screen.findByRole('article', { name: 'Third database' })).toBeInTheDocument();
    await new Promise((r) => setTimeout(r, 20));
    expect(lists()).toBe(3);
  });

  it('starts a reload that waited no sooner than the gap after the one before it began, and none once the page is down', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'performance', 'Date'] });
    try {
      const native = fakeNative();
      const { PageState, RELOAD_GAP_MS } = await import('../src/lib/page.svelte.js');
      const lists = () => native.count('list_connections');
      const page = new PageState();
      const first = page.refresh();
      const waiting = page.refresh();
      await first;
      expect(lists()).toBe(1);
      await vi.advanceTimersByTimeAsync(RELOAD_GAP_MS - 1);
      expect(lists()).toBe(1);
      await vi.advanceTimersByTimeAsync(1);
      await waiting;
      expect(lists()).toBe(2);
      // With nothing running, a call reloads at once.
      await vi.advanceTimersByTimeAsync(RELOAD_GAP_MS);
      await page.refresh();
      expect(lists()).toBe(3);

      // Taken down while one reload runs and one waits: the waiting one never runs.
      const down = new PageState();
      const before = lists();
      const stop = down.start();
      down.refresh();
      stop();
      await vi.advanceTimersByTimeAsync(60_000);
      expect(lists()).toBe(before + 1);
    } finally {
      vi.useRealTimers();
    }
  });

  it('changes nothing for a list equal to the last one, and keeps the entries that stayed the same', async () => {
    const { PageState } = await import('../src/lib/page.svelte.js');
    const north = shareConn({ customerName: 'Bakery North' });
    const office = client({ customerName: 'Head Office', status: status('connecting') });
    const till = client({ customerName: 'Till Two', status: status('error', 'Port 14333 is in use.') });
    let list = [north, office, till];
    fakeNative({ list_connections: () => structuredClone(list) });
    const page = new PageState();
    await page.refresh();
    const first = page.connections;
    expect(first.map((c) => c.customerName)).toEqual(['Bakery North', 'Head Office', 'Till Two']);

    await page.refresh();
    expect(page.connections).toBe(first);

    list = [north, { ...office, status: status('connected') }, till];
    await page.refresh();
    expect(page.connections).not.toBe(first);
    expect(page.connections[0]).toBe(first[0]);
    expect(page.connections[1].status.state).toBe('connected');
    expect(page.connections[2]).toBe(first[2]);

    // Order and membership follow the list exactly.
    list = [till, north];
    await page.refresh();
    expect(page.connections.map((c) => c.customerName)).toEqual(['Till Two', 'Bakery North']);
    expect(page.connections[0]).toBe(first[2]);
  });

  it('turns failure values into text', async () => {
    const cases = [
      ['a text', 'Port 14333 is in use.', 'Port 14333 is in use.'],
      ['an error object', new Error('The channel is closed.'), 'The channel is closed.'],
      ['a number', 42, 'Something went wrong.'],
      ['null', null, 'Something went wrong.']
    ];
    for (const [, failure, shown] of cases) {
      fakeNative({
        list_connections: () => {
          throw failure;
        }
      });
      const { unmount } = await renderPage();
      expect(screen.getByRole('alert')).toHaveTextContent(shown);
      unmount();
    }
  });
});

describe('footer update line', () => {
  it.each([
    ['no message', {}, 'Version 0.8.2 · Updates install by themselves.', true],
    [
      'the outcome of the last check',
      { message: 'Up to date.' },
      'Version 0.8.2 · Updates install by themselves. Up to date.',
      true
    ],
    ['an empty message', { message: '' }, 'Version 0.8.2 · Updates install by themselves.', true],
    ['a running check', { checking: true, message: 'Up to date.' }, 'Version 0.8.2 · Checking for updates…', false],
    [
      'an install',
      { checking: true, installing: '0.9.0' },
      'Version 0.8.2 · Installing version 0.9.0; the app restarts and reconnects by itself.',
      false
    ],
    ['no version', { version: null }, 'Version · Updates install by themselves.', true]
  ])('with %s', async (_, fields, text, button) => {
    fakeNative({ update_state: { ...UPDATE_STATE, ...fields } });
    await renderPage();
    await waitFor(() => expect(within(footer()).getByText(/^Version/)).toBeInTheDocument());
    expect(textOf(within(footer()).getByText(/^Version/))).toBe(text);
    const check = within(footer()).queryByRole('button', { name: 'Check for updates' });
    expect(check !== null).toBe(button);
  });

  it('shows only the theme group until an update state has been read', async () => {
    fakeNative({
      update_state: () => {
        throw 'no state';
      }
    });
    await renderPage();
    expect(within(footer()).queryByText(/Version/)).not.toBeInTheDocument();
    expect(within(footer()).getByRole('group', { name: 'Theme' })).toBeInTheDocument();
  });

  it('"Check for updates" shows the check at once, then refreshes', async () => {
    const check = deferred();
    let state = { ...UPDATE_STATE, message: 'Up to date.' };
    const native = fakeNative({ update_state: () => state, check_updates: () => check.promise });
    const { user } = await renderPage();
    await user.click(await screen.findByRole('button', { name: 'Check for updates' }));
    expect(textOf(within(footer()).getByText(/^Version/))).toBe('Version 0.8.2 · Checking for updates…');
    const lists = native.count('list_connections');
    state = { ...UPDATE_STATE, message: 'The update server did not answer.', checkedAt: '2026-12-31T10:00:00Z' };
    check.reject('The update server did not answer.');
    await waitFor(() => expect(native.count('list_connections')).toBe(lists + 1));
    await waitFor(() =>
      expect(textOf(within(footer()).getByText(/^Version/))).toBe(
        'Version 0.8.2 · Updates install by themselves. The update server did not answer.'
      )
    );
  });
});

describe('theme', () => {
  function pressed() {
    const group = screen.getByRole('group', { name: 'Theme' });
    return within(group)
      .getAllByRole('button')
      .filter((b) => b.getAttribute('aria-pressed') === 'true')
      .map((b) => textOf(b));
  }

  it('offers System, Light and Dark with their tooltips', async () => {
    fakeNative();
    await renderPage();
    const buttons = within(screen.getByRole('group', { name: 'Theme' })).getAllByRole('button');
    expect(buttons.map((b) => [textOf(b), b.title])).toEqual([
      ['System', 'System theme'],
      ['Light', 'Light theme'],
      ['Dark', 'Dark theme']
    ]);
  });

  it.each([
    ['dark', 'Dark'],
    ['light', 'Light'],
    ['sepia', 'System'],
    [null, 'System']
  ])('a stored %j shows %s pressed', async (stored, label) => {
    if (stored !== null) localStorage.setItem('tovrin-kavel-theme', stored);
    fakeNative();
    await renderPage();
    expect(pressed()).toEqual([label]);
  });

  it.each([
    ['Dark', 'dark', 'dark'],
    ['Light', 'light', 'light'],
    ['System', null, null]
  ])('choosing %s stores %j and sets data-theme %j', async (label, stored, attribute) => {
    localStorage.setItem('tovrin-kavel-theme', 'dark');
    document.documentElement.setAttribute('data-theme', 'dark');
    fakeNative();
    const { user } = await renderPage();
    await user.click(screen.getByRole('button', { name: label }));
    expect(localStorage.getItem('tovrin-kavel-theme')).toBe(stored);
    expect(document.documentElement.getAttribute('data-theme')).toBe(attribute);
    expect(pressed()).toEqual([label]);
  });

  it('applies a choice that cannot be stored', async () => {
    fakeNative();
    const { user } = await renderPage();
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('quota');
    });
    await user.click(screen.getByRole('button', { name: 'Dark' }));
    expect(document.documentElement.getAttribute('data-theme')).toBe('dark');
    expect(pressed()).toEqual(['Dark']);
  });
});

describe('start at sign-in', () => {
  function theSwitch() {
    return screen.getByRole('switch', { name: 'Start when I sign in' });
  }

  it('has its label and tooltip', async () => {
    fakeNative();
    await renderPage();
    expect(theSwitch().closest('label').title).toBe(
      'Start with the computer and keep the connections up in the background'
    );
  });

  it.each([
    ['the first start on a PC where it is off', null, false, true, true, '1'],
    ['a later start after the user turned it off', '1', false, false, false, '1'],
    ['a start where it is on', null, true, false, true, '1'],
    ['a later start where it is on', '1', true, false, true, '1']
  ])('%s', async (_, asked, enabled, turnsOn, shown, marker) => {
    if (asked !== null) localStorage.setItem('autostart-asked', asked);
    const native = fakeNative({ 'plugin:autostart|is_enabled': enabled });
    await renderPage();
    await waitFor(() => expect(localStorage.getItem('autostart-asked')).toBe(marker));
    await waitFor(() => expect(theSwitch().checked).toBe(shown));
    expect(native.count('plugin:autostart|enable')).toBe(turnsOn ? 1 : 0);
  });

  it.each([
    ['asking fails', { 'plugin:autostart|is_enabled': () => Promise.reject('not allowed') }],
    [
      'turning it on fails',
      { 'plugin:autostart|is_enabled': false, 'plugin:autostart|enable': () => Promise.reject('no') }
    ]
  ])('when %s the switch stays off, nothing is shown and the step runs again next time', async (_, answers) => {
    fakeNative(answers);
    await renderPage();
    await new Promise((r) => setTimeout(r, 20));
    expect(theSwitch().checked).toBe(false);
    expect(localStorage.getItem('autostart-asked')).toBe(null);
    expect(screen.queryByRole('alert')).not.toBeInTheDocument();
  });

  it('shows what was read back after a change, also when the change is refused', async () => {
    localStorage.setItem('autostart-asked', '1');
    let on = false;
    let refuse = false;
    fakeNative({
      'plugin:autostart|is_enabled': () => on,
      'plugin:autostart|enable': () => {
        if (refuse) throw 'refused';
        on = true;
      },
      'plugin:autostart|disable': () => {
        on = false;
      }
    });
    const { user } = await renderPage();
    expect(theSwitch().checked).toBe(false);
    await user.click(theSwitch());
    await waitFor(() => expect(theSwitch().checked).toBe(true));
    await user.click(theSwitch());
    await waitFor(() => expect(theSwitch().checked).toBe(false));
    refuse = true;
    await user.click(theSwitch());
    await new Promise((r) => setTimeout(r, 20));
    expect(theSwitch().checked).toBe(false);
  });
});

describe('copy buttons', () => {
  it('show "Copied" for 2,000 ms, and nothing when the clipboard refuses', async () => {
    const c = client({ customerName: 'Head Office', server: 'ho.kavel.example,14333' });
    fakeNative({ list_connections: [c] });
    await renderPage();
    const writeText = mockClipboard();
    vi.useFakeTimers();
    const box = within(card('Head Office database'));
    const copy = box.getByRole('button', { name: 'Copy' });
    await fireEvent.click(copy);
    await vi.advanceTimersByTimeAsync(0);
    expect(writeText).toHaveBeenCalledWith('ho.kavel.example,14333');
    expect(copy).toHaveTextContent('Copied');
    await vi.advanceTimersByTimeAsync(1_999);
    expect(copy).toHaveTextContent('Copied');
    await vi.advanceTimersByTimeAsync(1);
    expect(copy).toHaveTextContent(/^Copy$/);

    writeText.mockRejectedValueOnce(new Error('not allowed'));
    await fireEvent.click(copy);
    await vi.advanceTimersByTimeAsync(0);
    expect(copy).toHaveTextContent(/^Copy$/);
  });
});

describe('header and layout', () => {
  it('shows the name, the line under it and the logo', async () => {
    fakeNative();
    await renderPage();
    const header = screen.getByRole('banner');
    expect(within(header).getByText('Tovrin Kavel Connect')).toBeInTheDocument();
    expect(within(header).getByText('Private links to your servers')).toBeInTheDocument();
    const logo = header.querySelector('img');
    expect([logo.getAttribute('src'), logo.getAttribute('width'), logo.getAttribute('height')]).toEqual([
      '/favicon.svg',
      '28',
      '28'
    ]);
  });

  it('puts share cards before the client section and the database cards', async () => {
    fakeNative({
      list_connections: [
        client({ customerName: 'Head Office' }),
        shareConn({ customerName: 'Bakery North' }),
        client({ customerName: 'Warehouse' })
      ]
    });
    await renderPage();
    const order = [...document.querySelectorAll('main article, main .section-head h2')].map((e) =>
      e.tagName === 'H2' ? e.textContent : e.getAttribute('aria-label')
    );
    expect(order).toEqual([
      'Bakery North server',
      'Servers this PC connects to',
      'Head Office database',
      'Warehouse database'
    ]);
  });
});

describe('dialogs', () => {
  it('close only through their own buttons', async () => {
    const c = client({ customerName: 'Head Office', status: status('connected') });
    fakeNative({ list_connections: [c] });
    const { user } = await renderPage();
    await user.click(within(card('Head Office database')).getByRole('button', { name: 'Remove' }));
    const dialog = screen.getByRole('dialog', { name: 'Remove Head Office?' });
    expect(dialog).toHaveAttribute('aria-modal', 'true');
    await user.keyboard('{Escape}');
    await user.click(dialog.parentElement);
    expect(screen.getByRole('dialog', { name: 'Remove Head Office?' })).toBeInTheDocument();
    await user.click(within(dialog).getByRole('button', { name: 'Keep it' }));
    expect(screen.queryByRole('dialog')).not.toBeInTheDocument();
  });
});
