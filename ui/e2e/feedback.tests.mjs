// Browser tests of what the page tells the user beyond the happy path:
// failures and finished exports as notices, unanswered questions with Retry,
// where the keyboard focus lands, text that is cut, the thin states (an empty
// matter, a short window with many documents), the engine chip, the version
// line, the setup card and the start-up words.
import { PAGE_VERSION, SMALL_VIEWPORT, assert, assertEqual, screenshot } from './lib.mjs';
import {
  calls,
  documentNames,
  emit as emitEvent,
  header,
  held as heldCall,
  matterButton,
  matterNames,
  questionField as field,
} from './parts.mjs';
import { doc, message, scripted } from './scripted.mjs';

const alert = (page, title) => page.getByRole('alert').filter({ hasText: title });
/** The focused element, as its accessible name or text. */
const focused = (page) =>
  page.evaluate(() => {
    const el = document.activeElement;
    return el === document.body ? '(body)' : (el?.getAttribute('aria-label') ?? el?.textContent?.trim() ?? el?.tagName);
  });

/**
 * Every element in the page whose text is cut (an ellipsis or a clipped
 * line) without a tooltip that holds its whole text, and, for the check's own
 * sake, those that have one.
 */
function cutTexts(page) {
  return page.evaluate(() => {
    const cut = [];
    for (const el of document.body.querySelectorAll('*')) {
      if (el.children.length > 0 || !el.textContent?.trim()) continue;
      const style = getComputedStyle(el);
      if (style.overflowX === 'visible' && style.overflowY === 'visible') continue;
      if (el.scrollWidth <= el.clientWidth + 1 && el.scrollHeight <= el.clientHeight + 1) continue;
      const text = el.textContent.trim();
      const tip = el.closest('[title]')?.getAttribute('title');
      cut.push({ text, readable: tip === text });
    }
    return { unreadable: cut.filter((c) => !c.readable).map((c) => c.text), withTooltip: cut.filter((c) => c.readable).map((c) => c.text) };
  });
}

/** How many of a list's rows are wholly inside its visible box. */
function wholeRows(list) {
  return list.evaluate((el) => {
    const box = el.getBoundingClientRect();
    return [...el.children].filter((row) => {
      const r = row.getBoundingClientRect();
      return r.top >= box.top - 0.5 && r.bottom <= box.bottom + 0.5;
    }).length;
  });
}

const LONG_MATTER = 'Harbourview Properties LLC v. Okafor Design Studio Incorporated — commercial lease dispute (2025)';
const LONG_DOCUMENT = 'Exhibit 14 — Deposition transcript of the landlord’s property manager, volume two (certified copy).pdf';
const LONG_QUESTION =
  'Under the lease and the side letter, may the tenant assign the lease to an affiliate without consent, and if the landlord refuses, what remedies does the tenant have before the term ends, including any right to terminate early or to sublet part of the premises?';
const LONG_SAVE_ERROR =
  'Could not save to the system keychain: the Secret Service refused the request because the login collection is locked and the unlock prompt was dismissed; unlock the collection, then save again.';

