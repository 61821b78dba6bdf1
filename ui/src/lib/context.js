import { getContext, setContext } from 'svelte';

const KEY = Symbol('page');

/** @param {import('./page.svelte.js').PageState} page */
export function providePage(page) {
  setContext(KEY, page);
}

/**
 * The page state that every view of this page reads and changes.
 * @returns {import('./page.svelte.js').PageState}
 */
export function usePage() {
  return getContext(KEY);
}
