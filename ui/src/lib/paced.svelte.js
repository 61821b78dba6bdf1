// The cards' list as it stands on the page, brought up to the page state's list a slice at a time.
// Drawing a card costs about a millisecond of the page's only thread, so a first list of a thousand
// would hold the window for a second: a change puts the first entries on the page at once, in the
// same update (a screenful and more), and the rest follows in slices of about SLICE_MS each, with
// the thread given back between them. Entries go in in list order, from the top of the page down,
// so a card stands below every card above it once it is drawn. Once every slice is in, the list
// shown is the page state's list, entry for entry.

import { flushSync, untrack } from 'svelte';

/** Script time one slice takes before the thread is given back. The web view's layout and painting of
 * what it added follow it in the same turn and take about as long again. */
export const SLICE_MS = 12;
/** New or changed entries that a change of the list puts on the page at once. */
export const FIRST_ENTRIES = 8;

/**
 * @template {{ id: string }} T
 */
export class PacedList {
  /** @type {T[]} the entries on the page, in list order */
  shown = $state.raw([]);
  /** @type {T[]} */
  #target = [];
  /** @type {ReturnType<typeof setTimeout> | null} */
  #timer = null;
  /** entries taken in one update within a slice, between two looks at the clock */
  #step = 4;

  /**
   * Made while a component is set up; follows `source` for as long as the component lives.
   * @param {() => T[]} source
   */
  constructor(source) {
    $effect.pre(() => {
      const target = source();
      untrack(() => this.#follow(target));
    });
    $effect(() => () => this.#stop());
  }

  /** @param {T[]} target */
  #follow(target) {
    this.#target = target;
    if (this.#advance(FIRST_ENTRIES)) this.#stop();
    else this.#timer ??= setTimeout(() => this.#slice(), 0);
  }

  #slice() {
    this.#timer = null;
    const start = performance.now();
    for (;;) {
      const before = performance.now();
      const done = this.#advance(this.#step);
      flushSync();
      if (done) return;
      const now = performance.now();
      // Steps of a few milliseconds: the clock is read often enough to end the slice near its
      // time, and the list is walked rarely enough to cost little beside the cards.
      this.#step = Math.max(1, Math.min(this.#step * 2, Math.round((this.#step * 4) / Math.max(now - before, 0.5))));
      if (now - start >= SLICE_MS) break;
    }
    this.#timer = setTimeout(() => this.#slice(), 0);
  }

  /**
   * Takes up to `budget` entries that are new or changed into the list shown, in list order;
   * removed entries leave it at once, and entries not taken yet keep what they show (a new one
   * is not shown yet). True when the list shown is the target.
   * @param {number} budget
   */
  #advance(budget) {
    const target = this.#target;
    const shown = this.shown;
    const byId = new Map(shown.map((entry) => [entry.id, entry]));
    /** @type {T[]} */
    const next = [];
    let left = budget;
    let behind = false;
    for (const entry of target) {
      const old = byId.get(entry.id);
      if (old === entry) next.push(entry);
      else if (left > 0) {
        next.push(entry);
        left -= 1;
      } else {
        behind = true;
        if (old) next.push(old);
      }
    }
    if (next.length !== shown.length || next.some((entry, i) => entry !== shown[i])) this.shown = next;
    return !behind;
  }

  #stop() {
    if (this.#timer !== null) clearTimeout(this.#timer);
    this.#timer = null;
  }
}
