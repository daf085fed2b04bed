// Accessibility checks of every view at the two window sizes the page is
// laid out for: axe-core (injected into the page) must find no violation of
// impact "serious" or "critical", colour contrast included; and the
// switches, which axe does not measure, must stand out 3:1 from what is
// around them.
import { createRequire } from 'node:module';
import { SMALL_VIEWPORT, VIEWPORT, assert, assertEqual, screenshot } from './lib.mjs';
import { SETTINGS, message, scripted } from './scripted.mjs';

const AXE_SCRIPT = createRequire(import.meta.url).resolve('axe-core/axe.min.js');
const SIZES = [VIEWPORT, SMALL_VIEWPORT];
const BLOCKING = new Set(['serious', 'critical']);

/** Runs axe over the page at each size; returns one line per size and the blocking violations found. */
async function scan(page, view) {
  if (!(await page.evaluate(() => 'axe' in window))) await page.addScriptTag({ path: AXE_SCRIPT });
  const lines = [];
  const blocking = [];
  for (const size of SIZES) {
    await page.setViewportSize(size);
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    // A dialog still fading in has the colours of half its opacity: the scan
    // waits for every animation that ends (spinners never do).
    await page.evaluate(() =>
      Promise.all(
        document
          .getAnimations()
          .filter((a) => a.effect?.getComputedTiming().iterations !== Infinity)
          .map((a) => a.finished.catch(() => {})),
      ),
    );
    const violations = await page.evaluate(async () =>
      (await window.axe.run(document, { resultTypes: ['violations'] })).violations.map((v) => ({
        id: v.id,
        impact: v.impact,
        nodes: v.nodes.map((n) => `${n.target.join(' ')}: ${n.failureSummary?.split('\n')[1]?.trim() ?? ''}`),
      })),
    );
    const serious = violations.filter((v) => BLOCKING.has(v.impact));
    lines.push(
      `axe ${view} at ${size.width}×${size.height}: ${violations.length} violation(s), ${serious.length} serious or critical` +
        (violations.length ? ` [${violations.map((v) => `${v.id}/${v.impact}`).join(', ')}]` : ''),
    );
    for (const v of serious) blocking.push(`${view} at ${size.width}×${size.height}: ${v.id} (${v.impact})\n        ${v.nodes.slice(0, 4).join('\n        ')}`);
  }
  await page.setViewportSize(VIEWPORT);
  return { lines, blocking };
}

// In the page: the colour an element shows on screen where it has no
// children drawn over it, with every translucent background above the page
// blended in, and WCAG's contrast ratio of two colours.
function contrastTools() {
  const parse = (text) => {
    const [r, g, b, a = 1] = text.match(/[\d.]+/g).map(Number);
    return { r, g, b, a };
  };
  const over = (top, below) => ({
    r: top.r * top.a + below.r * (1 - top.a),
    g: top.g * top.a + below.g * (1 - top.a),
    b: top.b * top.a + below.b * (1 - top.a),
    a: 1,
  });
  const backdrop = (el) => {
    const layers = [];
    for (let node = el; node; node = node.parentElement) layers.push(parse(getComputedStyle(node).backgroundColor));
    return layers.reverse().reduce((below, layer) => over(layer, below), { r: 255, g: 255, b: 255, a: 1 });
  };
  const luminance = ({ r, g, b }) => {
    const channel = (c) => {
      const v = c / 255;
      return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
    };
    return 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b);
  };
  const ratio = (x, y) => {
    const [hi, lo] = [luminance(x), luminance(y)].sort((p, q) => q - p);
    return (hi + 0.05) / (lo + 0.05);
  };
  /** A switch's track edge against what surrounds it, and its knob against the track. */
  window.__switchContrast = (trackSelector, knobSelector) => {
    const track = document.querySelector(trackSelector);
    const knob = document.querySelector(knobSelector);
    const around = backdrop(track.parentElement);
    const inside = backdrop(track);
    const edgeStyle = getComputedStyle(track);
    const edge = parseFloat(edgeStyle.borderTopWidth) > 0 ? over(parse(edgeStyle.borderTopColor), inside) : inside;
    return { edge: ratio(edge, around), knob: ratio(backdrop(knob), inside) };
  };
}

