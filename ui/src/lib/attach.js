import { untrack } from 'svelte';

/**
 * Gives an element the keyboard focus when it is shown. Inside a card (the add forms, which open
 * at the top of the page while the user may be scrolled down to the button that opened them), the
 * whole card is brought into view below the header, not just the field.
 */
/** @param {HTMLElement} element */
export function focusOnShow(element) {
  const card = element.closest('.card');
  if (!card) {
    element.focus();
    return;
  }
  element.focus({ preventScroll: true });
  card.scrollIntoView?.({ block: 'nearest' });
}

/**
 * Brings a connection's card into view, and gives it the focus, once the page marks it as the one
 * just added: the form that added it closes at the top of the page, while the card may land below
 * the fold.
 * @param {import('./page.svelte.js').PageState} page
 * @param {string} id
 * @returns {import('svelte/attachments').Attachment<HTMLElement>}
 */
export function revealIfAdded(page, id) {
  return (card) => {
    if (page.addedId !== id) return;
    untrack(() => {
      page.addedId = '';
    });
    card.scrollIntoView?.({ block: 'nearest' });
    card.focus({ preventScroll: true });
  };
}
