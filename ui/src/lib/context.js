import { getContext, setContext } from 'svelte';

const KEY = Symbol('page');

export function providePage(page) {
  setContext(KEY, page);
}

/** The page state that every view of this page reads and changes. */
export function usePage() {
  return getContext(KEY);
}