export function accessibilityTests({ openPage, previewQuick, until, noProblems }) {
  return [
    [
      'axe finds no serious or critical violation in any view, at 1180×760 and 900×600',
      async () => {
        const report = [];
        const blocking = [];
        const record = async (page, view) => {
          const result = await scan(page, view);
          report.push(...result.lines);
          blocking.push(...result.blocking);
        };

        // The first-run setup, then the settings that Skip opens, with cloud assist switched on in the form.
        const preview = await openPage();
        let page = preview.page;
        await page.getByRole('heading', { name: 'Setting up your private AI' }).waitFor();
        await page.locator('.setup-model').first().waitFor({ timeout: 15_000 });
        await record(page, 'setup');
        await page.getByRole('button', { name: "Skip — I'll use Cloud assist instead" }).click();
        const settings = page.getByRole('dialog', { name: 'Settings' });
        await settings.getByRole('switch', { name: 'Enable cloud assist' }).click();
        await settings.getByRole('button', { name: 'Test connection' }).click();
        await settings.locator('.test-line.is-ok').waitFor();
        await settings.getByRole('checkbox', { name: 'English' }).waitFor();
        await record(page, 'settings');
        await page.keyboard.press('Escape');
        await preview.page.close();

        const quick = await previewQuick();
        page = quick.page;
        await record(page, 'main layout');
        await page.getByPlaceholder('Ask this matter a question…').fill('What is the indemnification cap?');
        await page.getByPlaceholder('Ask this matter a question…').press('Enter');
        await page.getByText('Sources', { exact: true }).waitFor();
        await record(page, 'conversation with sources');
        await page.locator('.source-button').first().click();
        await page.getByRole('dialog', { name: 'Source document: MSA.pdf' }).locator('mark').waitFor();
        await record(page, 'viewer');
        await page.keyboard.press('Escape');
        await page.getByRole('button', { name: 'Audit log' }).click();
        await page.getByRole('dialog', { name: 'AI audit log' }).locator('.audit-row').first().waitFor();
        await record(page, 'audit log');
        await page.keyboard.press('Escape');
        await page.locator('.matter-row', { hasText: 'Acme' }).hover();
        await page.getByRole('button', { name: 'Delete matter Acme — Series A' }).click();
        await page.getByText('Delete “Acme — Series A”?').waitFor();
        await record(page, 'delete confirmation');
        await page.getByRole('button', { name: 'Cancel' }).click();
        await page.getByRole('button', { name: '+ New' }).click();
        await page.getByPlaceholder('New matter name…').fill('Empty matter');
        await page.getByPlaceholder('New matter name…').press('Enter');
        await page.locator('.empty-pane').waitFor();
        await record(page, 'empty matter');
        noProblems(quick.problems);
        await page.close();

        // Failures: an unanswered question, notices, the engine down.
        const shell = await openPage(
          scripted({
            settings: { ...SETTINGS, cloudEnabled: true, hasClaudeKey: true, claudeKeyHint: '…7f3a' },
            messages: [message('m1', 'A', 'An earlier answer.')],
            failOnce: { ask: 1, export_matter_pdf: 1 },
            failures: { ask: 'The request timed out.', export_matter_pdf: 'Could not write PDF: Permission denied' },
            tests: { test_ollama: { ok: false, detail: 'No Ollama server at http://127.0.0.1:11434.' } },
          }),
        );
        page = shell.page;
        await page.locator('.bubble').waitFor();
        await page.getByPlaceholder('Ask this matter a question…').fill('What is the notice period?');
        await page.getByPlaceholder('Ask this matter a question…').press('Enter');
        await page.locator('.bubble-error').waitFor();
        await page.evaluate(() => window.__setSaveAnswer('/Users/you/Alpha.pdf'));
        await page.getByRole('button', { name: 'Export PDF' }).click();
        await page.locator('.notice-card.is-error').waitFor();
        await page.getByRole('button', { name: 'Export PDF' }).click();
        await page.locator('.notice-card.is-success').waitFor();
        await page.locator('.status-chip.is-down').waitFor();
        await screenshot(page, 'failures');
        await record(page, 'failures and notices');
        noProblems(shell.problems);
        await page.close();

        // Documents being imported: a row reading its pages, one indexing, and the notice of a cancelled one.
        const imports = await openPage(scripted({ held: ['import_documents'] }));
        page = imports.page;
        await page.locator('.document-name').first().waitFor();
        await page.evaluate(() => window.__setDialogAnswer(['/cases/scan.pdf', '/cases/fax.tiff', '/cases/memo.png']));
        await page.getByRole('button', { name: '+ Add' }).click();
        await until(() => page.evaluate(() => window.__isHeld('import_documents')), 'the import to run');
        for (const [documentId, name, stage, at, of] of [
          ['s1', 'scan.pdf', 'recognising', 3, 40],
          ['f1', 'fax.tiff', 'indexing', 12, 80],
          ['p1', 'memo.png', 'reading', 0, 0],
        ]) {
          await page.evaluate((p) => window.__emit('import-progress', p), { matterId: 'A', documentId, name, stage, page: at, pages: of });
        }
        await page.getByRole('button', { name: 'Cancel import of memo.png' }).click();
        await page.locator('.notice-card.is-success').waitFor();
        await record(page, 'documents being imported');
        noProblems(imports.problems);
        await page.close();

        const startup = await openPage(scripted({ delays: { 'get_engine_status:': 6_000 } }));
        await startup.page.getByText('Starting Brevanto…').waitFor();
        await record(startup.page, 'start-up');
        noProblems(startup.problems);
        await startup.page.close();

        console.log(`      ${report.join('\n      ')}`);
        assert(blocking.length === 0, `serious or critical violations:\n      ${blocking.join('\n      ')}`);
      },
    ],
    [
      'with a shell bridge: the switches stand out 3:1 from what is around them, off and on, knob included',
      async () => {
        const { page, problems } = await openPage(
          scripted({ settings: { ...SETTINGS, cloudEnabled: true, hasClaudeKey: true, claudeKeyHint: '…7f3a' } }),
        );
        await page.locator('.sidebar').waitFor();
        await page.evaluate(contrastTools);
        // Measured once the switch's colour transitions have run out.
        const measure = async (track, knob) => {
          await page.waitForFunction((t) => document.querySelector(t).parentElement.getAnimations({ subtree: true }).length === 0, track);
          return page.evaluate(([t, k]) => window.__switchContrast(t, k), [track, knob]);
        };
        const checks = [];
        const cloud = page.getByRole('switch', { name: 'Cloud assist', exact: true });
        checks.push(['conversation switch, off', await measure('.cloud-switch-track', '.cloud-switch-knob')]);
        await cloud.click();
        await until(async () => (await cloud.getAttribute('aria-checked')) === 'true', 'the switch on');
        checks.push(['conversation switch, on', await measure('.cloud-switch-track', '.cloud-switch-knob')]);
        await page.getByRole('button', { name: 'Settings', exact: true }).click();
        const settingsSwitch = page.getByRole('dialog', { name: 'Settings' }).getByRole('switch', { name: 'Enable cloud assist' });
        await settingsSwitch.waitFor();
        checks.push(['settings switch, on', await measure('.switch', '.switch-knob')]);
        await settingsSwitch.click();
        await until(async () => (await settingsSwitch.getAttribute('aria-checked')) === 'false', 'the settings switch off');
        checks.push(['settings switch, off', await measure('.switch', '.switch-knob')]);
        console.log(`      ${checks.map(([what, r]) => `${what}: edge ${r.edge.toFixed(2)}:1, knob ${r.knob.toFixed(2)}:1`).join('\n      ')}`);
        assertEqual(
          checks.filter(([, r]) => r.edge < 3 || r.knob < 3).map(([what]) => what),
          [],
          'switches below 3:1',
        );
        noProblems(problems);
        await page.close();
      },
    ],
  ];
}
