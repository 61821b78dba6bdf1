import '@testing-library/jest-dom/vitest';
import { afterEach } from 'vitest';

afterEach(() => {
  delete window.__KAVEL__;
  localStorage.clear();
  document.documentElement.removeAttribute('data-theme');
});
