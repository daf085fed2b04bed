// Speed report of the built page: gzipped bundle sizes, and how soon Chromium
// paints the main layout with the preview store. The preview starts on the
// setup screen; its Skip button is clicked in the same task that renders it,
// before any frame, so the first frames painted are the main layout's. A blank
// page from the same server is measured in the same run as the baseline.
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { gzipSync } from 'node:zlib';
import { DIST_DIR, launchBrowser, serveDist } from './lib.mjs';

const RUNS = Number(process.env.SPEED_RUNS ?? 7);
const JS_BUDGET_KB = 150;

const assets = readdirSync(join(DIST_DIR, 'assets'));
const gz = (ext) =>
  assets
    .filter((f) => f.endsWith(ext))
    .reduce((sum, f) => sum + gzipSync(readFileSync(join(DIST_DIR, 'assets', f)), { level: 9 }).length, 0);
const jsKb = gz('.js') / 1024;
const cssKb = gz('.css') / 1024;
console.log(`bundle: JS ${jsKb.toFixed(1)} KB gzipped (budget ${JS_BUDGET_KB} KB), CSS ${cssKb.toFixed(1)} KB gzipped`);

// In the page before its script: note the first contentful paint, click
// Skip as soon as it exists, and note the first frame after the sidebar
// appears (rAF, then a task: the frame has been painted by then).
function instrument() {
  window.__speed = {};
  new PerformanceObserver((list) => {
    for (const entry of list.getEntries()) {
      if (entry.name === 'first-contentful-paint') window.__speed.fcp = entry.startTime;
    }
  }).observe({ type: 'paint', buffered: true });
  const observer = new MutationObserver(() => {
    const skip = [...document.querySelectorAll('button')].find((b) => b.textContent?.startsWith('Skip'));
    if (skip && window.__speed.skipAt === undefined) {
      window.__speed.skipAt = performance.now();
      skip.click();
    }
    if (document.querySelector('.sidebar .matter-row') && window.__speed.main === undefined) {
      window.__speed.main = -1;
      requestAnimationFrame(() => setTimeout(() => (window.__speed.main = performance.now())));
      observer.disconnect();
    }
  });
  observer.observe(document, { childList: true, subtree: true });
}

const BASELINE = '<!doctype html><html lang="en"><head><meta charset="utf-8"><title>b</title></head><body><p>Baseline</p></body></html>';
const server = await serveDist({ '/__baseline.html': BASELINE });
const browser = await launchBrowser();
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
try {
  const fcp = [];
  const main = [];
  const baseline = [];
  for (let run = 0; run < RUNS; run++) {
    const base = await browser.context.newPage();
    await base.goto(`${server.url}__baseline.html`);
    baseline.push(
      await base.evaluate(
        () =>
          new Promise((done) =>
            new PerformanceObserver((l) => {
              const e = l.getEntries().find((x) => x.name === 'first-contentful-paint');
              if (e) done(e.startTime);
            }).observe({ type: 'paint', buffered: true }),
          ),
      ),
    );
    await base.close();

    const page = await browser.context.newPage();
    await page.addInitScript(instrument);
    await page.goto(server.url);
    await page.waitForFunction(() => window.__speed.main > 0 && window.__speed.fcp !== undefined, null, { timeout: 15_000 });
    const speed = await page.evaluate(() => window.__speed);
    console.log(`  run ${run + 1}: baseline ${baseline.at(-1).toFixed(0)} ms, first contentful paint ${speed.fcp.toFixed(0)} ms, main layout ${speed.main.toFixed(0)} ms`);
    fcp.push(speed.fcp);
    main.push(speed.main);
    await page.close();
  }
  const b = median(baseline);
  const f = median(fcp);
  const m = median(main);
  console.log(`runs: ${RUNS} (medians, ms from navigation start, Chromium headless, page served on loopback)`);
  console.log(`baseline blank page first paint: ${b.toFixed(0)} ms`);
  console.log(`main layout, first contentful paint (text drawn in the bundled fonts): ${f.toFixed(0)} ms  (${(f / b).toFixed(2)}× baseline)`);
  console.log(`main layout, first frame after it is in the document: ${m.toFixed(0)} ms  (${(m / b).toFixed(2)}× baseline)`);
  if (jsKb > JS_BUDGET_KB) {
    console.log(`JS bundle over budget: ${jsKb.toFixed(1)} KB > ${JS_BUDGET_KB} KB`);
    process.exitCode = 1;
  }
} finally {
  await browser.close();
  await server.close();
}
