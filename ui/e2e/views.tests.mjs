// Browser tests of the conversation, the document viewer, the settings and
// audit-log dialogs and the first-run setup screen: with the preview store,
// and with the scripted bridge where the arguments the page sends, slow or
// failing commands and event payloads must be controlled.
import { PAGE_VERSION, assert, assertEqual, screenshot } from './lib.mjs';
import { calls, emit as emitEvent, header, held as heldCall, matterButton, questionField as field } from './parts.mjs';
import { SETTINGS, doc, scripted } from './scripted.mjs';

const PREVIEW_NO_DOCUMENTS =
  'This matter has no documents yet. Add some with “Add documents,” then ask again.';
const INDEMNITY_SNIPPETS = [
  "9.4 Limitation. Except for the Excluded Claims, each party's aggregate liability for indemnification under this Section 9 shall not exceed the fees paid or payable by Customer in the twelve (12) months preceding the event giving rise to the claim.",
  "9.5 Excluded Claims. The limitation in Section 9.4 shall not apply to (a) a party's breach of Section 7 (Confidentiality), (b) a party's gross negligence or wilful misconduct, or (c) Provider's indemnity for third-party intellectual property infringement claims.",
];

const askButton = (page) => page.getByRole('button', { name: 'Ask', exact: true });
const userBubbles = (page) => page.locator('.bubble-user').allTextContents();
const assistantBubbles = (page) => page.locator('.bubble-assistant:not(.bubble-typing)');
const lastAssistant = (page) => assistantBubbles(page).last();
const cloudSwitch = (page) => page.getByRole('switch', { name: 'Cloud assist', exact: true });
const settingsDialog = (page) => page.getByRole('dialog', { name: 'Settings' });
const auditDialog = (page) => page.getByRole('dialog', { name: 'AI audit log' });

/** Where the element sits relative to its scrolling ancestor's visible box. */
function placement(locator) {
  return locator.evaluate((el) => {
    let scroller = el.parentElement;
    while (scroller && !(scroller.scrollHeight > scroller.clientHeight && getComputedStyle(scroller).overflowY === 'auto')) {
      scroller = scroller.parentElement;
    }
    const box = el.getBoundingClientRect();
    const view = (scroller ?? document.documentElement).getBoundingClientRect();
    return {
      scrolled: scroller ? scroller.scrollTop : 0,
      inside: box.top >= view.top - 1 && box.bottom <= view.bottom + 1,
      centreOffset: Math.abs((box.top + box.bottom) / 2 - (view.top + view.bottom) / 2),
    };
  });
}

