// The built page alone in Chromium: first with the preview store (no shell
// bridge), then with a scripted shell bridge for the cases the preview store
// cannot produce (slow and failing commands, dialogs). Expects ui/dist.
import { assert, assertEqual, launchBrowser, runTests, screenshot, serveDist, watchPage } from './lib.mjs';
import { documentNames, header, matterButton, matterNames } from './parts.mjs';
import { message, scripted } from './scripted.mjs';
import { accessibilityTests } from './a11y.tests.mjs';
import { feedbackTests } from './feedback.tests.mjs';
import { importTests } from './imports.tests.mjs';
import { viewTests } from './views.tests.mjs';

const server = await serveDist();
const browser = await launchBrowser();
// Calls and answers of the scripted bridge that break the contract, from every page.
const breaches = [];

/** A new page of the built app; `init` runs in it before its script, `prepare` before it loads. */
async function openPage(init, prepare) {
  const page = await browser.context.newPage();
  const problems = watchPage(page, server.url);
  page.on('console', (m) => {
    if (m.type() === 'error' && m.text().startsWith('contract:')) breaches.push(m.text());
  });
  if (init) await page.addInitScript(init.script, init.arg);
  if (prepare) await prepare(page);
  await page.goto(server.url);
  return { page, problems };
}

/** A fresh preview page, taken through the simulated first-run setup to the main layout. */
async function previewMain() {
  const opened = await openPage();
  await opened.page.getByRole('heading', { name: 'Setting up your private AI' }).waitFor();
  await opened.page.locator('.sidebar').waitFor({ timeout: 20_000 });
  return opened;
}

/**
 * A fresh preview page taken straight to the main layout with Skip (which
 * opens the settings; Escape closes them).
 */
async function previewQuick() {
  const opened = await openPage();
  const { page } = opened;
  await page.getByRole('button', { name: "Skip — I'll use Cloud assist instead" }).click();
  await page.getByRole('dialog', { name: 'Settings' }).waitFor();
  await page.keyboard.press('Escape');
  await page.getByRole('dialog', { name: 'Settings' }).waitFor({ state: 'detached' });
  await until(async () => (await header(page).textContent()) === 'Johnson v. Meridian', 'Johnson selected');
  await page.getByText('Welcome to Brevanto.', { exact: false }).waitFor();
  return opened;
}

const matterCounts = (page) => page.locator('.matter-select .matter-count').allTextContents();
const documentRow = (page, name) => page.locator('.document-row', { hasText: name });
const opacity = (locator) => locator.evaluate((el) => getComputedStyle(el).opacity);
const activeLabel = (page) =>
  page.evaluate(() => document.activeElement?.getAttribute('aria-label') ?? document.activeElement?.textContent);

