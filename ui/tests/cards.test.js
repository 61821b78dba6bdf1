// Many cards: the page draws them a slice at a time, from the top down, and ends with every card of
// the last list, in its order and as a short list draws it, whatever arrives while the slices go
// in. The slices wait on timers that each test runs one at a time.
import { afterEach, beforeEach, expect, it, vi } from 'vitest';

// Each test draws the many cards several times over, about a second of work on a quiet machine;
// the limit leaves room for a loaded one.
vi.setConfig({ testTimeout: 30_000 });
import { cleanup, fireEvent, render } from '@testing-library/svelte';
import App from '../src/lib/App.svelte';
import { FIRST_ENTRIES } from '../src/lib/paced.svelte.js';
import { card, client, fakeNative, screen, shareConn, status, textOf, waitFor, within } from './helpers.js';

const MANY = 120;
const KINDS = ['sqlserver', 'mysql', 'postgres', 'mongodb', 'tcp'];
// Checked after they came up, so the page does not test them by itself while the slices go in.
const CHECK = { ok: true, product: null, version: null, problem: null, found: null, at: '2026-12-31T09:05:00Z' };

/** A list as the program sends it: client connections in several states, and a few shares. */
function many(count) {
  return Array.from({ length: count }, (_, i) =>
    i % 60 === 30
      ? shareConn({ customerName: `Branch ${i}`, status: status('connected') })
      : client({
          customerName: `Customer ${i}`,
          db: KINDS[i % KINDS.length],
          port: 20000 + i,
          server: `customer-${i}.kavel.example,14333`,
          status: i % 7 === 3 ? status('error', 'The tunnel stopped; it starts again by itself.') : status('connected'),
          check: i % 7 === 3 ? null : CHECK
        })
  );
}

const label = (c) => `${c.customerName} ${c.kind.type === 'share' ? 'server' : 'database'}`;
/** The cards as they stand on the page: shares first, then the client connections, each in list order. */
const pageOrder = (list) => [
  ...list.filter((c) => c.kind.type === 'share').map(label),
  ...list.filter((c) => c.kind.type === 'database').map(label)
];
/** The cards on the page, top to bottom. */
const onPage = () => [...document.querySelectorAll('article')].map((a) => a.getAttribute('aria-label'));

/** True when `part` is `whole` with some entries left out, the rest in the same order. */
function inOrderOf(part, whole) {
  let at = 0;
  for (const name of part) {
    at = whole.indexOf(name, at);
    if (at < 0) return false;
    at += 1;
  }
  return true;
}

/** Runs the waiting slices one at a time until the page has `count` cards, noting the cards after each. */
async function slicesUntil(count) {
  const seen = [];
  while (onPage().length !== count || vi.getTimerCount() > 0) {
    if (vi.getTimerCount() === 0) throw new Error(`no slice waits, and the page has ${onPage().length} cards`);
    await vi.advanceTimersToNextTimerAsync();
    seen.push(onPage());
  }
  return seen;
}

async function renderMany(answers) {
  const native = fakeNative(answers);
  render(App);
  await waitFor(() => expect(onPage().length).toBeGreaterThan(0));
  return native;
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
});

afterEach(() => {
  vi.useRealTimers();
});

it('draws a first screenful at once, the rest a slice at a time from the top down, and ends as a short list draws', async () => {
  const list = many(MANY);
  await renderMany({ list_connections: list });
  const order = pageOrder(list);
  expect(onPage()).toEqual(order.slice(0, FIRST_ENTRIES));

  const seen = await slicesUntil(order.length);
  expect(seen.length).toBeGreaterThan(1);
  for (const cards of seen) expect(cards).toEqual(order.slice(0, cards.length));
  expect(onPage()).toEqual(order);
  expect(screen.getByRole('heading', { name: 'Servers this PC connects to' })).toBeInTheDocument();

  // Each card, and what stands between the cards, as the same entries give in a list short enough
  // to be drawn in one go.
  const drawn = new Map([...document.querySelectorAll('article')].map((a) => [a.getAttribute('aria-label'), a]));
  const sample = [list[3], list[30], list[64], list[118]];
  const sampleHtml = sample.map((c) => drawn.get(label(c)).outerHTML);
  cleanup();
  await renderMany({ list_connections: sample });
  expect(onPage()).toEqual(pageOrder(sample));
  expect(sample.map((c) => card(label(c)).outerHTML)).toEqual(sampleHtml);
});

