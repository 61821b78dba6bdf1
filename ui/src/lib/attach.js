/** Gives an element the keyboard focus when it is shown. */
export function focusOnShow(element) {
  element.focus();
}