export function feedbackTests({ openPage, previewQuick, until, noProblems }) {
  return [
    // ---------- Failures and finished work ----------
    [
      'with a shell bridge: a failed export says why in an alert; a finished one names the file and shows it in its folder through the opener',
      async () => {
        const { page, problems } = await openPage(
          scripted({
            messages: [message('m1', 'A', 'Hello.')],
            failOnce: { export_matter_pdf: 1 },
            failures: { export_matter_pdf: 'Could not write PDF: Permission denied' },
            delays: { 'export_matter_pdf:A': 300 },
          }),
        );
        await page.locator('.bubble').waitFor();
        const exportButton = page.getByRole('button', { name: 'Export PDF' });
        await page.evaluate(() => window.__setSaveAnswer('/read-only/Alpha.pdf'));
        await exportButton.focus();
        await page.keyboard.press('Enter');
        const failure = alert(page, 'Could not export the PDF');
        await failure.getByText('Could not write PDF: Permission denied').waitFor();
        assert(await exportButton.isEnabled(), 'the button is available again');
        await until(async () => (await focused(page)) === 'Export PDF', 'the focus back on the button');
        await screenshot(page, 'notice-export-failed');
        await failure.getByRole('button', { name: 'Dismiss notification' }).click();
        await failure.waitFor({ state: 'detached' });

        await page.evaluate(() => window.__setSaveAnswer('/Users/you/Reports/Alpha.pdf'));
        await exportButton.click();
        const done = page.getByRole('status').filter({ hasText: 'PDF exported' });
        await done.getByText('/Users/you/Reports/Alpha.pdf').waitFor();
        assertEqual(await page.getByRole('alert').count(), 0, 'a success is not an alert');
        await screenshot(page, 'notice-exported');
        await done.getByRole('button', { name: 'Show in folder' }).click();
        await until(async () => (await calls(page, 'opener.reveal')).length === 1, 'the opener');
        assertEqual((await calls(page, 'opener.reveal'))[0].args, { path: '/Users/you/Reports/Alpha.pdf' }, 'the exported file is shown');

        await page.evaluate(() => window.__setRevealFailure('That file no longer exists.'));
        await done.getByRole('button', { name: 'Show in folder' }).click();
        await alert(page, 'Could not show the file').getByText('That file no longer exists.').waitFor();
        noProblems(problems);
        await page.close();
      },
    ],
    [
      'a success notice leaves by itself after a while, but not while the pointer rests on it; failures stay',
      async () => {
        // The page's timers run on Playwright's clock, moved on by hand.
        const { page, problems } = await openPage(undefined, (p) => p.clock.install());
        await page.getByRole('button', { name: "Skip — I'll use Cloud assist instead" }).click();
        await page.getByRole('dialog', { name: 'Settings' }).waitFor();
        await page.keyboard.press('Escape');
        await page.getByText('Welcome to Brevanto.', { exact: false }).waitFor();
        const exported = page.getByRole('status').filter({ hasText: 'PDF exported' });
        const exportOnce = async () => {
          await page.getByRole('button', { name: 'Export PDF' }).click();
          await page.clock.runFor(400); // the preview's export takes 300 ms
          await exported.waitFor();
        };
        await exportOnce();
        await page.clock.runFor(7_000);
        assert(await exported.isVisible(), 'still there after 7 s');
        await page.clock.runFor(1_500);
        await exported.waitFor({ state: 'detached' });

        await exportOnce();
        await exported.hover();
        await page.clock.runFor(20_000);
        assert(await exported.isVisible(), 'held while the pointer rests on it');
        await page.mouse.move(400, 400);
        await page.clock.runFor(8_500);
        await exported.waitFor({ state: 'detached' });
        noProblems(problems);
        await page.close();
      },
    ],
    [
      'with a shell bridge: failed add, create and delete say why; nothing is lost: the typed name comes back, the rows stay',
      async () => {
        const { page, problems } = await openPage(
          scripted({
            failOnce: { import_documents: 1, create_matter: 1, delete_matter: 1, delete_document: 1 },
            failures: {
              import_documents: 'Could not read /cases/brief.pdf: Permission denied',
              create_matter: 'database is locked',
              delete_matter: 'database is locked',
              delete_document: 'disk I/O error',
            },
          }),
        );
        await until(async () => (await documentNames(page)).length === 2, 'Alpha documents');

        await page.evaluate(() => window.__setDialogAnswer(['/cases/brief.pdf']));
        await page.getByRole('button', { name: '+ Add' }).click();
        await alert(page, 'Could not add the documents').getByText('Could not read /cases/brief.pdf: Permission denied').waitFor();
        assert(await page.getByRole('button', { name: '+ Add' }).isEnabled(), '+ Add is available again');
        assertEqual(await documentNames(page), ['alpha-lease.pdf', 'alpha-notes.txt'], 'the documents as they were');

        await page.getByRole('button', { name: '+ New' }).click();
        const nameField = page.getByPlaceholder('New matter name…');
        await nameField.fill('Okafor v. Lindqvist');
        await nameField.press('Enter');
        await alert(page, 'Could not create the matter').getByText('database is locked').waitFor();
        await until(async () => (await nameField.isVisible()) && (await nameField.inputValue()) === 'Okafor v. Lindqvist', 'the name back in the field');
        assert(await nameField.evaluate((el) => el === document.activeElement), 'the field has the focus again');
        assertEqual(await matterNames(page), ['Alpha matter', 'Beta matter'], 'no matter was added');
        await screenshot(page, 'notice-create-failed');
        await nameField.press('Enter');
        await until(async () => (await header(page).textContent()) === 'Okafor v. Lindqvist', 'created on the second try');

        await page.locator('.matter-row', { hasText: 'Beta matter' }).hover();
        await page.getByRole('button', { name: 'Delete matter Beta matter' }).click();
        await page.getByRole('button', { name: 'Delete', exact: true }).click();
        await alert(page, 'Could not delete “Beta matter”').getByText('database is locked').waitFor();
        assertEqual(await matterNames(page), ['Okafor v. Lindqvist', 'Alpha matter', 'Beta matter'], 'the matter stays');

        await matterButton(page, 'Alpha matter').click();
        await until(async () => (await documentNames(page)).length === 2, 'Alpha documents again');
        await page.locator('.document-row', { hasText: 'alpha-notes.txt' }).hover();
        await page.getByRole('button', { name: 'Remove document alpha-notes.txt' }).click();
        await page.getByRole('button', { name: 'Remove', exact: true }).click();
        await alert(page, 'Could not remove “alpha-notes.txt”').getByText('disk I/O error').waitFor();
        assertEqual(await documentNames(page), ['alpha-lease.pdf', 'alpha-notes.txt'], 'the document stays');
        assertEqual(await page.locator('.notice-card').count(), 3, 'at most three notices at once');
        noProblems(problems);
        await page.close();
      },
    ],
    [
      'with a shell bridge: an unanswered question is marked as an error with Retry, which sends it again; a failure in a matter left behind becomes a notice naming it',
      async () => {
        const { page, problems } = await openPage(
          scripted({
            messages: [message('m1', 'A', 'An earlier answer.')],
            failOnce: { ask: 2 },
            failures: { ask: 'The request to the local engine timed out.' },
            delays: { 'ask:A': 600 },
          }),
        );
        await page.locator('.bubble').waitFor();
        const question = 'What is the notice period?';
        const userBubbles = () => page.locator('.bubble-user').allTextContents();
        const errorBubble = page.locator('.message-list').getByRole('alert');
        await field(page).fill(question);
        await field(page).press('Enter');
        await errorBubble.getByText(`Something went wrong: The request to the local engine timed out.`).waitFor();
        const [answerBg, errorBg] = await page
          .locator('.bubble-assistant')
          .evaluateAll((els) => els.map((el) => getComputedStyle(el).backgroundColor));
        assert(answerBg !== errorBg, `the error does not look like an answer (${answerBg} / ${errorBg})`);
        await screenshot(page, 'conversation-error');

        await errorBubble.getByRole('button', { name: 'Retry' }).click();
        await page.locator('.bubble-typing').waitFor();
        assertEqual(await userBubbles(), [question], 'the failed attempt leaves; the question is pending once');
        assertEqual(await errorBubble.count(), 0, 'the old notice is gone');
        await until(async () => (await focused(page)) === 'Question', 'the focus in the question field');
        await errorBubble.waitFor(); // the second attempt fails too
        assertEqual([await userBubbles(), await errorBubble.count()], [[question], 1], 'one question, one notice');
        await errorBubble.getByRole('button', { name: 'Retry' }).click();
        await page.getByText(`Answer to: ${question}`).waitFor();
        assertEqual(await errorBubble.count(), 0, 'no notice after the answer');
        assertEqual(
          (await calls(page, 'ask')).map((c) => c.args),
          Array(3).fill({ matterId: 'A', question, useCloud: false }),
          'the same question each time',
        );

        await page.evaluate(() => window.__failNext('ask', 'The local engine stopped while answering.'));
        await field(page).fill('And the cure period?');
        await field(page).press('Enter');
        await matterButton(page, 'Beta matter').click();
        await alert(page, 'Your question in “Alpha matter” was not answered')
          .getByText('The local engine stopped while answering.')
          .waitFor();
        assertEqual(await page.locator('.bubble-error').count(), 0, 'nothing of it in Beta');
        noProblems(problems);
        await page.close();
      },
    ],

    // ---------- Focus ----------
    [
      'keyboard focus lands on a sensible element: closing the settings that Skip opened, Escape and Enter in the new-matter field, deleting a matter and a document',
      async () => {
        const { page, problems } = await openPage();
        const skip = page.getByRole('button', { name: "Skip — I'll use Cloud assist instead" });
        await skip.focus();
        await page.keyboard.press('Enter');
        await page.getByRole('dialog', { name: 'Settings' }).waitFor();
        await page.keyboard.press('Escape');
        await until(async () => (await focused(page)) === 'Settings', 'the focus on the Settings button');

        await page.getByRole('button', { name: '+ New' }).focus();
        await page.keyboard.press('Enter');
        await page.keyboard.type('Draft');
        await page.keyboard.press('Escape');
        await until(async () => (await focused(page)) === '+ New', 'Escape: the focus on "+ New"');
        await page.keyboard.press('Enter');
        await page.keyboard.press('Control+A');
        await page.keyboard.type('Keyboard matter');
        await page.keyboard.press('Enter');
        await until(async () => (await focused(page)) === 'Keyboard matter0 docs', 'Enter: the focus on the new matter');

        // Delete it from the keyboard: its trash, then Delete (Cancel has the focus first).
        await page.keyboard.press('Tab');
        assertEqual(await focused(page), 'Delete matter Keyboard matter', 'the trash');
        await page.keyboard.press('Enter');
        await page.keyboard.press('Shift+Tab');
        assertEqual(await focused(page), 'Delete', 'the Delete button');
        await page.keyboard.press('Enter');
        await until(async () => !(await matterNames(page)).includes('Keyboard matter'), 'the matter to go');
        await until(async () => (await focused(page)) === 'Johnson v. Meridian3 docs', 'the focus on the next matter');

        // The same for a document.
        await page.keyboard.press('Enter');
        await until(async () => (await documentNames(page)).length === 3, 'Johnson documents');
        await page.getByRole('button', { name: 'Remove document MSA.pdf' }).focus();
        await page.keyboard.press('Enter');
        await page.keyboard.press('Shift+Tab');
        await page.keyboard.press('Enter');
        await until(async () => (await documentNames(page)).length === 2, 'the document to go');
        await until(async () => (await focused(page)) === 'Remove document Complaint.pdf', 'the focus on the next document');
        noProblems(problems);
        await page.close();
      },
    ],

    // ---------- Cut text ----------
    [
      'with a shell bridge at 900×600: every cut text can be read — matter and document names, the viewer heading, audit details, the settings save error',
      async () => {
        const cite = { docId: 'a1', docName: LONG_DOCUMENT, locator: 'excerpt 3', snippet: 'The tenant may not assign.', pages: null };
        const { page, problems } = await openPage(
          scripted({
            matters: [
              { id: 'A', name: LONG_MATTER, createdAt: '2025-02-02T00:00:00+00:00', documentCount: 1 },
              { id: 'B', name: 'Beta matter', createdAt: '2025-01-01T00:00:00+00:00', documentCount: 0 },
            ],
            documents: [doc('a1', 'A', LONG_DOCUMENT, 4)],
            messages: [message('m1', 'A', 'Assignment needs consent.', 'assistant', [cite])],
            views: { a1: { mode: 'full', fullText: 'The tenant may not assign.', chunks: null, matchOffset: 0, matchLen: 26, note: null, text: null, passageOffset: null, passageLen: null } },
            audit: [
              { id: '1', matterId: 'A', action: 'question_answered', destination: 'local', model: 'qwen3:8b', detail: LONG_QUESTION, createdAt: '2025-03-04T14:07:09+00:00' },
            ],
            failOnce: { save_settings: 1 },
            failures: { save_settings: LONG_SAVE_ERROR },
          }),
        );
        await page.setViewportSize(SMALL_VIEWPORT);
        await page.locator('.bubble').waitFor();
        let cut = await cutTexts(page);
        assertEqual(cut.unreadable, [], 'main layout: cut without a tooltip');
        assert(cut.withTooltip.includes(LONG_MATTER) && cut.withTooltip.includes(LONG_DOCUMENT), `the long names are cut and carry tooltips: ${JSON.stringify(cut.withTooltip)}`);

        await page.locator('.source-button').click();
        const viewer = page.getByRole('dialog', { name: `Source document: ${LONG_DOCUMENT}` });
        await viewer.locator('mark').waitFor();
        assertEqual((await cutTexts(page)).unreadable, [], 'viewer: cut without a tooltip');
        assertEqual(await viewer.getByRole('heading').textContent(), LONG_DOCUMENT, 'the whole name in the heading');
        await screenshot(page, 'small-viewer-long-name');
        await page.keyboard.press('Escape');

        await page.getByRole('button', { name: 'Audit log' }).click();
        await page.getByRole('dialog', { name: 'AI audit log' }).getByText(LONG_QUESTION).waitFor();
        assertEqual((await cutTexts(page)).unreadable, [], 'audit log: cut without a tooltip');
        await screenshot(page, 'small-audit-long-detail');
        await page.keyboard.press('Escape');

        await page.getByRole('button', { name: 'Settings', exact: true }).click();
        const settings = page.getByRole('dialog', { name: 'Settings' });
        await settings.getByRole('button', { name: 'Save settings' }).click();
        await settings.getByRole('alert').getByText(LONG_SAVE_ERROR).waitFor();
        assertEqual((await cutTexts(page)).unreadable, [], 'settings: cut without a tooltip');
        await screenshot(page, 'small-settings-long-error');
        noProblems(problems);
        await page.close();
      },
    ],

    // ---------- Thin states ----------
    [
      'a new matter says to add documents and offers the button; once it has documents it invites the first question',
      async () => {
        const { page, problems } = await previewQuick();
        await page.getByRole('button', { name: '+ New' }).click();
        await page.getByPlaceholder('New matter name…').fill('Doyle probate');
        await page.getByPlaceholder('New matter name…').press('Enter');
        await until(async () => (await header(page).textContent()) === 'Doyle probate', 'the new matter');
        const pane = page.locator('.empty-pane');
        await pane.getByRole('heading', { name: "Add this matter's documents" }).waitFor();
        await screenshot(page, 'empty-matter');
        await pane.getByRole('button', { name: 'Add documents' }).click();
        await until(async () => (await documentNames(page)).join() === 'Document-1.pdf', 'the added document');
        await pane.getByRole('heading', { name: 'Ask about this matter' }).waitFor();
        assertEqual(await pane.getByRole('button').count(), 0, 'no button once there are documents');
        assertEqual(await focused(page), 'Question', 'the focus waits in the question field');
        noProblems(problems);
        await page.close();
      },
    ],
    [
      'with a shell bridge at 900×600 and 25 documents: both lists keep at least four whole rows, fade the edge where more rows wait, and the sidebar fits the window',
      async () => {
        const matters = Array.from({ length: 12 }, (_, i) => ({
          id: i === 0 ? 'A' : `M${i}`,
          name: `Matter ${i + 1} — Okafor v. Lindqvist Holdings`,
          createdAt: '2025-01-01T00:00:00+00:00',
          documentCount: i === 0 ? 25 : 2,
        }));
        const documents = Array.from({ length: 25 }, (_, i) => doc(`d${i}`, 'A', `Exhibit ${i + 1} — deposition transcript.pdf`, i % 4 === 0 ? 0 : 6));
        const { page, problems } = await openPage(scripted({ matters, documents }));
        await page.setViewportSize(SMALL_VIEWPORT);
        await until(async () => (await documentNames(page)).length === 25, 'the 25 documents');
        const matterList = page.locator('.matter-list');
        const documentList = page.locator('.document-list');
        const edges = (list) => list.evaluate((el) => [el.hasAttribute('data-more-above'), el.hasAttribute('data-more-below')]);
        const [matterRows, documentRows] = [await wholeRows(matterList), await wholeRows(documentList)];
        assert(matterRows >= 4 && documentRows >= 4, `whole rows: ${matterRows} matters, ${documentRows} documents`);
        assertEqual([await edges(matterList), await edges(documentList)], [[false, true], [false, true]], 'the lower edges fade');
        const footer = await page.locator('.sidebar-footer').boundingBox();
        assert(footer && footer.y + footer.height <= SMALL_VIEWPORT.height, 'the sidebar footer is inside the window');
        await screenshot(page, 'small-25-documents');
        await documentList.evaluate((el) => el.scrollTo({ top: el.scrollHeight }));
        await until(async () => JSON.stringify(await edges(documentList)) === '[true,false]', 'the upper edge fades at the end');
        noProblems(problems);
        await page.close();
      },
    ],
    [
      '"+ Add" stays under the pointer as documents are added',
      async () => {
        const { page, problems } = await previewQuick();
        await matterButton(page, 'Acme').click();
        await page.getByText('No documents in this matter.').waitFor();
        const add = page.getByRole('button', { name: '+ Add' });
        const start = await add.boundingBox();
        const x = start.x + start.width / 2;
        const y = start.y + start.height / 2;
        for (let n = 1; n <= 8; n++) {
          await page.mouse.click(x, y);
          await until(async () => (await documentNames(page)).length === n, `document ${n}`);
          assertEqual(await add.boundingBox(), start, `"+ Add" did not move after ${n} documents`);
          assertEqual(
            await page.evaluate(([px, py]) => document.elementFromPoint(px, py)?.textContent, [x, y]),
            '+ Add',
            'the pointer is still over "+ Add"',
          );
        }
        noProblems(problems);
        await page.close();
      },
    ],

    // ---------- Smaller items ----------
    [
      'with a shell bridge: the engine chip turns from green when the engine stops answering, says why, and turns back',
      async () => {
        const { page, problems } = await openPage(scripted({ tests: { test_ollama: { ok: true, detail: 'Connected.' } } }));
        await page.locator('.sidebar').waitFor();
        const chip = page.locator('.status-chip');
        const colour = () => chip.evaluate((el) => getComputedStyle(el).color);
        await until(async () => (await calls(page, 'test_ollama')).length >= 1, 'the first probe');
        assertEqual([await chip.textContent(), await chip.getAttribute('class')], [' Local · Offline', 'status-chip is-local'], 'up');
        const green = await colour();
        const down = 'No Ollama server at http://127.0.0.1:11434. Start it with `ollama serve`.';
        await page.evaluate((detail) => window.__setTestResult('test_ollama', { ok: false, detail }), down);
        await page.evaluate(() => window.dispatchEvent(new Event('focus')));
        await until(async () => (await chip.getAttribute('class')) === 'status-chip is-down', 'the chip to turn');
        assertEqual([await chip.textContent(), await chip.getAttribute('title')], [` Engine unavailable: ${down}`, down], 'down, with the reason');
        assert((await colour()) !== green, `no longer green: ${await colour()}`);
        await screenshot(page, 'engine-down');

        // A question checks the engine again afterwards.
        await page.evaluate(() => window.__setTestResult('test_ollama', { ok: true, detail: 'Connected.' }));
        await field(page).fill('Is the engine back?');
        await field(page).press('Enter');
        await until(async () => (await chip.getAttribute('class')) === 'status-chip is-local', 'the chip to turn back after a question');
        noProblems(problems);
        await page.close();
      },
    ],
    [
      'the settings footer shows the page’s version; "preview build" only in the design preview',
      async () => {
        const preview = await previewQuick();
        await preview.page.getByRole('button', { name: 'Settings', exact: true }).click();
        assertEqual(
          await preview.page.locator('.footer-version').textContent(),
          `Brevanto ${PAGE_VERSION} — preview build`,
          'in the preview',
        );
        noProblems(preview.problems);
        await preview.page.close();

        const shell = await openPage(scripted({}));
        await shell.page.getByRole('button', { name: 'Settings', exact: true }).click();
        assertEqual(await shell.page.locator('.footer-version').textContent(), `Brevanto ${PAGE_VERSION}`, 'inside the shell');
        noProblems(shell.problems);
        await shell.page.close();
      },
    ],
    [
      'with a shell bridge: the setup card keeps its place and height from the first payload to a failure',
      async () => {
        const { page, problems } = await openPage(
          scripted({ engineStatus: 'needsDownload', held: ['run_engine_setup', 'pull_required_models'] }),
        );
        const held = (name) => heldCall(page, until, name);
        const emit = (event, payload) => emitEvent(page, event, payload);
        const card = page.locator('.setup-card');
        const title = page.getByRole('heading', { name: 'Setting up your private AI' });
        const where = async () => ({ card: await card.boundingBox(), title: await title.boundingBox() });
        await held('run_engine_setup');
        const first = await where();
        const stages = [
          () => emit('engine-setup-progress', { stage: 'downloading', downloaded: 59_000_000, total: 118_000_000 }),
          () => emit('engine-setup-progress', { stage: 'verifying', downloaded: 0, total: 0 }),
          async () => {
            await page.evaluate(() => window.__settle('run_engine_setup'));
            await held('pull_required_models');
            await page.getByText('Starting download…').waitFor();
          },
          () => emit('model-pull-progress', { model: 'nomic-embed-text', status: 'downloading', completed: 1, total: 2 }),
          () => emit('model-pull-progress', { model: 'qwen3:8b', status: 'downloading', completed: 1, total: 2 }),
          async () => {
            await page.evaluate(() => window.__settle('pull_required_models', 'Could not download qwen3:8b: connection reset by peer'));
            await page.getByText('Setup failed').waitFor();
          },
        ];
        for (const [index, stage] of stages.entries()) {
          await stage();
          assertEqual(await where(), first, `after step ${index + 1}`);
        }
        await screenshot(page, 'setup-steady');
        noProblems(problems);
        await page.close();
      },
    ],
    [
      'with a shell bridge: a long start-up says in words what it waits for',
      async () => {
        const { page, problems } = await openPage(scripted({ delays: { 'get_engine_status:': 2_500 } }));
        const words = page.getByRole('status');
        await words.getByText('Starting Brevanto…').waitFor();
        await page.evaluate(() => window.__emit('engine-setup-progress', { stage: 'starting', downloaded: 0, total: 0 }));
        await words.getByText('Starting the local AI engine…').waitFor();
        await words.getByText('This can take up to a minute.').waitFor();
        await screenshot(page, 'startup-engine');
        await page.locator('.sidebar').waitFor();
        noProblems(problems);
        await page.close();

        // Without a word from the core, a slow start says the same after a moment.
        const slow = await openPage(scripted({ delays: { 'get_engine_status:': 3_000 } }));
        await slow.page.getByText('Starting Brevanto…').waitFor();
        await slow.page.getByText('Starting the local AI engine…').waitFor({ timeout: 2_500 });
        await slow.page.locator('.sidebar').waitFor();
        noProblems(slow.problems);
        await slow.page.close();
      },
    ],
  ];
}