it('takes a list that arrives while the slices go in: removed cards go at once, the rest ends in its new order', async () => {
  const first = many(MANY);
  let current = first;
  const native = await renderMany({ list_connections: () => structuredClone(current) });
  await vi.advanceTimersToNextTimerAsync();
  const before = onPage();
  expect(before.length).toBeGreaterThan(FIRST_ENTRIES);
  expect(before.length).toBeLessThan(MANY);

  // Every entry changed (the PC got a new name), two removed (one drawn, one not yet), two swapped
  // at the top, one from far below moved up, one new near the top, and a state changed on a drawn
  // card and on one not drawn yet.
  const added = client({ customerName: 'Newcomer', pcName: 'TILL-02', status: status('connected'), check: CHECK });
  const next = first.filter((_, i) => i !== 3 && i !== 80).map((c) => ({ ...c, pcName: 'TILL-02' }));
  [next[0], next[1]] = [next[1], next[0]];
  const at = (i) => next.findIndex((c) => c.id === first[i].id);
  next.splice(2, 0, added, next.splice(at(100), 1)[0]);
  const changed = (c, state, message) => ({ ...c, status: status(state, message), check: null });
  next[at(5)] = changed(next[at(5)], 'cutOff', 'The server cut this PC off.');
  next[at(110)] = changed(next[at(110)], 'error', 'The relay does not answer.');
  current = next;
  native.emit('connections-changed');
  await waitFor(() => expect(onPage()).not.toContain(label(first[3])));

  const order = pageOrder(next);
  const seen = [onPage(), ...(await slicesUntil(order.length))];
  // Drawn cards stay drawn (and keep their focus) while the rest comes in around them.
  const kept = before.filter((name) => order.includes(name));
  [kept, ...seen].forEach((cards, i) => {
    if (i > 0) expect(inOrderOf(cards, order)).toBe(true);
    if (i < seen.length) expect(cards.filter((name) => !seen[i].includes(name))).toEqual([]);
  });
  expect(onPage()).toEqual(order);
  expect([...document.querySelectorAll('article')].filter((a) => !/this PC: TILL-02/i.test(textOf(a)))).toEqual([]);
  expect(within(card('Customer 5 database')).getByText('The server cut this PC off.')).toBeInTheDocument();
  expect(textOf(card('Customer 5 database').querySelector('.chip'))).toBe('Cut off');
  expect(within(card('Customer 110 database')).getByText('The relay does not answer.')).toBeInTheDocument();
  expect(within(card('Customer 110 database')).getByRole('button', { name: 'Retry now' })).toBeInTheDocument();
});

it('brings a card added while the slices go in into view once it is drawn at its place, and gives it the focus', async () => {
  const first = many(MANY);
  const added = client({ customerName: 'Warehouse', status: status('connected'), check: CHECK });
  let current = first;
  const scrolled = [];
  Element.prototype.scrollIntoView = function () {
    if (this.matches('article')) scrolled.push({ card: this.getAttribute('aria-label'), before: onPage() });
  };
  try {
    const native = await renderMany({
      list_connections: () => structuredClone(current),
      default_port: 14334,
      add_database: () => {
        current = [...first, added];
        return null;
      }
    });
    await fireEvent.click(screen.getByRole('button', { name: 'Add a code' }));
    await fireEvent.input(screen.getByLabelText("Client code from the server's owner"), {
      target: { value: 'TR-ABCD-EFGH-JK23' }
    });
    await fireEvent.click(screen.getByRole('button', { name: 'Connect' }));
    await waitFor(() => expect(native.count('list_connections')).toBe(2));
    await waitFor(() => expect(screen.queryByRole('button', { name: 'Connect' })).not.toBeInTheDocument());
    expect(onPage()).not.toContain('Warehouse database');

    const order = pageOrder(current);
    await slicesUntil(order.length);
    expect(onPage()).toEqual(order);
    expect(scrolled).toEqual([{ card: 'Warehouse database', before: order }]);
    expect(card('Warehouse database')).toHaveFocus();
  } finally {
    delete Element.prototype.scrollIntoView;
  }
});
