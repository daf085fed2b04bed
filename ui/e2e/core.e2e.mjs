// The built page against the real core through the browser door, with the
// stand-in engine and a fresh application-data folder. Run it inside the
// keyring session:
//   BREVANTO_BIN=build/brevanto STAND_IN_ENGINE=build/stand_in_engine \
//     scripts/with-keyring npm --prefix ui run e2e:core
// File dialogs are replaced in the page; everything else is the real thing.
import { execFileSync, spawn } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { PAGE_VERSION, UI_DIR, VIEWPORT, assert, assertEqual, launchBrowser, runTests, screenshot, watchPage } from './lib.mjs';

// Relative paths are taken from where the command was typed (npm moves into ui/).
const here = process.env.INIT_CWD ?? process.cwd();
const BIN = process.env.BREVANTO_BIN && resolve(here, process.env.BREVANTO_BIN);
const ENGINE = process.env.STAND_IN_ENGINE && resolve(here, process.env.STAND_IN_ENGINE);
if (!BIN || !ENGINE) {
  console.error('Set BREVANTO_BIN (the brevanto program) and STAND_IN_ENGINE (the stand-in engine).');
  console.log('0 passed, 1 failed');
  process.exit(2);
}
const UNEMBEDDABLE = 'QUARANTINED-CLAUSE';

/** Starts a program and waits for the stdout line that `pattern` matches. */
function startUntil(command, args, env, pattern, what) {
  return new Promise((done, fail) => {
    const child = spawn(command, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    const timer = setTimeout(() => fail(new Error(`${what} printed no address in 20 s\n${out}${err}`)), 20_000);
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const match = out.match(pattern);
      if (match) {
        clearTimeout(timer);
        done({ child, match });
      }
    });
    child.stderr.on('data', (chunk) => (err += chunk));
    child.on('exit', (code) => {
      clearTimeout(timer);
      fail(new Error(`${what} exited (${code}) before it was ready\n${out}${err}`));
    });
    child.on('error', fail);
  });
}

function stop(child) {
  if (!child || child.exitCode !== null) return Promise.resolve();
  return new Promise((done) => {
    child.once('exit', done);
    child.kill('SIGTERM');
    setTimeout(() => child.exitCode === null && child.kill('SIGKILL'), 5_000).unref();
  });
}

const workDir = mkdtempSync(join(tmpdir(), 'brevanto-core-e2e-'));
const dataHome = join(workDir, 'data');
const files = join(workDir, 'files');
for (const dir of [dataHome, files]) rmSync(dir, { recursive: true, force: true });
await import('node:fs').then((fs) => {
  fs.mkdirSync(dataHome);
  fs.mkdirSync(files);
});

const leaseText = [
  'COMMERCIAL LEASE AGREEMENT',
  'This Lease is made between Harbourview Properties LLC (Landlord) and Okafor Design Studio Inc. (Tenant).',
  '1. Premises. Landlord leases to Tenant the ground floor of 14 Wharf Street, comprising approximately 2,400 square feet.',
  '2. Term. The term begins on March 1 and ends on the last day of February five years later, unless ended earlier under this Lease.',
  '3. Rent. Tenant shall pay base rent of $7,200 per month, in advance, on the first day of each month, increasing by three percent on each anniversary.',
  '4. Security Deposit. Tenant shall deposit $14,400, which Landlord may apply to any unpaid rent or damage beyond ordinary wear and tear.',
  '5. Repairs. Landlord maintains the roof, structure and building systems; Tenant maintains the interior and its own fixtures.',
  '6. Assignment. Tenant may not assign this Lease or sublet the Premises without the prior written consent of Landlord, not to be unreasonably withheld.',
  '7. Default. If Tenant fails to pay rent within ten days after written notice, Landlord may terminate this Lease and recover possession.',
].join('\n\n');
const leasePath = join(files, 'lease.txt');
writeFileSync(leasePath, leaseText);
const quarantinedPath = join(files, 'side-letter.md');
writeFileSync(quarantinedPath, `# Side letter\n\nThe parties agree to the ${UNEMBEDDABLE} set out below, which is confidential.\n`);

// A PDF and a Word file made by a word processor (see e2e/fixtures/make_fixtures.sh).
const msaPath = join(files, 'msa.pdf');
const memoPath = join(files, 'memo.docx');
copyFileSync(join(UI_DIR, 'e2e', 'fixtures', 'msa.pdf'), msaPath);
copyFileSync(join(UI_DIR, 'e2e', 'fixtures', 'memo.docx'), memoPath);
const exportPath = join(workDir, 'exports', 'Harbourview report.pdf');
const CLIENT_MATTER = 'Harbourview — Okafor MSA';
const CAP_QUESTION = "What is the limit on each party's aggregate liability for indemnification?";
const BREACH_QUESTION = 'Within how many hours must Provider notify Customer of a security breach?';

