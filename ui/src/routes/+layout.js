// The page is drawn only in the web view: no server-side rendering, one prerendered shell.
export const ssr = false;
export const prerender = true;
