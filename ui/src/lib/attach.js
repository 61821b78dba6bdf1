/**
 * Gives an element the keyboard focus when it is shown. Inside a card (the add forms, which open
 * at the top of the page while the user may be scrolled down to the button that opened them), the
 * whole card is brought into view below the header, not just the field.
 */
export function focusOnShow(element) {
  const card = element.closest('.card');
  if (!card) {
    element.focus();
    return;
  }
  element.focus({ preventScroll: true });
  card.scrollIntoView?.({ block: 'nearest' });
}
