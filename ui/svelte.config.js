import { readFileSync } from 'node:fs';
import adapter from '@sveltejs/adapter-static';

const { version } = JSON.parse(readFileSync(new URL('./package.json', import.meta.url), 'utf8'));

/** @type {import('@sveltejs/kit').Config} */
export default {
  kit: {
    // One prerendered shell (index.html) that draws everything in the web view; no server.
    adapter: adapter({ pages: 'build', assets: 'build', strict: true }),
    prerender: { entries: ['*'] },
    // A fixed name keeps the start-up script, whose hash the program's policy admits, the same
    // from build to build.
    version: { name: version }
  }
};
