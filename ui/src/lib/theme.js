// The theme choice: "system" follows the system's colour preference; "light" and "dark" are kept in
// local storage, where the pre-script in index.html reads them before the first frame.

export const THEME_KEY = 'tovrin-kavel-theme';

export function readTheme() {
  try {
    const stored = localStorage.getItem(THEME_KEY);
    return stored === 'light' || stored === 'dark' ? stored : 'system';
  } catch {
    return 'system';
  }
}

/** Applies a choice at once; storing it may fail (the choice then lasts for this page's life). */
export function applyTheme(choice) {
  try {
    if (choice === 'system') localStorage.removeItem(THEME_KEY);
    else localStorage.setItem(THEME_KEY, choice);
  } catch {
    // the choice still holds for this page
  }
  const root = document.documentElement;
  if (choice === 'system') root.removeAttribute('data-theme');
  else root.setAttribute('data-theme', choice);
}