async function until(check, what, timeout = 5_000) {
  const deadline = Date.now() + timeout;
  for (;;) {
    if (await check()) return;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

function noProblems(problems) {
  assert(problems.length === 0, `the page misbehaved:\n${problems.join('\n')}`);
}

// ---------- Tests ----------

const tests = [
  [
    'starts on the first-run screen and runs the simulated setup to the main layout',
    async () => {
      const { page, problems } = await openPage();
      await page.getByRole('heading', { name: 'Setting up your private AI' }).waitFor();
      await page.getByText('Downloading engine').waitFor();
      await page.locator('.setup-bytes', { hasText: / MB \/ 118 MB$/ }).waitFor();
      await screenshot(page, 'preview-setup-engine');
      await page.getByText('Local AI engine ready').waitFor({ timeout: 10_000 });
      await page.locator('.setup-model', { hasText: 'nomic-embed-text' }).waitFor();
      await page.locator('.setup-model', { hasText: 'qwen3:8b' }).locator('.setup-bytes', { hasText: '/ 5.2 GB' }).waitFor({ timeout: 10_000 });
      await screenshot(page, 'preview-setup-models');
      await page.locator('.sidebar').waitFor({ timeout: 10_000 });
      assert(!(await page.getByText('Setting up your private AI').isVisible()), 'the setup screen stayed up');
      noProblems(problems);
      await page.close();
    },
  ],
  [
    'shows the seeded matters, documents and status dots',
    async () => {
      const { page, problems } = await previewMain();
      assertEqual(await matterNames(page), ['Johnson v. Meridian', 'Acme — Series A', 'Estate of R. Doyle'], 'matters');
      assertEqual(await matterCounts(page), ['3 docs', '0 docs', '0 docs'], 'counts');
      assertEqual(await matterButton(page, 'Johnson').getAttribute('aria-current'), 'true', 'first matter selected');
      assertEqual(await documentNames(page), ['MSA.pdf', 'Complaint.pdf', 'Exhibits.docx'], 'documents');
      const dots = await page.locator('.status-dot').evaluateAll((els) => els.map((e) => [e.className, e.getAttribute('title')]));
      assertEqual(
        dots,
        [
          ['status-dot is-indexed', 'Indexed · 12 passages searchable'],
          ['status-dot is-indexed', 'Indexed · 8 passages searchable'],
          ['status-dot is-unindexed', 'Not indexed — re-index to make it searchable'],
        ],
        'status dots',
      );
      assertEqual(await page.locator('.reindex-btn').count(), 1, 're-index buttons');
      assertEqual(await header(page).textContent(), 'Johnson v. Meridian', 'conversation header');
      await page.getByText('Welcome to Brevanto.', { exact: false }).waitFor();
      assertEqual(await page.title(), 'Brevanto', 'title');
      await screenshot(page, 'preview-main');
      noProblems(problems);
      await page.close();
    },
  ],
  [
    'creates a matter with Enter, ignores a blank name, and keeps the draft after Escape',
    async () => {
      const { page, problems } = await previewMain();
      await page.getByRole('button', { name: '+ New' }).click();
      const field = page.getByPlaceholder('New matter name…');
      assert(await field.evaluate((el) => el === document.activeElement), 'the field takes the focus');
      await field.fill('   ');
      await field.press('Enter');
      assertEqual((await matterNames(page)).length, 3, 'a blank name creates nothing');
      assert(await field.isVisible(), 'the form stays open after a blank Enter');

      await field.fill('  Smith v. Jones  ');
      await field.press('Enter');
      await until(async () => (await matterNames(page))[0] === 'Smith v. Jones', 'the new matter on top');
      assert(!(await field.isVisible()), 'the form hides after creating');
      assertEqual((await matterCounts(page))[0], '0 docs', 'new matter count');
      assertEqual(await matterButton(page, 'Smith v. Jones').getAttribute('aria-current'), 'true', 'new matter selected');
      await until(async () => (await header(page).textContent()) === 'Smith v. Jones', 'header of the new matter');
      await page.getByText('No documents in this matter.').waitFor();

      await page.getByRole('button', { name: '+ New' }).click();
      assertEqual(await field.inputValue(), '', 'the field is cleared after creating');
      await field.fill('Draft name');
      await field.press('Escape');
      assert(!(await field.isVisible()), 'Escape hides the form');
      await page.getByRole('button', { name: '+ New' }).click();
      assertEqual(await field.inputValue(), 'Draft name', 'the draft is kept');
      await page.getByRole('button', { name: '+ New' }).click();
      assert(!(await field.isVisible()), '+ New hides the form again');
      assertEqual((await matterNames(page)).length, 4, 'only one matter was created');
      noProblems(problems);
      await page.close();
    },
  ],
  [
    'selects matters, adds documents and re-indexes',
    async () => {
      const { page, problems } = await previewMain();
      await matterButton(page, 'Acme').click();
      await until(async () => (await header(page).textContent()) === 'Acme — Series A', 'Acme selected');
      await page.getByText('No documents in this matter.').waitFor();
      await page.getByRole('button', { name: '+ Add' }).click();
      await until(async () => (await documentNames(page)).join() === 'Document-1.pdf', 'Document-1.pdf listed');
      // Listed from its first progress event; counted once the import has answered.
      await page.getByRole('button', { name: '+ Add' }).waitFor();
      assertEqual((await matterCounts(page))[1], '1 doc', 'singular count');

      await matterButton(page, 'Johnson').click();
      await until(async () => (await documentNames(page)).length === 3, 'Johnson documents back');
      await page.getByRole('button', { name: '+ Add' }).click();
      await until(async () => (await documentNames(page)).at(-1) === 'Document-4.pdf', 'Document-4.pdf listed');
      await page.getByRole('button', { name: '+ Add' }).waitFor();
      assertEqual((await matterCounts(page))[0], '4 docs', 'count after adding');

      const reindex = page.locator('.reindex-btn');
      await reindex.click();
      assertEqual(await reindex.textContent(), 'Indexing…', 'busy label');
      assert(await reindex.isDisabled(), 'disabled while indexing');
      assert(await reindex.locator('svg.spin').count() === 1, 'the icon spins');
      await screenshot(page, 'preview-reindexing');
      await until(async () => (await page.locator('.reindex-btn').count()) === 0, 'the re-index to finish');
      assertEqual(
        await documentRow(page, 'Exhibits.docx').locator('.status-dot').getAttribute('title'),
        'Indexed · 7 passages searchable',
        'tooltip after re-index',
      );
      noProblems(problems);
      await page.close();
    },
  ],
  [
    'deletes through confirmations, one open at a time, down to the empty state',
    async () => {
      const { page, problems } = await previewMain();
      const acmeRow = page.locator('.matter-row', { hasText: 'Acme' });
      const acmeTrash = page.getByRole('button', { name: 'Delete matter Acme — Series A' });
      assertEqual(await opacity(acmeTrash), '0', 'trash hidden until hover');
      await acmeRow.hover();
      await until(async () => (await opacity(acmeTrash)) === '1', 'trash shown on hover');
      assertEqual(await acmeTrash.getAttribute('title'), 'Delete matter', 'trash tooltip');
      await acmeTrash.click();
      await page.getByText('Delete “Acme — Series A”?').waitFor();
      await page.getByText('Its documents, index, and chat are removed. The audit log is kept.').waitFor();
      await screenshot(page, 'preview-confirm');

      await documentRow(page, 'Complaint.pdf').hover();
      await page.getByRole('button', { name: 'Remove document Complaint.pdf' }).click();
      await page.getByText('Remove “Complaint.pdf”?').waitFor();
      assert(!(await page.getByText('Delete “Acme — Series A”?').isVisible()), 'the matter confirmation closed');
      await page.getByRole('button', { name: 'Cancel' }).click();
      assertEqual(await documentNames(page), ['MSA.pdf', 'Complaint.pdf', 'Exhibits.docx'], 'cancel keeps the document');

      await documentRow(page, 'Complaint.pdf').hover();
      await page.getByRole('button', { name: 'Remove document Complaint.pdf' }).click();
      await page.getByRole('button', { name: 'Remove', exact: true }).click();
      await until(async () => (await documentNames(page)).join() === 'MSA.pdf,Exhibits.docx', 'Complaint.pdf removed');
      assertEqual((await matterCounts(page))[0], '2 docs', 'count after removing');

      // Deleting the selected matter selects the first remaining one.
      await page.locator('.matter-row', { hasText: 'Johnson' }).hover();
      await page.getByRole('button', { name: 'Delete matter Johnson v. Meridian' }).click();
      await page.getByRole('button', { name: 'Delete', exact: true }).click();
      await until(async () => (await header(page).textContent()) === 'Acme — Series A', 'Acme selected after deletion');
      assertEqual(await matterNames(page), ['Acme — Series A', 'Estate of R. Doyle'], 'matters after deletion');

      for (const name of ['Acme — Series A', 'Estate of R. Doyle']) {
        await page.locator('.matter-row', { hasText: name }).hover();
        await page.getByRole('button', { name: `Delete matter ${name}` }).click();
        await page.getByRole('button', { name: 'Delete', exact: true }).click();
        await page.getByRole('button', { name: `Delete matter ${name}` }).waitFor({ state: 'detached' });
      }
      await page.getByText('No matters yet. Create one to begin.').waitFor();
      await page.getByText('No documents in this matter.').waitFor();
      await page.getByText('Select or create a matter to begin.').waitFor();
      assert(await page.getByRole('button', { name: '+ Add' }).isDisabled(), '+ Add disabled without a matter');
      await screenshot(page, 'preview-empty');
      noProblems(problems);
      await page.close();
    },
  ],
  [
    'works from the keyboard: select, reveal the trash, confirm and cancel',
    async () => {
      const { page, problems } = await previewMain();
      await page.keyboard.press('Tab');
      assertEqual(await activeLabel(page), '+ New', 'first stop');
      await page.keyboard.press('Enter');
      await page.keyboard.type('Keyboard matter');
      await page.keyboard.press('Enter');
      await until(async () => (await header(page).textContent()) === 'Keyboard matter', 'created from the keyboard');

      const doyle = matterButton(page, 'Estate of R. Doyle');
      for (let i = 0; i < 20 && !(await doyle.evaluate((el) => el === document.activeElement)); i++) {
        await page.keyboard.press('Tab');
      }
      await page.keyboard.press('Enter');
      await until(async () => (await header(page).textContent()) === 'Estate of R. Doyle', 'selected with Enter');
      await page.keyboard.press('Tab');
      const trash = page.getByRole('button', { name: 'Delete matter Estate of R. Doyle' });
      assert(await trash.evaluate((el) => el === document.activeElement), 'the trash is the next stop');
      await until(async () => (await opacity(trash)) === '1', 'a focused trash to show');
      await page.keyboard.press('Enter');
      assertEqual(await activeLabel(page), 'Cancel', 'the confirmation takes the focus');
      await page.keyboard.press('Escape');
      await page.getByText('Delete “Estate of R. Doyle”?').waitFor({ state: 'detached' });
      await until(async () => (await activeLabel(page)) === 'Delete matter Estate of R. Doyle', 'focus back on the trash');
      assertEqual((await matterNames(page)).length, 4, 'nothing deleted');
      noProblems(problems);
      await page.close();
    },
  ],
  [
    'with a shell bridge: selecting another matter clears the old one at once and shows it loading; late answers are dropped; each matter keeps its unsent question',
    async () => {
      const { page, problems } = await openPage(
        scripted({
          messages: [message('mA', 'A', 'Alpha conversation.'), message('mB', 'B', 'Beta conversation.')],
          delays: { 'list_documents:A': 1_500, 'list_messages:A': 1_500, 'list_documents:B': 300, 'list_messages:B': 300 },
        }),
      );
      const field = page.getByPlaceholder('Ask this matter a question…');
      const bubbles = () => page.locator('.bubble').allTextContents();
      await page.locator('.sidebar').waitFor();
      // A is selected first and answers slowly; B is chosen meanwhile.
      await page.getByRole('status').filter({ hasText: 'Loading conversation…' }).waitFor();
      await page.getByRole('status').filter({ hasText: 'Loading documents…' }).waitFor();
      await matterButton(page, 'Beta matter').click();
      await until(async () => (await documentNames(page)).join() === 'beta-contract.pdf', 'B documents');
      await page.waitForTimeout(1_500);
      assertEqual([await documentNames(page), await bubbles()], [['beta-contract.pdf'], ['Beta conversation.']], 'late answers for A dropped');

      // From the frame the header names Alpha on, nothing of Beta is drawn.
      await field.fill('Half-typed question about Beta');
      await page.evaluate(() => {
        window.__frames = [];
        const sample = () => {
          window.__frames.push({
            header: document.querySelector('.conversation-title')?.textContent,
            beta: document.body.innerText.includes('Beta conversation.') || document.body.innerText.includes('beta-contract.pdf'),
            question: document.querySelector('.question-field')?.value,
          });
          if (window.__frames.length < 90) requestAnimationFrame(sample);
        };
        requestAnimationFrame(sample);
      });
      await matterButton(page, 'Alpha matter').click();
      await until(async () => (await documentNames(page)).length === 2, 'A documents');
      const frames = await page.evaluate(() => window.__frames.filter((f) => f.header === 'Alpha matter'));
      assert(frames.length > 0, 'frames were sampled while Alpha loaded');
      assertEqual(
        frames.filter((f) => f.beta || f.question !== ''),
        [],
        'frames naming Alpha that still show Beta content or its unsent question',
      );
      await screenshot(page, 'switch-loaded');
      assertEqual(await bubbles(), ['Alpha conversation.'], 'the Alpha conversation');

      await field.fill('Alpha draft');
      await matterButton(page, 'Beta matter').click();
      await until(async () => (await bubbles()).join() === 'Beta conversation.', 'Beta again');
      assertEqual(await field.inputValue(), 'Half-typed question about Beta', 'Beta keeps its unsent question');
      await matterButton(page, 'Alpha matter').click();
      assertEqual(await field.inputValue(), 'Alpha draft', 'Alpha keeps its own');
      await until(async () => (await bubbles()).join() === 'Alpha conversation.', 'Alpha loaded');
      await field.press('Enter');
      await until(async () => (await bubbles()).includes('Answer to: Alpha draft'), 'the answer');
      await matterButton(page, 'Beta matter').click();
      await matterButton(page, 'Alpha matter').click();
      assertEqual(await field.inputValue(), '', 'a sent question leaves no draft behind');
      noProblems(problems);
      await page.close();
    },
  ],
  [
    'with a shell bridge: a failed start-up shows its sentence and Retry',
    async () => {
      const { page, problems } = await openPage(
        scripted({ failOnce: { list_matters: 1 }, failures: { list_matters: 'database is locked' } }),
      );
      await page.getByText('database is locked').waitFor();
      await screenshot(page, 'preview-startup-error');
      await page.getByRole('button', { name: 'Retry' }).click();
      await page.locator('.sidebar').waitFor();
      assertEqual(await matterNames(page), ['Alpha matter', 'Beta matter'], 'matters after retry');
      noProblems(problems);
      await page.close();
    },
  ],
  [
    'with a shell bridge: a cancelled dialog sends no import; one picked path goes as a list',
    async () => {
      const { page, problems } = await openPage(scripted({ delays: { 'import_documents:A': 400 } }));
      await page.locator('.sidebar').waitFor();
      const calls = () => page.evaluate(() => window.__calls.map((c) => c.name));
      await page.getByRole('button', { name: '+ Add' }).click();
      await until(async () => (await calls()).includes('dialog.open'), 'the dialog to open');
      await page.getByRole('button', { name: '+ Add' }).waitFor();
      assert(!(await calls()).includes('import_documents'), 'no import after a cancelled dialog');

      await page.evaluate(() => window.__setDialogAnswer('/cases/alpha-brief.pdf'));
      await page.getByRole('button', { name: '+ Add' }).click();
      const adding = page.getByRole('button', { name: 'Adding…' });
      await adding.waitFor();
      assert(await adding.isDisabled(), 'disabled while adding');
      await until(async () => (await documentNames(page)).at(-1) === 'alpha-brief.pdf', 'the imported document');
      await page.getByRole('button', { name: '+ Add' }).waitFor();
      const importCall = await page.evaluate(() => window.__calls.find((c) => c.name === 'import_documents'));
      assertEqual(importCall.args, { matterId: 'A', paths: ['/cases/alpha-brief.pdf'] }, 'import arguments');
      assertEqual((await matterCounts(page))[0], '3 docs', 'count after import');
      noProblems(problems);
      await page.close();
    },
  ],
  [
    'with a shell bridge: a failed re-index shows its sentence; the next re-index clears it',
    async () => {
      const { page, problems } = await openPage(
        scripted({
          alwaysFail: { 'reindex_document:a1': 'The file could not be read: /cases/alpha-lease.pdf' },
          delays: { 'reindex_document:a2': 500 },
        }),
      );
      await page.locator('.sidebar').waitFor();
      const leaseItem = page.locator('.document-item', { hasText: 'alpha-lease.pdf' });
      const notesItem = page.locator('.document-item', { hasText: 'alpha-notes.txt' });
      await leaseItem.getByRole('button', { name: 'Not indexed — re-index' }).click();
      await leaseItem.getByRole('alert').filter({ hasText: 'The file could not be read: /cases/alpha-lease.pdf' }).waitFor();
      await screenshot(page, 'preview-reindex-error');
      assertEqual(await leaseItem.getByRole('button', { name: 'Not indexed — re-index' }).count(), 1, 'button available again');
      await notesItem.getByRole('button', { name: 'Not indexed — re-index' }).click();
      await notesItem.getByRole('button', { name: 'Indexing…' }).waitFor();
      assertEqual(await page.getByRole('alert').count(), 0, 'starting a re-index clears the error');
      await until(async () => (await notesItem.locator('.status-dot.is-indexed').count()) === 1, 'notes indexed');
      noProblems(problems);
      await page.close();
    },
  ],
];

const helpers = { openPage, previewMain, previewQuick, until, noProblems };
tests.push(...viewTests(helpers), ...feedbackTests(helpers), ...importTests(helpers), ...accessibilityTests(helpers));

let ok = false;
try {
  ok = await runTests(tests);
  if (breaches.length > 0) {
    console.log(`the scripted bridge saw ${breaches.length} breach(es) of the contract:\n  ${[...new Set(breaches)].join('\n  ')}`);
    ok = false;
  }
} finally {
  await browser.close();
  await server.close();
}
process.exit(ok ? 0 : 1);