export function viewTests({ openPage, previewQuick, until, noProblems }) {
  async function openSettings(page) {
    await page.getByRole('button', { name: 'Settings', exact: true }).click();
    await settingsDialog(page).waitFor();
    return settingsDialog(page);
  }

  async function ask(page, question) {
    const before = await assistantBubbles(page).count();
    await field(page).fill(question);
    await field(page).press('Enter');
    await until(async () => (await assistantBubbles(page).count()) > before, `an answer to ${question}`);
  }

  async function scrolledToEnd(page) {
    await until(
      () =>
        page
          .locator('.message-scroll')
          .evaluate((el) => Math.abs(el.scrollHeight - el.clientHeight - el.scrollTop) <= 2),
      'the conversation to scroll to its end',
    );
  }

  return [
    // ---------- Conversation and viewer, preview store ----------
    [
      'asks with and without documents; the indemnification answer cites two sources that open highlighted in the viewer',
      async () => {
        const { page, problems } = await previewQuick();
        await matterButton(page, 'Acme').click();
        await until(async () => (await header(page).textContent()) === 'Acme — Series A', 'Acme selected');
        assert(await page.getByRole('button', { name: 'Export PDF' }).isDisabled(), 'Export PDF disabled on an empty conversation');
        await ask(page, 'What are the closing conditions?');
        assertEqual(await userBubbles(page), ['What are the closing conditions?'], 'the stored question');
        assertEqual(await lastAssistant(page).locator('.bubble-text').textContent(), PREVIEW_NO_DOCUMENTS, 'answer without documents');
        assertEqual(await lastAssistant(page).locator('.sources').count(), 0, 'no sources without documents');
        assert(await page.getByRole('button', { name: 'Export PDF' }).isEnabled(), 'Export PDF enabled once there are messages');

        await matterButton(page, 'Johnson').click();
        await until(async () => (await header(page).textContent()) === 'Johnson v. Meridian', 'Johnson selected');
        await field(page).fill('What is the indemnification cap, and what is carved out?');
        await askButton(page).click();
        await until(async () => (await assistantBubbles(page).count()) === 2, 'the answer');
        assertEqual(await field(page).inputValue(), '', 'the field is cleared');
        const answer = lastAssistant(page);
        assert((await answer.locator('.bubble-text').innerText()).includes('(MSA § 9.4).\n\nThe cap'), 'line breaks kept in the answer');
        await answer.getByText('Sources', { exact: true }).waitFor();
        const sources = answer.getByRole('button', { name: /“/ });
        assertEqual(await sources.count(), 2, 'two citations');
        assertEqual(
          await answer.locator('.source-snippet').allTextContents(),
          INDEMNITY_SNIPPETS.map((s) => `“${s}”`),
          'snippets between typographic quotes',
        );
        assertEqual(
          await answer.locator('.source-where').allTextContents(),
          ['— MSA.pdf · excerpt 9', '— MSA.pdf · excerpt 10'],
          'document and locator',
        );
        assertEqual(await sources.first().getAttribute('title'), 'View source document', 'citation tooltip');
        await scrolledToEnd(page);
        await screenshot(page, 'conversation-sources');

        await sources.first().click();
        const viewer = page.getByRole('dialog', { name: 'Source document: MSA.pdf' });
        await viewer.waitFor();
        assertEqual(await viewer.locator('.viewer-locator').textContent(), 'excerpt 9', 'locator under the name');
        const mark = viewer.locator('mark');
        await mark.waitFor();
        assertEqual(await mark.textContent(), INDEMNITY_SNIPPETS[0], 'the highlighted passage');
        assert((await placement(mark)).inside, 'the passage is in view');
        assertEqual(await viewer.locator('.viewer-note').count(), 0, 'no note band');
        await screenshot(page, 'viewer');
        await page.keyboard.press('Escape');
        await viewer.waitFor({ state: 'detached' });

        await sources.nth(1).click();
        await viewer.locator('mark', { hasText: '9.5 Excluded Claims.' }).waitFor();
        await page.getByRole('button', { name: 'Close document viewer' }).click();
        await viewer.waitFor({ state: 'detached' });
        await sources.first().click();
        await viewer.waitFor();
        await page.mouse.click(12, 12); // the backdrop, outside the dialog
        await viewer.waitFor({ state: 'detached' });
        await sources.first().click();
        await viewer.locator('mark').click(); // a press inside keeps it open
        assert(await viewer.isVisible(), 'a press inside the dialog does not close it');
        await page.keyboard.press('Escape');
        noProblems(problems);
        await page.close();
      },
    ],
    [
      'Enter sends the trimmed question, Shift+Enter breaks the line, blanks send nothing',
      async () => {
        const { page, problems } = await previewQuick();
        assert(await askButton(page).isDisabled(), 'Ask disabled on an empty field');
        await field(page).fill('   ');
        assert(await askButton(page).isDisabled(), 'Ask disabled on blanks');
        await field(page).press('Enter');
        await page.waitForTimeout(150);
        assertEqual(await userBubbles(page), [], 'blanks send nothing');
        assertEqual(await field(page).inputValue(), '   ', 'Enter inserted no line break');

        await field(page).fill('');
        await field(page).pressSequentially('  Who signed the MSA?');
        await field(page).press('Shift+Enter');
        await field(page).pressSequentially('And when?  ');
        assertEqual(await field(page).inputValue(), '  Who signed the MSA?\nAnd when?  ', 'Shift+Enter inserts a line break');
        const twoRows = await field(page).evaluate((el) => el.getBoundingClientRect().height);
        assert(twoRows > 36 && twoRows < 70, `the field grows with its lines (${twoRows}px)`);
        await field(page).press('Enter');
        await until(async () => (await userBubbles(page)).length === 1, 'the question bubble');
        assertEqual(await userBubbles(page), ['Who signed the MSA?\nAnd when?'], 'the trimmed question is sent');
        assertEqual(
          await page.locator('.bubble-user').evaluate((el) => [getComputedStyle(el).whiteSpace, el.getBoundingClientRect().height < 60]),
          ['normal', true],
          'the question flows as one paragraph',
        );
        assertEqual(await field(page).inputValue(), '', 'cleared after sending');
        await field(page).fill(Array.from({ length: 20 }, (_, i) => `line ${i}`).join('\n'));
        const tall = await field(page).evaluate((el) => el.getBoundingClientRect().height);
        assert(tall <= 128 + 1, `the field stops growing at 8 rem (${tall}px)`);
        noProblems(problems);
        await page.close();
      },
    ],
    [
      'the cloud switch opens the settings until cloud assist has a key; then it sends questions to the cloud, and turning cloud off in the settings turns it off',
      async () => {
        const { page, problems } = await previewQuick();
        const chip = page.locator('.status-chip');
        assertEqual([await cloudSwitch(page).getAttribute('aria-checked'), await chip.textContent()], ['false', ' Local · Offline'], 'starts local');
        await page.getByText('Answers run on-device. Brevanto is an assistant, not legal advice — verify every citation.').waitFor();
        await cloudSwitch(page).click();
        const dialog = settingsDialog(page);
        await dialog.waitFor();
        assertEqual(await cloudSwitch(page).getAttribute('aria-checked'), 'false', 'the switch stays off');

        await dialog.getByRole('switch', { name: 'Enable cloud assist' }).click();
        await dialog.getByText('With Cloud assist ON and the in-chat toggle enabled', { exact: false }).waitFor();
        await dialog.getByLabel('Claude API key').fill('sk-ant-api03-test-9f2c');
        await dialog.getByRole('button', { name: 'Save settings' }).click();
        await dialog.waitFor({ state: 'detached' });

        await cloudSwitch(page).click();
        assertEqual([await cloudSwitch(page).getAttribute('aria-checked'), await chip.textContent()], ['true', ' Cloud enabled'], 'cloud on');
        await page.getByText('Cloud assist is on — this question may be sent to an external model.').waitFor();
        await ask(page, 'Summarise the complaint.');
        assert(
          (await lastAssistant(page).locator('.bubble-text').textContent()).endsWith('[Answered via opt-in cloud model.]'),
          'the question went to the cloud',
        );
        await screenshot(page, 'conversation-cloud');

        await openSettings(page);
        await dialog.getByRole('switch', { name: 'Enable cloud assist' }).click();
        await dialog.getByRole('button', { name: 'Save settings' }).click();
        await dialog.waitFor({ state: 'detached' });
        assertEqual([await cloudSwitch(page).getAttribute('aria-checked'), await chip.textContent()], ['false', ' Local · Offline'], 'saving cloud off turns the switch off');
        noProblems(problems);
        await page.close();
      },
    ],
    [
      'settings: tests, saved-key hint and dot, remove key, cancel, logo upload and reset',
      async () => {
        const { page, problems } = await previewQuick();
        let dialog = await openSettings(page);
        await dialog.getByRole('button', { name: 'Test connection' }).click();
        await dialog
          .locator('.test-line.is-ok', { hasText: 'Connected. Models ready: qwen3:8b + nomic-embed-text. (design preview)' })
          .waitFor();
        assertEqual(await dialog.getByLabel('Ollama server URL').inputValue(), 'http://127.0.0.1:11434', 'engine URL');
        assertEqual(await dialog.getByLabel('Ollama server URL').getAttribute('placeholder'), 'http://127.0.0.1:11434', 'URL placeholder');
        await dialog.getByRole('switch', { name: 'Enable cloud assist' }).click();
        const radios = dialog.getByRole('radiogroup', { name: 'Cloud provider' }).getByRole('radio');
        assertEqual(await radios.count(), 3, 'three providers');
        assert(await dialog.getByRole('radio', { name: 'Claude' }).isChecked(), 'Claude chosen');
        assert(await dialog.getByRole('button', { name: 'Test API key' }).isDisabled(), 'no key typed or saved: test disabled');
        await dialog.getByRole('radio', { name: 'OpenAI' }).check();
        assertEqual(await dialog.getByLabel('OpenAI API key').getAttribute('placeholder'), 'sk-…', 'key format hint');
        assertEqual(
          await dialog.getByLabel('Model', { exact: true }).locator('option').allTextContents(),
          ['GPT-5 — most capable', 'GPT-5 mini — faster, lower cost'],
          'OpenAI models',
        );
        await dialog.getByLabel('Model', { exact: true }).selectOption('gpt-5-mini');
        await dialog.getByLabel('OpenAI API key').fill('sk-proj-live-abcd');
        await dialog.getByRole('button', { name: 'Test API key' }).click();
        await dialog.locator('.test-line.is-ok', { hasText: 'API key is valid. (design preview)' }).waitFor();
        await dialog.getByRole('button', { name: 'Save settings' }).click();
        await dialog.waitFor({ state: 'detached' });

        dialog = await openSettings(page);
        assertEqual(await dialog.locator('.test-line').count(), 0, 'test results cleared at opening');
        assert(await dialog.getByRole('radio', { name: 'OpenAI' }).isChecked(), 'OpenAI kept');
        assertEqual(await dialog.getByLabel('Model', { exact: true }).inputValue(), 'gpt-5-mini', 'model kept');
        assertEqual(await dialog.getByLabel('OpenAI API key').inputValue(), '', 'the key is never shown');
        assertEqual(
          await dialog.getByLabel('OpenAI API key').getAttribute('placeholder'),
          'Saved (…abcd) — enter a new key to replace',
          'saved key hint',
        );
        assertEqual(await dialog.getByRole('img', { name: 'key saved' }).count(), 1, 'one key-saved dot');
        assert(await dialog.locator('.provider-option', { hasText: 'OpenAI' }).getByRole('img', { name: 'key saved' }).isVisible(), 'the dot is on OpenAI');
        assert(await dialog.getByRole('button', { name: 'Test API key' }).isEnabled(), 'a saved key can be tested');
        await screenshot(page, 'settings');
        await dialog.getByRole('button', { name: 'Test API key' }).scrollIntoViewIfNeeded();
        await screenshot(page, 'settings-cloud');

        await dialog.getByRole('button', { name: 'Remove key' }).click();
        await dialog.getByText('Key will be removed on save').waitFor();
        assertEqual(await dialog.getByLabel('OpenAI API key').getAttribute('placeholder'), 'sk-…', 'placeholder after removal mark');
        await dialog.getByRole('button', { name: 'Save settings' }).click();
        await dialog.waitFor({ state: 'detached' });
        dialog = await openSettings(page);
        assertEqual(await dialog.getByRole('img', { name: 'key saved' }).count(), 0, 'the key-saved dot is gone');
        assertEqual(await dialog.getByRole('button', { name: 'Remove key' }).count(), 0, 'nothing to remove');

        await dialog.getByLabel('Answer model').fill('llama3:70b');
        await dialog.getByRole('button', { name: 'Cancel' }).click();
        await dialog.waitFor({ state: 'detached' });
        dialog = await openSettings(page);
        assertEqual(await dialog.getByLabel('Answer model').inputValue(), 'qwen3:8b', 'Cancel saves nothing');

        const card = dialog.locator('.logo-card');
        await card.getByText('No logo set.').waitFor();
        await card.getByRole('button', { name: 'Upload logo' }).click();
        await card.getByRole('button', { name: 'Uploading…' }).waitFor();
        await card.getByText('firm-logo.png uploaded').waitFor();
        await card.getByRole('button', { name: 'Reset' }).click();
        assert(await card.getByRole('button', { name: 'Replace' }).isDisabled(), 'buttons disabled while a logo action runs');
        const removed = card.getByText(/^Logo removed on /);
        await removed.waitFor();
        const month = new Date().toLocaleString('en-US', { month: 'long' });
        assert((await removed.textContent()).includes(month), `the date names the month: ${await removed.textContent()}`);
        await page.keyboard.press('Escape');
        await dialog.waitFor({ state: 'detached' });
        noProblems(problems);
        await page.close();
      },
    ],
    [
      'backup: the passphrase is asked twice with a hint; a restore asks for its passphrase, says what it replaces, and brings back a deleted matter',
      async () => {
        const { page, problems } = await previewQuick();
        let dialog = await openSettings(page);
        const card = dialog.locator('.backup-card');
        await card.getByRole('button', { name: 'Restore from backup…' }).click();
        assertEqual(await card.getByRole('group').count(), 0, 'no backup yet: the open dialog gives nothing');
        await card.getByRole('button', { name: 'Create backup…' }).click();
        const save = card.getByRole('button', { name: 'Save backup…' });
        await card.getByLabel('Backup passphrase').fill('too short');
        await card.getByText('At least 12 characters (9 so far).').waitFor();
        assert(await save.isDisabled(), 'a short passphrase cannot be saved');
        await card.getByLabel('Backup passphrase').fill('correct horse battery staple');
        await card.getByText(/^Strong\./).waitFor();
        await card.getByLabel('Repeat passphrase').fill('correct horse battery stapl');
        await card.getByText('The two passphrases are not the same.').waitFor();
        assert(await save.isDisabled(), 'passphrases that differ cannot be saved');
        await card.getByLabel('Repeat passphrase').fill('correct horse battery staple');
        await save.click();
        await card.getByText(/^Writing backup…/).waitFor();
        await dialog.getByText(/^Backup saved as Brevanto-backup-.*\(3 matters\)/).waitFor();
        assertEqual(await card.getByLabel('Backup passphrase').count(), 0, 'the form closes and forgets the passphrase');
        await page.keyboard.press('Escape');
        await dialog.waitFor({ state: 'detached' });

        await page.locator('.matter-row', { hasText: 'Acme' }).hover();
        await page.getByRole('button', { name: 'Delete matter Acme — Series A' }).click();
        await page.getByRole('button', { name: 'Delete', exact: true }).click();
        await until(async () => (await matterButton(page, 'Acme').count()) === 0, 'Acme deleted');

        dialog = await openSettings(page);
        await dialog.locator('.backup-card').getByRole('button', { name: 'Restore from backup…' }).click();
        const form = dialog.getByRole('group', { name: 'Restore from backup' });
        await form.getByText(/^From Brevanto-backup-/).waitFor();
        await form.getByText(/^Restoring replaces every matter/).waitFor();
        const restore = form.getByRole('button', { name: 'Replace and restore' });
        assert(await restore.isDisabled(), 'no restore without a passphrase');
        await form.getByLabel('Backup passphrase').fill('the wrong passphrase');
        await restore.click();
        await dialog.getByRole('alert').getByText(/^That passphrase does not open this file/).waitFor();
        await form.getByLabel('Backup passphrase').fill('correct horse battery staple');
        await restore.click();
        await dialog.getByText(/^Restored 3 matters from Brevanto-backup-/).waitFor();
        await until(async () => (await matterButton(page, 'Acme').count()) === 1, 'Acme is back in the list');
        noProblems(problems);
        await page.close();
      },
    ],
    [
      'the audit log lists what happened, newest first, with labels, chips, matter names, "—" for a deleted matter and the model',
      async () => {
        const { page, problems } = await previewQuick();
        await ask(page, 'What is the indemnification cap?');
        await page.getByRole('button', { name: 'Export PDF' }).click();
        await page.getByRole('button', { name: 'Exporting…' }).waitFor();
        await page.getByRole('button', { name: 'Export PDF' }).waitFor();
        await matterButton(page, 'Acme').click();
        await until(async () => (await header(page).textContent()) === 'Acme — Series A', 'Acme selected');
        await ask(page, 'Any board consents needed?');
        await page.locator('.matter-row', { hasText: 'Acme' }).hover();
        await page.getByRole('button', { name: 'Delete matter Acme — Series A' }).click();
        await page.getByRole('button', { name: 'Delete', exact: true }).click();
        await until(async () => (await header(page).textContent()) === 'Johnson v. Meridian', 'Johnson selected again');

        await page.getByRole('button', { name: 'Audit log' }).click();
        const dialog = auditDialog(page);
        await dialog.waitFor();
        await dialog.getByText('Every AI action, what it touched, and where it ran. Stored only on this device.').waitFor();
        const rows = dialog.locator('.audit-row');
        await until(async () => (await rows.count()) === 5, 'five entries');
        assertEqual(
          await dialog.locator('.audit-action').allTextContents(),
          ['Matter deleted', 'Question answered', 'Conversation exported', 'Question answered', 'Documents imported'],
          'labels, newest first',
        );
        assertEqual(await dialog.locator('.audit-chip').allTextContents(), Array(5).fill(' On-device'), 'chips');
        assertEqual(
          await dialog.locator('.audit-matter').allTextContents(),
          ['—', '— · qwen3:8b', 'Johnson v. Meridian', 'Johnson v. Meridian · qwen3:8b', 'Johnson v. Meridian · nomic-embed-text'],
          'matter lines',
        );
        assertEqual(
          await dialog.locator('.audit-detail').allTextContents(),
          ['Acme — Series A', 'Any board consents needed?', 'Johnson v. Meridian', 'What is the indemnification cap?', '3 file(s): MSA.pdf, Complaint.pdf, Exhibits.docx'],
          'details',
        );
        for (const time of await dialog.locator('.audit-time').allTextContents()) {
          assert(/\d{4}/.test(time) && /\d:\d\d:\d\d/.test(time), `a local date and time to the second: ${time}`);
        }
        await dialog.getByText('Append-only record kept for your professional-responsibility file (ABA Formal Op. 512).').waitFor();
        await screenshot(page, 'audit');
        await page.getByRole('button', { name: 'Close audit log' }).click();
        await dialog.waitFor({ state: 'detached' });
        noProblems(problems);
        await page.close();
      },
    ],
    [
      'skipping the setup opens the main layout with the settings dialog already open',
      async () => {
        const { page, problems } = await openPage();
        await page.getByRole('button', { name: "Skip — I'll use Cloud assist instead" }).click();
        await page.locator('.sidebar').waitFor();
        await settingsDialog(page).waitFor();
        await settingsDialog(page).getByRole('heading', { name: 'Branding' }).waitFor();
        await page.keyboard.press('Escape');
        await settingsDialog(page).waitFor({ state: 'detached' });
        noProblems(problems);
        await page.close();
      },
    ],

    // ---------- Scripted bridge ----------
    [
      'with a shell bridge: a pending question with the dots blocks a second one; a failure adds the notice; a late answer stays out of another matter',
      async () => {
        const { page, problems } = await openPage(
          scripted({
            delays: { 'ask:A': 700 },
            failOnce: { ask: 1 },
            failures: { ask: 'The local engine is not running.' },
          }),
        );
        await page.locator('.sidebar').waitFor();
        await field(page).fill('First question');
        await field(page).press('Enter');
        await page.locator('.bubble-typing').waitFor();
        assertEqual(await userBubbles(page), ['First question'], 'the pending question shows at once');
        assert(await askButton(page).isDisabled(), 'Ask blocked while asking');
        assertEqual(
          await page.locator('.typing-dot').evaluateAll((els) => els.map((e) => getComputedStyle(e).animationDelay)),
          ['-0.3s', '-0.15s', '0s'],
          'the three dots bounce in turn',
        );
        await field(page).fill('Second question');
        await field(page).press('Enter');
        assertEqual(await field(page).inputValue(), 'Second question', 'Enter blocked while asking');
        await screenshot(page, 'conversation-asking');
        await page.getByText('Something went wrong: The local engine is not running.').waitFor();
        assertEqual(await userBubbles(page), ['First question'], 'the question stays as sent');
        assertEqual(await page.locator('.bubble-typing').count(), 0, 'the dots are gone');
        const [sent] = await calls(page, 'ask');
        assertEqual(sent.args, { matterId: 'A', question: 'First question', useCloud: false }, 'ask arguments');

        await askButton(page).click(); // sends "Second question"
        await page.locator('.bubble-typing').waitFor();
        await matterButton(page, 'Beta matter').click();
        await until(async () => (await header(page).textContent()) === 'Beta matter', 'Beta selected');
        await page.waitForTimeout(900);
        assertEqual(await page.locator('.bubble').count(), 0, 'nothing of Alpha shows in Beta');
        await matterButton(page, 'Alpha matter').click();
        await until(async () => (await userBubbles(page)).join() === 'Second question', 'the stored pair of Alpha');
        assertEqual(await lastAssistant(page).textContent(), 'Answer to: Second question', 'the stored answer');
        noProblems(problems);
        await page.close();
      },
    ],
    [
      'with a shell bridge: export proposes the file name, sends the chosen path, and a cancelled dialog sends nothing',
      async () => {
        const { page, problems } = await openPage(
          scripted({
            matters: [
              { id: 'A', name: 'Acme — Series A', createdAt: '2025-02-02T00:00:00+00:00', documentCount: 0 },
              { id: 'B', name: '!!!', createdAt: '2025-01-01T00:00:00+00:00', documentCount: 0 },
            ],
            documents: [],
            messages: [
              { id: 'm1', matterId: 'A', role: 'assistant', content: 'Hello.', citations: [], createdAt: '2025-02-02T00:00:00+00:00' },
              { id: 'm2', matterId: 'B', role: 'assistant', content: 'Hello.', citations: [], createdAt: '2025-02-02T00:00:00+00:00' },
            ],
            delays: { 'export_matter_pdf:A': 500 },
          }),
        );
        await page.locator('.sidebar').waitFor();
        const exportButton = page.getByRole('button', { name: 'Export PDF' });
        await until(async () => await exportButton.isEnabled(), 'a conversation to export');
        assertEqual(await exportButton.getAttribute('title'), 'Export conversation as PDF', 'tooltip');
        await exportButton.click();
        await until(async () => (await calls(page, 'dialog.save')).length === 1, 'the save dialog');
        await exportButton.waitFor();
        const [dialogCall] = await calls(page, 'dialog.save');
        assertEqual(dialogCall.args, { defaultPath: 'Acme_Series_A.pdf', filters: [{ name: 'PDF', extensions: ['pdf'] }] }, 'save dialog options');
        await page.waitForTimeout(100);
        assertEqual(await calls(page, 'export_matter_pdf'), [], 'a cancelled dialog exports nothing');

        await page.evaluate(() => window.__setSaveAnswer('/Users/you/Reports/Acme.pdf'));
        await exportButton.click();
        const busy = page.getByRole('button', { name: 'Exporting…' });
        await busy.waitFor();
        assert(await busy.isDisabled(), 'disabled while exporting');
        await page.getByRole('button', { name: 'Export PDF' }).waitFor();
        assertEqual(
          (await calls(page, 'export_matter_pdf')).map((c) => c.args),
          [{ matterId: 'A', destPath: '/Users/you/Reports/Acme.pdf' }],
          'export arguments',
        );

        await matterButton(page, '!!!').click();
        await until(async () => (await header(page).textContent()) === '!!!', '!!! selected');
        await exportButton.click();
        await until(async () => (await calls(page, 'dialog.save')).length === 3, 'the third save dialog');
        assertEqual((await calls(page, 'dialog.save'))[2].args.defaultPath, '_.pdf', 'punctuation-only name');
        noProblems(problems);
        await page.close();
      },
    ],
    [
      'with a shell bridge: the viewer highlights a passage in chunks mode, shows notes and errors, centres a passage in a long text, and drops late answers',
      async () => {
        const longBefore =
          '§ 1 — Definitions\n\n' +
          Array.from({ length: 40 }, (_, i) => `1.${i + 1} A defined term — “Term ${i + 1}” — has the meaning given in Schedule ${i + 1}.`).join('\n');
        const passage = '12.3 Tenant shall pay base rent of $7,200 per month, in advance.';
        const longText = `${longBefore}\n\n${passage}\n\n${Array.from({ length: 40 }, (_, i) => `13.${i + 1} Further clause.`).join('\n')}`;
        const cite = (docId, docName, locator, snippet) => ({ docId, docName, locator, snippet, pages: null });
        const { page, problems } = await openPage(
          scripted({
            documents: [doc('a1', 'A', 'lease.pdf', 3), doc('a2', 'A', 'notes.txt', 2), doc('a3', 'A', 'long-lease.pdf', 9)],
            messages: [
              {
                id: 'm1',
                matterId: 'A',
                role: 'assistant',
                content: 'The rent is $7,200 a month.',
                citations: [
                  cite('a1', 'lease.pdf', 'excerpt 2', 'Tenant shall pay  base rent\nof $7,200 per month, in…'),
                  cite('a2', 'notes.txt', 'excerpt 1', ''),
                  cite('a3', 'long-lease.pdf', 'excerpt 7', passage),
                  cite('gone', 'deleted.pdf', 'excerpt 1', 'Anything.'),
                ],
                createdAt: '2025-02-02T00:00:00+00:00',
              },
            ],
            views: {
              a1: {
                mode: 'chunks',
                fullText: null,
                chunks: [
                  { ordinal: 0, text: '1. Premises. Landlord leases the ground floor.' },
                  { ordinal: 1, text: '3. Rent. Tenant shall pay base rent of $7,200 per month, in advance, on the first day.' },
                  { ordinal: 2, text: '4. Deposit. Tenant shall deposit $14,400.' },
                ],
                matchOffset: null,
                matchLen: null,
                note: 'The original file could not be found on disk — showing the indexed passages instead.',
                text: null,
                passageOffset: null,
                passageLen: null,
              },
              a2: {
                mode: 'full',
                fullText: 'Meeting notes.\nRent discussed.',
                chunks: null,
                matchOffset: null,
                matchLen: null,
                note: 'This document may have changed since it was indexed — showing current content without a highlight.',
                text: null,
                passageOffset: null,
                passageLen: null,
              },
              a3: {
                mode: 'full',
                fullText: longText,
                chunks: null,
                matchOffset: longText.indexOf(passage),
                matchLen: passage.length,
                note: null,
                text: null,
                passageOffset: null,
                passageLen: null,
              },
            },
            delays: { 'get_document_view:a1': 600 },
          }),
        );
        await page.locator('.sidebar').waitFor();
        const source = (name) => page.locator('.source-button', { hasText: name });

        // Chunks mode: the spacing and the trailing "…" of the snippet do not matter.
        await source('lease.pdf · excerpt 2').click();
        let viewer = page.getByRole('dialog', { name: 'Source document: lease.pdf' });
        await viewer.getByText('Loading…').waitFor();
        await viewer.locator('.viewer-passage').first().waitFor();
        assertEqual(
          await viewer.locator('.viewer-passage').evaluateAll((els) => els.map((e) => e.classList.contains('is-cited'))),
          [false, true, false],
          'the passage holding the snippet is highlighted',
        );
        await viewer.getByText('The original file could not be found on disk — showing the indexed passages instead.').waitFor();
        await screenshot(page, 'viewer-chunks');
        await page.keyboard.press('Escape');

        // A snippet-less citation sends null and shows the text without a highlight.
        await source('notes.txt').click();
        viewer = page.getByRole('dialog', { name: 'Source document: notes.txt' });
        await viewer.getByText('Rent discussed.', { exact: false }).waitFor();
        assertEqual(await viewer.locator('mark').count(), 0, 'no highlight without an offset');
        assertEqual(await viewer.locator('.viewer-body').evaluate((el) => el.scrollTop), 0, 'no scrolling');
        await viewer.getByText('This document may have changed since it was indexed', { exact: false }).waitFor();
        const viewCalls = (await calls(page, 'get_document_view')).map((c) => c.args);
        assertEqual(viewCalls.at(-1), { documentId: 'a2', snippet: null, ordinal: 1 }, 'an empty snippet is sent as null');
        assertEqual(
          viewCalls[0],
          { documentId: 'a1', snippet: 'Tenant shall pay  base rent\nof $7,200 per month, in…', ordinal: 2 },
          'the snippet and the passage as cited',
        );
        await page.keyboard.press('Escape');

        // A long text: the passage, after "§" and "—", is highlighted exactly and scrolled to the middle.
        await source('long-lease.pdf').click();
        viewer = page.getByRole('dialog', { name: 'Source document: long-lease.pdf' });
        const mark = viewer.locator('mark');
        await mark.waitFor();
        assertEqual(await mark.textContent(), passage, 'exactly the passage');
        const where = await placement(mark);
        assert(where.scrolled > 0 && where.inside && where.centreOffset < 40, `the passage is centred: ${JSON.stringify(where)}`);
        await page.keyboard.press('Escape');

        // An error replaces the body.
        await source('deleted.pdf').click();
        viewer = page.getByRole('dialog', { name: 'Source document: deleted.pdf' });
        await viewer.getByRole('alert').filter({ hasText: 'That document no longer exists.' }).waitFor();
        await page.keyboard.press('Escape');

        // A slow answer for a closed citation does not land in the next one.
        await source('lease.pdf · excerpt 2').click();
        await page.getByRole('dialog', { name: 'Source document: lease.pdf' }).getByText('Loading…').waitFor();
        await page.keyboard.press('Escape');
        await source('notes.txt').click();
        viewer = page.getByRole('dialog', { name: 'Source document: notes.txt' });
        await viewer.getByText('Rent discussed.', { exact: false }).waitFor();
        await page.waitForTimeout(800);
        assertEqual(await viewer.locator('.viewer-passage').count(), 0, 'the late chunks were dropped');
        assert(await viewer.getByText('Rent discussed.', { exact: false }).isVisible(), 'the open citation keeps its body');
        noProblems(problems);
        await page.close();
      },
    ],
    [
      'with a shell bridge: saving sends key entries only for changed key fields and the text fields as typed; a save error keeps the dialog open',
      async () => {
        const { page, problems } = await openPage(
          scripted({
            settings: { ...SETTINGS, cloudEnabled: true, hasClaudeKey: true, claudeKeyHint: '…7f3a' },
            failOnce: { save_settings: 1 },
            failures: { save_settings: 'Could not save to the system keychain: the user denied access to the login keychain for this application' },
          }),
        );
        await page.locator('.sidebar').waitFor();
        let dialog = await openSettings(page);
        await dialog.getByLabel('Answer model').fill('  llama3  ');
        await dialog.getByRole('button', { name: 'Save settings' }).click();
        const error = dialog.locator('.footer-error');
        await error.waitFor();
        assert((await error.textContent()).startsWith('Could not save to the system keychain'), 'the error sentence in the footer');
        assertEqual(
          await error.evaluate((el) => [el.scrollWidth <= el.clientWidth, el.scrollHeight <= el.clientHeight]),
          [true, true],
          'the whole sentence is shown, wrapped',
        );
        await screenshot(page, 'settings-save-error');
        assertEqual(await dialog.getByLabel('Answer model').inputValue(), '  llama3  ', 'the edits stay');
        await dialog.getByRole('button', { name: 'Save settings' }).click();
        await dialog.waitFor({ state: 'detached' });
        const saves = () => calls(page, 'save_settings').then((list) => list.map((c) => c.args.input));
        const [failed, saved] = await saves();
        const plain = {
          ollamaUrl: 'http://127.0.0.1:11434',
          genModel: '  llama3  ',
          embedModel: 'nomic-embed-text',
          cloudEnabled: true,
          cloudProvider: 'anthropic',
          claudeModel: 'claude-opus-4-8',
          openaiModel: 'gpt-5',
          googleModel: 'gemini-2.5-pro',
        };
        assertEqual(failed, plain, 'untouched key fields send no key entries');
        assertEqual(saved, plain, 'the retry sends the same');

        dialog = await openSettings(page);
        assertEqual(await dialog.locator('.footer-version').textContent(), `Brevanto ${PAGE_VERSION}`, 'the error is cleared at opening; no "preview build" inside the shell');
        await dialog.getByRole('button', { name: 'Test API key' }).click();
        await dialog.locator('.test-line.is-ok').waitFor();
        assertEqual((await calls(page, 'test_cloud')).at(-1).args, { provider: 'anthropic', apiKey: null }, 'a blank field tests the saved key');
        await dialog.getByRole('button', { name: 'Remove key' }).click();
        await dialog.getByRole('radio', { name: 'Google' }).check();
        assertEqual(await dialog.locator('.test-line').count(), 0, 'choosing a provider clears the key-test result');
        await dialog.getByLabel('Google API key').fill('  AIzaSyD-new-key  ');
        await dialog.getByRole('button', { name: 'Test API key' }).click();
        await until(async () => (await calls(page, 'test_cloud')).length === 2, 'the second key test');
        assertEqual((await calls(page, 'test_cloud')).at(-1).args, { provider: 'google', apiKey: 'AIzaSyD-new-key' }, 'the typed key, trimmed');
        await dialog.getByRole('button', { name: 'Save settings' }).click();
        await dialog.waitFor({ state: 'detached' });
        const last = (await saves()).at(-1);
        assertEqual(
          [last.cloudProvider, last.claudeApiKey, last.googleApiKey, 'openaiApiKey' in last],
          ['google', '', 'AIzaSyD-new-key', false],
          'a removed key sends "", a typed one its trimmed text, an untouched one nothing',
        );
        noProblems(problems);
        await page.close();
      },
    ],
    [
      'with a shell bridge: settings that fail to load draw no dialog and say why; they open the next time',
      async () => {
        const { page, problems } = await openPage(scripted({}));
        await page.locator('.sidebar').waitFor();
        await page.evaluate(() => window.__failNext('get_settings', 'poisoned lock: another task failed inside'));
        await page.getByRole('button', { name: 'Settings', exact: true }).click();
        const alert = page.getByRole('alert').filter({ hasText: 'Could not open the settings' });
        await alert.getByText('poisoned lock: another task failed inside').waitFor();
        assertEqual(await page.getByRole('dialog').count(), 0, 'no dialog is drawn');
        await page.getByRole('button', { name: 'Settings', exact: true }).click();
        await settingsDialog(page).waitFor();
        assertEqual(await settingsDialog(page).getByLabel('Answer model').inputValue(), 'qwen3:8b', 'loaded at the second opening');
        noProblems(problems);
        await page.close();
      },
    ],
    [
      'with a shell bridge: a failed test shows its detail in red, so does a test that could not be made, logo errors show under the card',
      async () => {
        const { page, problems } = await openPage(
          scripted({
            tests: { test_ollama: { ok: false, detail: 'Could not reach Ollama at http://127.0.0.1:11434: connection refused' } },
            settings: { ...SETTINGS, cloudEnabled: true, hasClaudeKey: true, claudeKeyHint: '…7f3a', logoResetAt: 'not a time' },
            failOnce: { test_cloud: 1 },
            failures: { test_cloud: 'poisoned lock: another task failed inside' },
            alwaysFail: { 'set_logo:': 'The logo must be a PNG or JPEG image.' },
          }),
        );
        await page.locator('.sidebar').waitFor();
        const dialog = await openSettings(page);
        await dialog.getByRole('button', { name: 'Test connection' }).click();
        await dialog.locator('.test-line.is-bad', { hasText: 'connection refused' }).waitFor();
        assertEqual(await dialog.locator('.test-line.is-bad svg').count(), 1, 'a cross');
        await dialog.getByRole('button', { name: 'Test API key' }).click();
        await until(async () => (await calls(page, 'test_cloud')).length === 1, 'the key test');
        await dialog.locator('.test-line.is-bad', { hasText: 'poisoned lock: another task failed inside' }).waitFor();

        const card = dialog.locator('.logo-card');
        await card.getByText('No logo set.').waitFor(); // an unreadable reset time reads as no logo
        await card.getByRole('button', { name: 'Upload logo' }).click();
        await until(async () => (await calls(page, 'dialog.open')).length === 1, 'the image dialog');
        assertEqual(
          (await calls(page, 'dialog.open'))[0].args,
          { multiple: false, filters: [{ name: 'Image', extensions: ['png', 'jpg', 'jpeg'] }] },
          'image dialog options',
        );
        await card.getByRole('button', { name: 'Upload logo' }).waitFor();
        assertEqual(await calls(page, 'set_logo'), [], 'a cancelled dialog sends nothing');
        await page.evaluate(() => window.__setDialogAnswer('/Users/you/letterhead.gif'));
        await card.getByRole('button', { name: 'Upload logo' }).click();
        await dialog.getByRole('alert').filter({ hasText: 'The logo must be a PNG or JPEG image.' }).waitFor();
        await card.getByText('No logo set.').waitFor();
        noProblems(problems);
        await page.close();
      },
    ],
    [
      'with a shell bridge: audit chips name the cloud provider; an empty log says so; the log reloads at every opening; a failed load says why and tries again',
      async () => {
        const entry = (id, action, destination, model, matterId = 'A') => ({
          id,
          matterId,
          action,
          destination,
          model,
          detail: `detail ${id}`,
          createdAt: '2025-03-04T14:07:00+00:00',
        });
        const { page, problems } = await openPage(
          scripted({
            audit: [
              entry('1', 'question_answered', 'anthropic', 'claude-opus-4-8'),
              entry('2', 'question_answered', 'openai', 'gpt-5'),
              entry('3', 'question_answered', 'google', 'gemini-2.5-pro', 'B'),
              entry('4', 'logo_changed', 'local', null, null),
              entry('5', 'document_reindexed', 'local', 'nomic-embed-text', 'gone'),
            ],
          }),
        );
        await page.locator('.sidebar').waitFor();
        await page.getByRole('button', { name: 'Audit log' }).click();
        const dialog = auditDialog(page);
        await until(async () => (await dialog.locator('.audit-row').count()) === 5, 'five rows');
        assertEqual(
          await dialog.locator('.audit-chip').allTextContents(),
          [' Cloud · Claude', ' Cloud · OpenAI', ' Cloud · Google', ' On-device', ' On-device'],
          'chips',
        );
        assertEqual(
          await dialog.locator('.audit-chip').evaluateAll((els) => els.map((e) => e.className)),
          ['audit-chip is-cloud', 'audit-chip is-cloud', 'audit-chip is-cloud', 'audit-chip is-local', 'audit-chip is-local'],
          'chip colours',
        );
        assertEqual(await dialog.locator('.audit-action').nth(3).textContent(), 'logo_changed', 'an unknown action shows raw');
        assertEqual(
          await dialog.locator('.audit-matter').allTextContents(),
          ['Alpha matter · claude-opus-4-8', 'Alpha matter · gpt-5', 'Beta matter · gemini-2.5-pro', '—', '— · nomic-embed-text'],
          'matter lines',
        );
        assertEqual((await calls(page, 'list_audit_log'))[0].args, { limit: null }, 'limit null');
        await screenshot(page, 'audit-cloud');
        await page.keyboard.press('Escape');
        await dialog.waitFor({ state: 'detached' });
        await page.evaluate(() => {
          window.__calls.length = 0;
        });
        await page.getByRole('button', { name: 'Audit log' }).click();
        await until(async () => (await calls(page, 'list_audit_log')).length === 1, 'a reload at the second opening');
        await page.mouse.click(10, 10);
        await dialog.waitFor({ state: 'detached' });
        noProblems(problems);
        await page.close();

        const empty = await openPage(scripted({ audit: [] }));
        await empty.page.locator('.sidebar').waitFor();
        await empty.page.getByRole('button', { name: 'Audit log' }).click();
        await auditDialog(empty.page)
          .getByText("No AI actions recorded yet. Ask a question or import documents and they'll appear here.")
          .waitFor();
        noProblems(empty.problems);
        await empty.page.close();

        const failing = await openPage(scripted({ alwaysFail: { 'list_audit_log:': 'database disk image is malformed' } }));
        await failing.page.locator('.sidebar').waitFor();
        await failing.page.getByRole('button', { name: 'Audit log' }).click();
        const failure = auditDialog(failing.page).getByRole('alert');
        await failure.getByText('The audit log could not be read: database disk image is malformed').waitFor();
        await failure.getByRole('button', { name: 'Try again' }).click();
        await until(async () => (await calls(failing.page, 'list_audit_log')).length === 2, 'the second load');
        await failure.getByText('database disk image is malformed', { exact: false }).waitFor();
        noProblems(failing.problems);
        await failing.page.close();
      },
    ],
    [
      'with a shell bridge: setup shows each stage and byte counts, a failed model pull offers Retry, and Retry starts over from the engine',
      async () => {
        const { page, problems } = await openPage(
          scripted({ engineStatus: 'needsDownload', held: ['run_engine_setup', 'pull_required_models'] }),
        );
        const held = (name) => heldCall(page, until, name);
        const emit = (event, payload) => emitEvent(page, event, payload);
        const listeners = (event) => page.evaluate((e) => window.__listenerCount(e), event);
        const engineStep = page.locator('.setup-step').first();
        const modelStep = page.locator('.setup-step').nth(1);
        const label = () => engineStep.locator('.setup-step-label').textContent();
        const bar = (scope) => scope.getByRole('progressbar').first().getAttribute('aria-valuenow');

        await page.getByRole('heading', { name: 'Setting up your private AI' }).waitFor();
        await held('run_engine_setup');
        assertEqual([await listeners('engine-setup-progress'), await listeners('model-pull-progress')], [1, 0], 'only the engine event is heard');
        await emit('engine-setup-progress', { stage: 'downloading', downloaded: 0, total: 0 });
        assertEqual([await label(), await engineStep.locator('.setup-bytes').count(), await bar(engineStep)], ['Downloading engine', 0, '0'], 'unknown total');
        await emit('engine-setup-progress', { stage: 'downloading', downloaded: 59_000_000, total: 118_000_000 });
        await engineStep.locator('.setup-bytes', { hasText: '59 MB / 118 MB' }).waitFor();
        assertEqual(await bar(engineStep), '50', 'half way');
        await screenshot(page, 'setup-engine');
        for (const [stage, text] of [
          ['verifying', 'Verifying download'],
          ['extracting', 'Installing'],
          ['starting', 'Starting up'],
        ]) {
          await emit('engine-setup-progress', { stage, downloaded: 0, total: 0 });
          assertEqual([await label(), await engineStep.locator('.setup-bytes').count(), await bar(engineStep)], [text, 0, '100'], stage);
        }
        await page.evaluate(() => window.__settle('run_engine_setup'));
        await engineStep.getByText('Local AI engine ready').waitFor();
        await modelStep.getByText('Starting download…').waitFor();
        await held('pull_required_models');
        assertEqual([await listeners('engine-setup-progress'), await listeners('model-pull-progress')], [0, 1], 'only the model event is heard');
        await emit('model-pull-progress', { model: 'nomic-embed-text', status: 'pulling manifest', completed: 0, total: 0 });
        await emit('model-pull-progress', { model: 'nomic-embed-text', status: 'downloading', completed: 137_000_000, total: 274_000_000 });
        await emit('model-pull-progress', { model: 'qwen3:8b', status: 'downloading', completed: 999_999_999, total: 5_200_000_000 });
        assertEqual(await modelStep.locator('.setup-model-name').allTextContents(), ['nomic-embed-text', 'qwen3:8b'], 'one line per model');
        assertEqual(await modelStep.locator('.setup-bytes').allTextContents(), ['137 MB / 274 MB', '1000 MB / 5.2 GB'], 'byte counts');
        assertEqual(await modelStep.getByText('Starting download…').count(), 0, 'no starting line once payloads arrive');
        await screenshot(page, 'setup-models');
        await page.evaluate(() => window.__settle('pull_required_models', 'Could not download qwen3:8b: connection reset by peer'));
        const failure = page.getByRole('alert');
        await failure.getByText('Setup failed').waitFor();
        await failure.getByText('Could not download qwen3:8b: connection reset by peer').waitFor();
        assertEqual(await modelStep.locator('.status-disc').getAttribute('aria-label'), 'Failed', 'step 2 failed');
        assertEqual(await listeners('model-pull-progress'), 0, 'unsubscribed after the failure');
        await screenshot(page, 'setup-failed');

        await failure.getByRole('button', { name: 'Retry' }).click();
        await held('run_engine_setup');
        assertEqual((await calls(page, 'run_engine_setup')).length, 2, 'Retry installs the engine again');
        assertEqual(await page.getByRole('alert').count(), 0, 'the error is cleared');
        assertEqual(await modelStep.locator('.setup-model').count(), 0, 'no model lines');
        assertEqual(await label(), 'Starting up', 'the previous engine progress stays until a new payload');
        await page.evaluate(() => window.__settle('run_engine_setup'));
        await held('pull_required_models');
        await page.evaluate(() => window.__settle('pull_required_models'));
        await modelStep.getByText('Models ready').waitFor();
        await page.locator('.sidebar').waitFor();
        assertEqual(await settingsDialog(page).count(), 0, 'completing opens no dialog');
        noProblems(problems);
        await page.close();
      },
    ],
  ];
}
