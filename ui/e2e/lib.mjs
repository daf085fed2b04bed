// Shared pieces of the browser tests: the built page served from ui/dist, a
// headless Chromium with a fresh profile, and a small sequential test runner
// whose exit code and closing line tell the truth.
import { mkdtempSync, readFileSync, rmSync, statSync, mkdirSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, extname, join, normalize, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const UI_DIR = resolve(dirname(fileURLToPath(import.meta.url)), '..');
export const DIST_DIR = join(UI_DIR, 'dist');
export const SCREENSHOT_DIR = join(UI_DIR, 'e2e', 'screenshots');
export const VIEWPORT = { width: 1180, height: 760 };
/** The smallest window the page is laid out for. */
export const SMALL_VIEWPORT = { width: 900, height: 600 };
/** The version the page's build writes into its settings footer. */
export const PAGE_VERSION = JSON.parse(readFileSync(join(UI_DIR, 'package.json'), 'utf8')).version;

const CHROMIUM = process.env.CHROMIUM_PATH ?? '/usr/bin/chromium';
const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.woff2': 'font/woff2',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.json': 'application/json',
};

/** Serves ui/dist on a loopback port (plus any fixed extra pages); the build must exist already. */
export async function serveDist(extraPages = {}) {
  try {
    statSync(join(DIST_DIR, 'index.html'));
  } catch {
    throw new Error('ui/dist/index.html is missing: run `npm run build` first');
  }
  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url ?? '/', 'http://x').pathname);
    if (path in extraPages) {
      res.writeHead(200, { 'Content-Type': TYPES['.html'] }).end(extraPages[path]);
      return;
    }
    const file = normalize(join(DIST_DIR, path === '/' ? 'index.html' : path));
    if (!file.startsWith(DIST_DIR)) {
      res.writeHead(403).end();
      return;
    }
    try {
      const body = readFileSync(file);
      res.writeHead(200, { 'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream' });
      res.end(body);
    } catch {
      res.writeHead(404).end('not found');
    }
  });
  await new Promise((done) => server.listen(0, '127.0.0.1', done));
  const { port } = server.address();
  return { url: `http://127.0.0.1:${port}/`, close: () => new Promise((done) => server.close(done)) };
}

/** Headless Chromium with a throw-away profile, at the screenshot size. */
export async function launchBrowser() {
  const profile = mkdtempSync(join(tmpdir(), 'brevanto-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_ARGS,
    viewport: VIEWPORT,
    // The page's own dates use the machine's locale; keep them stable.
    locale: 'en-US',
  });
  return {
    context,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

export async function screenshot(page, name) {
  mkdirSync(SCREENSHOT_DIR, { recursive: true });
  const path = join(SCREENSHOT_DIR, `${name}.png`);
  await page.screenshot({ path });
  return path;
}

/**
 * Records what a page does that it should not: requests to any origin other
 * than its own, uncaught errors and console errors.
 */
export function watchPage(page, origin) {
  const problems = [];
  page.on('request', (request) => {
    const url = request.url();
    if (!url.startsWith(origin) && !url.startsWith('data:')) problems.push(`request to ${url}`);
  });
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  page.on('console', (message) => {
    if (message.type() === 'error') problems.push(`console error: ${message.text()} (${message.location()?.url ?? 'no address'})`);
  });
  return problems;
}

export function assert(condition, message) {
  if (!condition) throw new Error(message);
}

export function assertEqual(actual, expected, what) {
  const a = JSON.stringify(actual);
  const e = JSON.stringify(expected);
  if (a !== e) throw new Error(`${what}: expected ${e}, got ${a}`);
}

/**
 * Runs the tests one after the other; prints a closing "N passed, N failed"
 * line. E2E_GREP=text runs only the tests whose name contains the text.
 */
export async function runTests(tests) {
  let passed = 0;
  let failed = 0;
  const grep = process.env.E2E_GREP;
  const chosen = grep ? tests.filter(([name]) => name.includes(grep)) : tests;
  if (grep) console.log(`  (E2E_GREP: ${chosen.length} of ${tests.length} tests)`);
  if (chosen.length === 0) failed++;
  for (const [name, body] of chosen) {
    const started = Date.now();
    try {
      await body();
      passed++;
      console.log(`  ✓ ${name} (${Date.now() - started} ms)`);
    } catch (error) {
      failed++;
      console.log(`  ✗ ${name}\n      ${String(error?.stack ?? error).split('\n').slice(0, 6).join('\n      ')}`);
    }
  }
  console.log(`${passed} passed, ${failed} failed`);
  return failed === 0;
}