const LOREM = (
  'lorem ipsum dolor sit amet consectetur adipiscing elit sed do eiusmod tempor incididunt ut labore et dolore magna ' +
  'aliqua enim ad minim veniam quis nostrud exercitation ullamco laboris nisi aliquip ex ea commodo consequat duis aute ' +
  'irure in reprehenderit voluptate velit esse cillum fugiat nulla pariatur excepteur sint occaecat cupidatat non proident'
).split(' ');

/** "p. 1" or "pp. 1–2", as the page and the report write a passage's pages. */
const pagesText = (pages) => (pages[0] === pages[1] ? `p. ${pages[0]}` : `pp. ${pages[0]}–${pages[1]}`);

/** The viewer's comparison of texts: one trailing "…" off, white space collapsed, ends trimmed. */
const normalized = (text) => text.replace(/…$/, '').replace(/\s+/g, ' ').trim();

let engine;
let core;
let browser;
let page;
let problems = [];
let ok = false;
try {
  engine = await startUntil(
    ENGINE,
    ['serve', '--host', '127.0.0.1', '--port', '0', '--fail-embed-substring', UNEMBEDDABLE],
    process.env,
    /listening on (http:\/\/127\.0\.0\.1:\d+)/,
    'the stand-in engine',
  );
  const engineUrl = engine.match[1];
  core = await startUntil(
    BIN,
    ['serve', '--port', '0'],
    { ...process.env, XDG_DATA_HOME: dataHome, OLLAMA_URL: engineUrl },
    /Brevanto is at (http:\/\/127\.0\.0\.1:\d+\/)#token=([0-9a-f]+)/,
    'brevanto serve',
  );
  const launchUrl = core.match[0].replace('Brevanto is at ', '').trim();
  const origin = core.match[1];
  const token = core.match[2];
  browser = await launchBrowser();
  page = await browser.context.newPage();
  problems = watchPage(page, origin);
  await page.goto(launchUrl);
  await page.locator('.sidebar').waitFor({ timeout: 20_000 });

  const invoke = (name, args = {}) => page.evaluate(([n, a]) => window.__BREVANTO__.invoke(n, a), [name, args]);
  const matterNames = () => page.locator('.matter-select .matter-name').allTextContents();
  const documentNames = () => page.locator('.document-name').allTextContents();
  const headerText = () => page.locator('.conversation-title').textContent();
  // Documents are listed from the moment their import starts; an import has
  // ended once its rows show no progress and "+ Add" is offered again.
  const importEnded = async () =>
    (await page.locator('.document-item.is-importing').count()) === 0 &&
    (await page.getByRole('button', { name: '+ Add' }).isEnabled());
  const pickFiles = (answer) =>
    page.evaluate((a) => {
      window.__BREVANTO__.dialog.open = async () => a;
    }, answer);
  const until = async (check, what, timeout = 15_000) => {
    const deadline = Date.now() + timeout;
    while (!(await check())) {
      if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
      await new Promise((r) => setTimeout(r, 100));
    }
  };
  // A failed test may leave a dialog open; the next one starts without it.
  const closeDialogs = async () => {
    for (let i = 0; i < 3 && (await page.getByRole('dialog').count()) > 0; i++) await page.keyboard.press('Escape');
  };
  const createMatter = async (name) => {
    await page.getByRole('button', { name: '+ New' }).click();
    await page.getByPlaceholder('New matter name…').fill(name);
    await page.getByPlaceholder('New matter name…').press('Enter');
    await until(async () => (await headerText()) === name, `${name} selected`);
  };

  ok = await runTests([
    [
      'the page runs inside the browser door and shows the seeded matters newest first',
      async () => {
        const listed = await invoke('list_matters');
        assert(listed.length > 0, 'the core seeded no matters');
        const stamps = listed.map((m) => m.createdAt);
        assertEqual(stamps, [...stamps].sort().reverse(), 'core order is newest first');
        assertEqual(await matterNames(), listed.map((m) => m.name), 'sidebar order');
        assertEqual(
          await page.locator('.matter-select .matter-count').allTextContents(),
          listed.map((m) => `${m.documentCount} doc${m.documentCount === 1 ? '' : 's'}`),
          'counts',
        );
        assertEqual(await headerText(), listed[0].name, 'first matter selected');
        const docs = await invoke('list_documents', { matterId: listed[0].id });
        await until(async () => (await documentNames()).length === docs.length, 'first matter documents');
        const status = (d) => (d.chunkCount > 0 ? 'indexed' : d.path ? 'unindexed' : 'sample');
        assertEqual(
          await page.locator('.status-dot').evaluateAll((els) => els.map((e) => e.className.replace('status-dot is-', ''))),
          docs.map(status),
          'status dots',
        );
        await screenshot(page, 'core-main');
      },
    ],
    [
      'creating and deleting a matter goes through the core',
      async () => {
        await createMatter('Okafor v. Lindqvist Holdings');
        const [first] = await invoke('list_matters');
        assertEqual([first.name, first.documentCount], ['Okafor v. Lindqvist Holdings', 0], 'core has the new matter first');
        assertEqual((await matterNames())[0], 'Okafor v. Lindqvist Holdings', 'sidebar has it first');

        await page.locator('.matter-row', { hasText: 'Okafor v. Lindqvist' }).hover();
        await page.getByRole('button', { name: 'Delete matter Okafor v. Lindqvist Holdings' }).click();
        await page.getByRole('button', { name: 'Delete', exact: true }).click();
        await until(async () => !(await matterNames()).includes('Okafor v. Lindqvist Holdings'), 'the row to go');
        const after = await invoke('list_matters');
        assert(!after.some((m) => m.id === first.id), 'the core still lists the deleted matter');
        const [entry] = await invoke('list_audit_log', { limit: 1 });
        assertEqual([entry.action, entry.detail, entry.matterId], ['matter_deleted', 'Okafor v. Lindqvist Holdings', null], 'audit entry');
        assertEqual(await headerText(), after[0].name, 'the first remaining matter is selected');
      },
    ],
    [
      'a cancelled dialog imports nothing; a real file is imported and indexed (green dot)',
      async () => {
        await createMatter('Harbourview lease');
        const [matter] = await invoke('list_matters');
        await pickFiles(null);
        await page.getByRole('button', { name: '+ Add' }).click();
        await page.getByRole('button', { name: '+ Add' }).waitFor();
        assertEqual(await invoke('list_documents', { matterId: matter.id }), [], 'nothing imported after cancel');

        await pickFiles(leasePath); // one path, not a list
        await page.getByRole('button', { name: '+ Add' }).click();
        await until(async () => (await documentNames()).includes('lease.txt') && (await importEnded()), 'lease.txt listed');
        const [stored] = await invoke('list_documents', { matterId: matter.id });
        assert(stored.chunkCount > 0, `the core did not index the file (${JSON.stringify(stored)})`);
        const dot = page.locator('.document-row', { hasText: 'lease.txt' }).locator('.status-dot');
        assertEqual(await dot.getAttribute('class'), 'status-dot is-indexed', 'green dot');
        assertEqual(
          await dot.getAttribute('title'),
          `Indexed · ${stored.chunkCount} passage${stored.chunkCount === 1 ? '' : 's'} searchable`,
          'tooltip',
        );
        assertEqual((await page.locator('.matter-select .matter-count').allTextContents())[0], '1 doc', 'count');
        await screenshot(page, 'core-imported');
      },
    ],
    [
      'a file the engine cannot embed stays unindexed, and its failed re-index shows the core\'s sentence',
      async () => {
        await pickFiles([quarantinedPath]);
        await page.getByRole('button', { name: '+ Add' }).click();
        await until(async () => (await documentNames()).includes('side-letter.md') && (await importEnded()), 'side-letter.md listed');
        const item = page.locator('.document-item', { hasText: 'side-letter.md' });
        assertEqual(await item.locator('.status-dot').getAttribute('class'), 'status-dot is-unindexed', 'amber dot');
        await item.getByRole('button', { name: 'Not indexed — re-index' }).click();
        const alert = item.getByRole('alert');
        await alert.waitFor({ timeout: 15_000 });
        const sentence = (await alert.textContent())?.trim() ?? '';
        assert(sentence.length > 0, 'the failed re-index showed no sentence');
        await item.getByRole('button', { name: 'Not indexed — re-index' }).waitFor();
        await screenshot(page, 'core-reindex-error');
      },
    ],
    [
      'a real PDF and DOCX are imported and indexed; answers cite them; a source opens with its passage highlighted in the full text',
      async () => {
        await createMatter(CLIENT_MATTER);
        const [matter] = await invoke('list_matters');
        await pickFiles([msaPath, memoPath]);
        await page.getByRole('button', { name: '+ Add' }).click();
        await until(async () => (await documentNames()).join() === 'msa.pdf,memo.docx' && (await importEnded()), 'both documents listed', 60_000);
        const stored = await invoke('list_documents', { matterId: matter.id });
        assert(stored.every((d) => d.chunkCount > 0), `both documents indexed: ${JSON.stringify(stored.map((d) => d.chunkCount))}`);
        assertEqual(
          await page.locator('.status-dot').evaluateAll((els) => els.map((e) => e.className)),
          ['status-dot is-indexed', 'status-dot is-indexed'],
          'green dots',
        );

        const answers = page.locator('.bubble-assistant:not(.bubble-typing)');
        const ask = async (question) => {
          const before = await answers.count();
          await page.getByPlaceholder('Ask this matter a question…').fill(question);
          await page.getByPlaceholder('Ask this matter a question…').press('Enter');
          await until(async () => (await answers.count()) > before, `the answer to "${question}"`, 60_000);
          return answers.last();
        };

        const capAnswer = await ask(CAP_QUESTION);
        assert((await capAnswer.locator('.bubble-text').textContent()).includes('9.4 Limitation'), 'the answer quotes clause 9.4');
        const messages = await invoke('list_messages', { matterId: matter.id });
        const storedAnswer = messages.at(-1);
        assertEqual([messages.at(-2).content, storedAnswer.role], [CAP_QUESTION, 'assistant'], 'the core stored the pair');
        assert(storedAnswer.citations.length > 0, 'the stored answer has citations');
        // Every source is listed under its prompt number, cited ones first, the rest folded away.
        await capAnswer.locator('.sources-more-label').evaluateAll((els) => els.forEach((e) => e.click()));
        const listed = await capAnswer.locator('.source').evaluateAll((els) =>
          els.map((el) => [
            el.querySelector('.source-number').firstChild.textContent,
            el.querySelector('.source-where').textContent,
            el.querySelector('.source-snippet').textContent,
          ]),
        );
        assertEqual(
          [...listed].sort((a, b) => Number(a[0].slice(1, -1)) - Number(b[0].slice(1, -1))),
          storedAnswer.citations.map((c, i) => [`[${i + 1}]`, `— ${c.docName} · ${c.locator}`, `“${c.snippet}”`]),
          'the sources shown are the stored citations, numbered in order, snippets between typographic quotes',
        );
        const best = storedAnswer.citations[0];
        assertEqual(best.docName, 'msa.pdf', 'the best passage comes from the PDF');
        await screenshot(page, 'core-conversation');

        await capAnswer.locator('.source-button').first().click();
        const viewer = page.getByRole('dialog', { name: 'Source document: msa.pdf' });
        // A PDF passage opens on its page; the text view shows the document's own lines.
        await viewer.locator('.page-image').waitFor({ timeout: 15_000 });
        await viewer.getByRole('button', { name: 'Text view' }).click();
        const mark = viewer.locator('mark');
        await mark.waitFor({ timeout: 15_000 });
        const shown = await mark.textContent();
        assert(normalized(shown).startsWith(normalized(best.snippet)), 'the cited passage is highlighted whole');
        // The core counts the offset in UTF-16 units; "§" and "—" before the passage must not shift the cut.
        const view = await invoke('get_document_view', {
          documentId: best.docId,
          snippet: best.snippet,
          ordinal: Number(best.locator.replace('excerpt ', '')),
        });
        assertEqual(view.mode, 'full', 'the full text is shown');
        assertEqual(shown, view.text.slice(view.passageOffset, view.passageOffset + view.passageLen), 'the mark is the core\'s passage');
        const before = view.text.slice(0, view.passageOffset);
        assert(before.includes('§') && before.includes('—'), '"§" and "—" come before the passage');
        assertEqual(await viewer.locator('.viewer-text').textContent(), view.text, 'the whole text is shown, its lines kept');
        assert(view.text.includes('\n'), 'the text keeps its line breaks');
        assertEqual(await viewer.locator('.viewer-note').count(), 0, 'no note: the file is there and the passage was found');
        const box = await mark.boundingBox();
        const body = await viewer.locator('.viewer-body').boundingBox();
        assert(box && body && box.y < body.y + body.height && box.y + box.height > body.y, 'the passage is in view');
        await screenshot(page, 'core-viewer');
        await page.keyboard.press('Escape');
        await viewer.waitFor({ state: 'detached' });

        const breachAnswer = await ask(BREACH_QUESTION);
        assert((await breachAnswer.locator('.bubble-text').textContent()).includes('seventy-two hours'), 'the answer quotes the memo');
        const breachCitations = (await invoke('list_messages', { matterId: matter.id })).at(-1).citations;
        const memoIndex = breachCitations.findIndex((c) => c.docName === 'memo.docx');
        assert(memoIndex >= 0, 'the memo is cited');
        await breachAnswer.locator('.sources-more-label').evaluateAll((els) => els.forEach((e) => e.click()));
        await breachAnswer.locator('.source', { hasText: `[${memoIndex + 1}]` }).locator('.source-button').click();
        const memoViewer = page.getByRole('dialog', { name: 'Source document: memo.docx' });
        await memoViewer.locator('mark').waitFor({ timeout: 15_000 });
        const memoMark = normalized(await memoViewer.locator('mark').textContent());
        assert(memoMark.startsWith(normalized(breachCitations[memoIndex].snippet)), `the memo passage is highlighted whole: ${memoMark}`);
        await screenshot(page, 'core-viewer-docx');
        await page.keyboard.press('Escape');
      },
    ],
    [
      'the conversation is exported through the save dialog to a PDF that pdftotext reads',
      async () => {
        await closeDialogs();
        mkdirSync(join(workDir, 'exports'), { recursive: true });
        await page.evaluate((dest) => {
          window.__saveOptions = [];
          window.__BREVANTO__.dialog.save = async (options) => {
            window.__saveOptions.push(options);
            return dest;
          };
        }, exportPath);
        await page.getByRole('button', { name: 'Export PDF' }).click();
        await until(() => existsSync(exportPath), 'the exported file', 30_000);
        await page.getByRole('button', { name: 'Export PDF' }).waitFor();
        assertEqual(
          await page.evaluate(() => window.__saveOptions),
          [{ defaultPath: 'Harbourview_Okafor_MSA.pdf', filters: [{ name: 'PDF', extensions: ['pdf'] }] }],
          'save dialog options',
        );
        const text = normalized(execFileSync('pdftotext', ['-enc', 'UTF-8', exportPath, '-'], { encoding: 'utf8' }));
        // The report's built-in fonts print dashes, middle dots and curly quotes as their ASCII stand-ins.
        const plain = (t) =>
          t
            .replace(/…/g, '...')
            .replace(/[\u2013\u2014\u2022\u00b7]/g, '-')
            .replace(/[\u2018\u2019]/g, "'")
            .replace(/[\u201c\u201d]/g, '"');
        const messages = await invoke('list_messages', { matterId: (await invoke('list_matters'))[0].id });
        const firstSource = messages.find((m) => m.citations.length > 0).citations[0];
        for (const part of [
          CLIENT_MATTER,
          CAP_QUESTION,
          BREACH_QUESTION,
          '9.4 Limitation',
          'seventy-two hours',
          `— ${firstSource.docName} · ${firstSource.locator}`,
          // Numbered as the prompt numbered it, with its pages.
          `[1] — ${firstSource.docName} · ${firstSource.locator} · ${pagesText(firstSource.pages)}`,
        ].map(plain)) {
          assert(text.includes(part), `the report holds "${part}"; pdftotext read: ${text.slice(0, 600)}`);
        }
      },
    ],
    [
      'the audit dialog lists the import, the questions and the export',
      async () => {
        await closeDialogs();
        await page.getByRole('button', { name: 'Audit log' }).click();
        const dialog = page.getByRole('dialog', { name: 'AI audit log' });
        await dialog.locator('.audit-row').first().waitFor();
        const rows = await dialog.locator('.audit-row').evaluateAll((els) =>
          els.map((row) => [
            row.querySelector('.audit-action').textContent,
            row.querySelector('.audit-chip').textContent,
            row.querySelector('.audit-detail').textContent,
            row.querySelector('.audit-matter').textContent,
          ]),
        );
        assertEqual(
          rows.slice(0, 4),
          [
            ['Conversation exported', ' On-device', CLIENT_MATTER, CLIENT_MATTER],
            ['Question answered', ' On-device', BREACH_QUESTION, `${CLIENT_MATTER} · qwen3:8b`],
            ['Question answered', ' On-device', CAP_QUESTION, `${CLIENT_MATTER} · qwen3:8b`],
            ['Documents imported', ' On-device', '2 file(s): msa.pdf, memo.docx', `${CLIENT_MATTER} · nomic-embed-text`],
          ],
          'the newest entries',
        );
        assert(
          rows.some(([action, , detail, line]) => action === 'Matter deleted' && detail === 'Okafor v. Lindqvist Holdings' && line === '—'),
          'the deleted matter shows "—"',
        );
        await screenshot(page, 'core-audit');
        await page.getByRole('button', { name: 'Close audit log' }).click();
        await dialog.waitFor({ state: 'detached' });
      },
    ],
    [
      'the settings dialog saves through the core, and a logo can be set and reset',
      async () => {
        await closeDialogs();
        await page.getByRole('button', { name: 'Settings', exact: true }).click();
        const dialog = page.getByRole('dialog', { name: 'Settings' });
        await dialog.getByLabel('Answer model').waitFor();
        assertEqual(await dialog.locator('.footer-version').textContent(), `Brevanto ${PAGE_VERSION}`, 'the version, no "preview build"');
        await dialog.getByRole('button', { name: 'Test connection' }).click();
        await dialog.locator('.test-line.is-ok').waitFor({ timeout: 15_000 });
        await dialog.getByLabel('Answer model').fill('  qwen3:8b  ');
        await dialog.getByRole('button', { name: 'Save settings' }).click();
        await dialog.waitFor({ state: 'detached' });
        const settings = await invoke('get_settings');
        assertEqual([settings.genModel, settings.hasClaudeKey], ['qwen3:8b', false], 'saved (trimmed by the core), no key touched');

        const logo = join(files, 'firm-logo.png');
        copyFileSync(join(UI_DIR, 'e2e', 'fixtures', 'logo.png'), logo);
        await pickFiles(msaPath);
        await page.getByRole('button', { name: 'Settings', exact: true }).click();
        const card = dialog.locator('.logo-card');
        await card.getByRole('button', { name: 'Upload logo' }).click();
        await dialog
          .getByRole('alert')
          .filter({ hasText: "That file doesn't look like a supported image (PNG or JPEG). Try a different file." })
          .waitFor({ timeout: 15_000 });
        await pickFiles(logo);
        await card.getByRole('button', { name: 'Upload logo' }).click();
        await card.getByText('firm-logo.png uploaded').waitFor({ timeout: 15_000 });
        assertEqual(await dialog.getByRole('alert').count(), 0, 'the next logo action clears the error');
        await card.getByRole('button', { name: 'Reset' }).click();
        await card.getByText(/^Logo removed on /).waitFor({ timeout: 15_000 });
        assertEqual((await invoke('get_settings')).hasLogo, false, 'the core has no logo after the reset');
        await page.keyboard.press('Escape');
      },
    ],
    [
      'the token never leaves the page: no cookie, a clean address, nothing for another local server',
      async () => {
        await closeDialogs();
        assertEqual(await page.evaluate(() => document.cookie), '', 'the page\'s cookies');
        assertEqual(new URL(page.url()).hash, '', 'the address bar after start');
        // Cookies are shared by every port of a host; a visit to another local
        // server must carry nothing of the door's.
        const seen = [];
        const other = createServer((req, res) => {
          seen.push(`${req.url} ${JSON.stringify(req.headers)}`);
          res.end('other');
        });
        await new Promise((done) => other.listen(0, '127.0.0.1', done));
        try {
          const visit = await browser.context.newPage();
          await visit.goto(`http://127.0.0.1:${other.address().port}/`);
          await visit.close();
        } finally {
          // The browser keeps its connection for later; close it with the server.
          other.closeAllConnections();
          await new Promise((done) => other.close(done));
        }
        assert(seen.length > 0, 'the other server was visited');
        for (const request of seen) {
          assert(!request.includes(token) && !/brevanto/i.test(request), `the other server saw ${request}`);
        }
        // A reload keeps the tab talking to the core.
        await page.reload();
        await page.locator('.sidebar').waitFor({ timeout: 20_000 });
        assert((await invoke('list_matters')).length > 0, 'the reloaded page lists matters');
      },
    ],
    [
      'failures of the core show as alerts: an export to a folder that cannot be written, and showing an exported file that is gone',
      async () => {
        await closeDialogs();
        const setSaveAnswer = (dest) =>
          page.evaluate((d) => {
            window.__BREVANTO__.dialog.save = async () => d;
          }, dest);
        const blocked = join(leasePath, 'report.pdf'); // a "folder" that is a file
        await setSaveAnswer(blocked);
        await page.getByRole('button', { name: 'Export PDF' }).click();
        const failure = page.getByRole('alert').filter({ hasText: 'Could not export the PDF' });
        await failure.waitFor({ timeout: 30_000 });
        const sentence = (await failure.locator('.notice-detail').textContent()).trim();
        assert(sentence.startsWith('Could not write PDF'), `the core's sentence is shown: ${sentence}`);
        assert(await page.getByRole('button', { name: 'Export PDF' }).isEnabled(), 'the button is back');
        await screenshot(page, 'core-export-failed');
        await failure.getByRole('button', { name: 'Dismiss notification' }).click();

        const written = join(workDir, 'exports', 'second report.pdf');
        await setSaveAnswer(written);
        await page.getByRole('button', { name: 'Export PDF' }).click();
        const done = page.getByRole('status').filter({ hasText: 'PDF exported' });
        await done.getByText(written).waitFor({ timeout: 30_000 });
        await done.hover(); // held while the file goes
        assert(existsSync(written), 'the notice names the file written');
        rmSync(written);
        await done.getByRole('button', { name: 'Show in folder' }).click();
        await page.getByRole('alert').filter({ hasText: 'Could not show the file' }).getByText('That file no longer exists.').waitFor({ timeout: 15_000 });
        await screenshot(page, 'core-reveal-failed');
        const dismiss = page.getByRole('button', { name: 'Dismiss notification' });
        while ((await dismiss.count()) > 0) await dismiss.first().click();
      },
    ],
    [
      'a question the core cannot answer is marked as an error, and Retry sends it again',
      async () => {
        await closeDialogs();
        const [matter] = await invoke('list_matters');
        const storedBefore = await invoke('list_messages', { matterId: matter.id });
        const question = `What does the ${UNEMBEDDABLE} provide?`;
        await page.getByPlaceholder('Ask this matter a question…').fill(question);
        await page.getByPlaceholder('Ask this matter a question…').press('Enter');
        const error = page.locator('.message-list').getByRole('alert');
        await error.waitFor({ timeout: 60_000 });
        const first = (await error.textContent()).trim();
        assert(first.startsWith('Something went wrong: '), `the core's failure, marked: ${first}`);
        await screenshot(page, 'core-question-failed');
        await error.getByRole('button', { name: 'Retry' }).click();
        await page.locator('.bubble-typing').waitFor({ state: 'detached', timeout: 60_000 });
        await error.waitFor({ timeout: 60_000 });
        assertEqual(
          await page.locator('.bubble-user').evaluateAll((els, q) => els.filter((el) => el.textContent === q).length, question),
          1,
          'the question shows once after the retry',
        );
        const stored = await invoke('list_messages', { matterId: matter.id });
        assertEqual(
          stored.slice(storedBefore.length).map((m) => [m.role, m.content]),
          [
            ['user', question],
            ['user', question],
          ],
          'each attempt reached the core; neither was answered',
        );
      },
    ],
    [
      'the engine chip turns from green when the engine stops, says why, and turns back when it answers again',
      async () => {
        await closeDialogs();
        const chip = page.locator('.status-chip');
        const focusWindow = () => page.evaluate(() => window.dispatchEvent(new Event('focus')));
        assertEqual(await chip.getAttribute('class'), 'status-chip is-local', 'green while the engine answers');
        await stop(engine.child);
        await focusWindow();
        await until(async () => (await chip.getAttribute('class')) === 'status-chip is-down', 'the chip to turn', 20_000);
        const reason = await chip.getAttribute('title');
        assert(reason.includes(engineUrl), `the reason names the engine's address: ${reason}`);
        await screenshot(page, 'core-engine-down');
        engine = await startUntil(
          ENGINE,
          ['serve', '--host', '127.0.0.1', '--port', new URL(engineUrl).port, '--fail-embed-substring', UNEMBEDDABLE],
          process.env,
          /listening on (http:\/\/127\.0\.0\.1:\d+)/,
          'the stand-in engine, again',
        );
        await focusWindow();
        await until(async () => (await chip.getAttribute('class')) === 'status-chip is-local', 'the chip to turn back', 20_000);
      },
    ],
    [
      'a marker in the answer opens the cited page of a multi-page PDF, its highlight boxes over the passage\'s words',
      async () => {
        await closeDialogs();
        // A four-page contract printed by the browser: its text layer is real.
        const contractPath = join(files, 'supply-contract.pdf');
        const filler = (seed) =>
          Array.from({ length: 150 }, (_, i) => LOREM[(i * 7 + seed) % LOREM.length]).join(' ') + '.';
        const termination = (words) =>
          `Termination. Either party may terminate this Agreement by giving ${words} written notice of termination ` +
          'to the other party. Notice of termination must be given in writing and delivered to the address for ' +
          'notices; a party that terminates this Agreement shall pay for goods delivered before the notice of ' +
          'termination takes effect.';
        const pages = [
          `<h1>SUPPLY CONTRACT</h1><p>${filler(1)}</p>`,
          `<p>${filler(2)}</p><p>${termination('ninety days')}</p>`,
          `<p>${filler(3)}</p><p>${filler(4)}</p>`,
          `<p>${termination('sixty days')} ${termination('thirty days in an emergency')}</p>`,
        ];
        const printer = await browser.context.newPage();
        await printer.setContent(
          `<html><body style="font: 12pt serif">${pages.map((p) => `<section style="break-after: page">${p}</section>`).join('')}</body></html>`,
        );
        await printer.pdf({ path: contractPath, format: 'Letter', margin: { top: '1in', bottom: '1in', left: '1in', right: '1in' } });
        await printer.close();
        const pageTotal = Number(/Pages:\s+(\d+)/.exec(execFileSync('pdfinfo', [contractPath], { encoding: 'utf8' }))[1]);
        assert(pageTotal >= 4, `the contract has ${pageTotal} pages`);

        await createMatter('Supply contract');
        const [matter] = await invoke('list_matters');
        await pickFiles([contractPath]);
        await page.getByRole('button', { name: '+ Add' }).click();
        await until(async () => (await documentNames()).includes('supply-contract.pdf') && (await importEnded()), 'the contract listed', 60_000);
        const answers = page.locator('.bubble-assistant:not(.bubble-typing)');
        // A low window, so that the answer is taller than the conversation's view.
        await page.setViewportSize({ width: VIEWPORT.width, height: 480 });
        await page.getByPlaceholder('Ask this matter a question…').fill('How much written notice of termination must a party give?');
        await page.getByPlaceholder('Ask this matter a question…').press('Enter');
        await until(async () => (await answers.count()) > 0, 'the answer', 60_000);
        const answer = answers.last();
        // The new answer is shown from its start, not scrolled to its end.
        const placement = () =>
          page.locator('.message-scroll').evaluate((el) => {
            const last = el.querySelector('.message-list > li:last-child');
            return {
              offset: last.getBoundingClientRect().top - el.getBoundingClientRect().top,
              taller: last.getBoundingClientRect().height > el.clientHeight,
            };
          });
        let seen = null;
        await until(async () => {
          seen = await placement();
          return seen.taller && seen.offset >= 0 && seen.offset < 40;
        }, "the new answer's start at the top of the conversation").catch((error) => {
          throw new Error(`${error.message}: ${JSON.stringify(seen)}`);
        });
        await page.setViewportSize(VIEWPORT);
        const [stored] = (await invoke('list_messages', { matterId: matter.id })).slice(-1);
        assert(stored.citations.length >= 2, 'two or more sources');
        assert(stored.citations.every((c) => Array.isArray(c.pages) && c.pages[0] >= 1 && c.pages[1] >= c.pages[0]), 'every citation has its pages');
        assert(stored.content.includes('[2]'), `the answer cites [2]: ${stored.content}`);
        const cited = stored.citations[1];
        assertEqual(
          await answer.locator('.source.is-cited', { hasText: '[2]' }).locator('.source-pages').textContent(),
          pagesText(cited.pages),
          'the cited source shows its pages',
        );

        await answer.getByRole('button', { name: /^Source 2:/ }).first().click();
        const viewer = page.getByRole('dialog', { name: 'Source document: supply-contract.pdf' });
        await viewer.locator('.page-highlight').first().waitFor({ timeout: 30_000 });
        const pageNo = cited.pages[0];
        assertEqual(await viewer.locator('.page-count').textContent(), `Page ${pageNo} of ${pageTotal}`, 'the cited page is shown');
        await screenshot(page, 'core-viewer-page');

        // The highlights, in points of the page, against the words pdftotext finds there.
        const image = await viewer.locator('.page-image').boundingBox();
        const boxes = await viewer.locator('.page-highlight').evaluateAll((els) =>
          els.map((el) => {
            const r = el.getBoundingClientRect();
            return [r.x, r.y, r.width, r.height];
          }),
        );
        const bbox = execFileSync('pdftotext', ['-bbox', '-f', String(pageNo), '-l', String(pageNo), contractPath, '-'], { encoding: 'utf8' });
        const [, pageWidth, pageHeight] = /<page width="([\d.]+)" height="([\d.]+)"/.exec(bbox).map(Number);
        const words = [...bbox.matchAll(/<word xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" yMax="([\d.]+)">([^<]*)<\/word>/g)].map(
          (m) => ({ x: (+m[1] + +m[3]) / 2, y: (+m[2] + +m[4]) / 2, text: m[5] }),
        );
        const view = await invoke('get_document_view', {
          documentId: cited.docId,
          snippet: cited.snippet,
          ordinal: Number(cited.locator.replace('excerpt ', '')),
        });
        const bare = (w) => w.toLowerCase().replace(/[^a-z0-9]/g, '');
        const passageWords = new Set(
          view.text.slice(view.passageOffset, view.passageOffset + view.passageLen).split(/\s+/).map(bare),
        );
        const sx = pageWidth / image.width;
        const sy = pageHeight / image.height;
        let covered = 0;
        for (const [x, y, w, h] of boxes) {
          const [left, top, right, bottom] = [(x - image.x) * sx, (y - image.y) * sy, (x + w - image.x) * sx, (y + h - image.y) * sy];
          const inside = words.filter((word) => word.x >= left && word.x <= right && word.y >= top && word.y <= bottom);
          assert(inside.length > 0, `a highlight at ${[left, top, right, bottom].map(Math.round)} covers no word`);
          for (const word of inside) assert(passageWords.has(bare(word.text)), `the highlight covers "${word.text}", not in the passage`);
          covered += inside.length;
        }
        assert(covered >= 20, `the highlights cover the passage's words on the page (${covered})`);

        // Paging: the arrow keys and the buttons, within the document's pages.
        await page.keyboard.press('ArrowRight');
        await until(async () => (await viewer.locator('.page-count').textContent()) === `Page ${pageNo + 1} of ${pageTotal}`, 'the next page', 15_000);
        await viewer.getByRole('button', { name: 'Previous page' }).click();
        await until(async () => (await viewer.locator('.page-count').textContent()) === `Page ${pageNo} of ${pageTotal}`, 'back', 15_000);
        await viewer.getByRole('button', { name: 'Zoom in' }).click();
        assertEqual(await viewer.locator('.page-zoom').textContent(), '125%', 'zoomed in');
        await page.keyboard.press('Escape');
        await viewer.waitFor({ state: 'detached' });
      },
    ],
    [
      'the page made no request outside the door and logged no error',
      async () => {
        assert(problems.length === 0, problems.join('\n'));
      },
    ],
  ]);
} catch (error) {
  console.log(`  ✗ setting up: ${error?.stack ?? error}`);
  if (problems.length) console.log(`      the page: ${problems.join('\n      ')}`);
  if (page) console.log(`      screenshot: ${await screenshot(page, 'core-setup-failure').catch(() => 'none')}`);
  console.log('0 passed, 1 failed');
} finally {
  await browser?.close();
  await stop(core?.child);
  await stop(engine?.child);
  rmSync(workDir, { recursive: true, force: true });
}
process.exit(ok ? 0 : 1);
