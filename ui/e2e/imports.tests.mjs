// Browser tests of documents being imported and of the recognition
// languages: with the scripted bridge, whose import events the test sends as
// the core would, so each stage, the end of an import and a cancel can be
// checked where the page shows them.
import { assertEqual, screenshot } from './lib.mjs';
import { calls, documentNames, emit as emitEvent, held as heldCall } from './parts.mjs';
import { scripted } from './scripted.mjs';

const progress = (documentId, name, stage, page = 0, pages = 0) => ({ matterId: 'A', documentId, name, stage, page, pages });
const importItem = (page, name) => page.locator('.document-item', { hasText: name });
/** The sidebar's live region for import progress. */
const spoken = (page) => page.locator('.sidebar-documents [role="status"].visually-hidden').textContent();
const matterCount = async (page) => (await page.locator('.matter-select .matter-count').allTextContents())[0];
const focusedName = (page) => page.evaluate(() => document.activeElement?.getAttribute('aria-label') ?? document.activeElement?.textContent?.trim());

export function importTests({ openPage, until, noProblems }) {
  /** A page whose "+ Add" picked `paths` and whose import_documents waits for the test. */
  async function importing(paths, extra = {}) {
    const opened = await openPage(scripted({ held: ['import_documents'], ...extra }));
    const { page } = opened;
    await until(async () => (await documentNames(page)).length === 2, 'the Alpha documents');
    await page.evaluate((p) => window.__setDialogAnswer(p), paths);
    await page.getByRole('button', { name: '+ Add' }).click();
    await heldCall(page, until, 'import_documents');
    return opened;
  }

  return [
    [
      'with a shell bridge: an import shows as a row from its first event, follows each stage with a bar where the count is known, and ends with the list read again',
      async () => {
        const { page, problems } = await importing(['/cases/scan.pdf']);
        const emit = (payload) => emitEvent(page, 'import-progress', payload);
        const item = importItem(page, 'scan.pdf');
        const bar = item.getByRole('progressbar', { name: 'Import of scan.pdf' });
        const stages = [
          [progress('s1', 'scan.pdf', 'reading'), 'Reading…', null],
          [progress('s1', 'scan.pdf', 'recognising', 3, 40), 'Reading scanned page 3 of 40…', '8'],
          [progress('s1', 'scan.pdf', 'recognising', 40, 40), 'Reading scanned page 40 of 40…', '100'],
          [progress('s1', 'scan.pdf', 'indexing', 12, 80), 'Indexing passages 12 of 80…', '15'],
        ];
        for (const [payload, text, value] of stages) {
          await emit(payload);
          await item.locator('.import-status', { hasText: text }).waitFor();
          assertEqual([await bar.count(), value && (await bar.getAttribute('aria-valuenow'))], [value ? 1 : 0, value], `${text} bar`);
          if (payload.page === 3) await screenshot(page, 'import-recognising');
        }
        assertEqual(await documentNames(page), ['alpha-lease.pdf', 'alpha-notes.txt', 'scan.pdf'], 'the row after the listed ones');
        assertEqual(await item.locator('.status-dot, .row-trash, .reindex-btn').count(), 0, 'no status, trash or re-index while importing');
        // Stage changes are spoken; the page changes within a stage are not, one by one.
        assertEqual(await spoken(page), 'scan.pdf: Indexing passages 12 of 80…', 'the live region');
        await emit(progress('s1', 'scan.pdf', 'indexing', 13, 80));
        await item.locator('.import-status', { hasText: 'Indexing passages 13 of 80…' }).waitFor();
        assertEqual(await spoken(page), 'scan.pdf: Indexing passages 12 of 80…', 'the next passage is not spoken at once');

        const listedBefore = (await calls(page, 'list_documents')).length;
        await emit(progress('s1', 'scan.pdf', 'finished'));
        await until(async () => (await item.locator('.status-dot.is-indexed').count()) === 1, 'the finished row as listed');
        assertEqual([await item.locator('.import-progress').count(), (await calls(page, 'list_documents')).length], [0, listedBefore + 1], 'the list read once more');
        await page.evaluate(() => window.__settle('import_documents'));
        await page.getByRole('button', { name: '+ Add' }).waitFor();
        assertEqual([await documentNames(page), await matterCount(page)], [['alpha-lease.pdf', 'alpha-notes.txt', 'scan.pdf'], '3 docs'], 'after the batch');
        noProblems(problems);
        await page.close();
      },
    ],
    [
      'with a shell bridge: Cancel is reached from the keyboard, stops the import, removes its row and says so; the rest of the batch goes on',
      async () => {
        const { page, problems } = await importing(['/cases/scan.pdf', '/cases/fax.tiff']);
        const emit = (payload) => emitEvent(page, 'import-progress', payload);
        await emit(progress('s1', 'scan.pdf', 'recognising', 2, 9));
        await emit(progress('f1', 'fax.tiff', 'reading'));
        const cancel = page.getByRole('button', { name: 'Cancel import of scan.pdf' });
        await cancel.waitFor();
        await importItem(page, 'alpha-notes.txt').getByRole('button', { name: 'Not indexed — re-index' }).focus();
        await page.keyboard.press('Tab');
        assertEqual(await focusedName(page), 'Cancel import of scan.pdf', 'Tab reaches Cancel after the row above');
        await page.keyboard.press('Enter');

        const notice = page.getByRole('status').filter({ hasText: 'Import of “scan.pdf” cancelled.' });
        await notice.waitFor();
        assertEqual(await page.locator('.notice-card[role="alert"]').count(), 0, 'no alert');
        await until(async () => !(await documentNames(page)).includes('scan.pdf'), 'the row gone');
        assertEqual((await calls(page, 'cancel_import')).map((c) => c.args), [{ documentId: 's1' }], 'cancel_import');
        await until(async () => (await focusedName(page)) === 'Cancel import of fax.tiff', 'the focus on the next row');
        await screenshot(page, 'import-cancelled');

        // A late page of the cancelled import brings nothing back; the other document goes on and ends.
        await emit(progress('s1', 'scan.pdf', 'recognising', 3, 9));
        await emit(progress('f1', 'fax.tiff', 'recognising', 1, 2));
        await importItem(page, 'fax.tiff').getByText('Reading scanned page 1 of 2…').waitFor();
        assertEqual(await documentNames(page), ['alpha-lease.pdf', 'alpha-notes.txt', 'fax.tiff'], 'the rows');
        await emit(progress('f1', 'fax.tiff', 'finished'));
        await page.evaluate(() => window.__settle('import_documents'));
        await page.getByRole('button', { name: '+ Add' }).waitFor();
        assertEqual([await documentNames(page), await matterCount(page)], [['alpha-lease.pdf', 'alpha-notes.txt', 'fax.tiff'], '3 docs'], 'after the batch');
        assertEqual(await page.getByRole('button', { name: /^Cancel import/ }).count(), 0, 'no Cancel left');
        noProblems(problems);
        await page.close();
      },
    ],
    [
      'with a shell bridge: a cancel answered after the import ended only reads the list again; a failed cancel says why and keeps the row',
      async () => {
        const { page, problems } = await importing(['/cases/scan.pdf', '/cases/fax.tiff'], { held: ['import_documents', 'cancel_import'] });
        const emit = (payload) => emitEvent(page, 'import-progress', payload);
        await emit(progress('s1', 'scan.pdf', 'indexing', 79, 80));
        await page.getByRole('button', { name: 'Cancel import of scan.pdf' }).click();
        await heldCall(page, until, 'cancel_import');
        await emit(progress('s1', 'scan.pdf', 'finished'));
        const listedBefore = (await calls(page, 'list_documents')).length;
        await page.evaluate(() => window.__settle('cancel_import'));
        await until(async () => (await calls(page, 'list_documents')).length === listedBefore + 1, 'the list read again');
        await importItem(page, 'scan.pdf').locator('.status-dot.is-indexed').waitFor();
        assertEqual(await page.locator('.notice-card').count(), 0, 'no notice');

        await emit(progress('f1', 'fax.tiff', 'recognising', 1, 3));
        await page.evaluate(() => window.__failNext('cancel_import', 'The import could not be stopped: the reader does not answer.'));
        const cancel = page.getByRole('button', { name: 'Cancel import of fax.tiff' });
        await cancel.click();
        await page.getByRole('alert').filter({ hasText: 'Could not cancel the import of “fax.tiff”' }).getByText('The import could not be stopped: the reader does not answer.').waitFor();
        await until(() => cancel.isEnabled(), 'Cancel offered again');
        assertEqual(await importItem(page, 'fax.tiff').locator('.import-status').textContent(), 'Reading scanned page 1 of 3…', 'the row goes on');
        await page.evaluate(() => window.__settle('import_documents'));
        await page.getByRole('button', { name: '+ Add' }).waitFor();
        // The batch answered without the last event of fax.tiff: its row is no longer shown as importing.
        await until(async () => (await cancel.count()) === 0, 'no Cancel after the batch');
        noProblems(problems);
        await page.close();
      },
    ],
    [
      'with a shell bridge: an import of another matter stays out of the shown list, and shows once that matter is chosen',
      async () => {
        const { page, problems } = await importing(['/cases/scan.pdf']);
        await emitEvent(page, 'import-progress', progress('s1', 'scan.pdf', 'recognising', 1, 4));
        await importItem(page, 'scan.pdf').waitFor();
        await page.locator('.matter-select', { hasText: 'Beta matter' }).click();
        await until(async () => (await documentNames(page)).join() === 'beta-contract.pdf', 'Beta shown alone');
        await emitEvent(page, 'import-progress', progress('s1', 'scan.pdf', 'recognising', 2, 4));
        await page.locator('.matter-select', { hasText: 'Alpha matter' }).click();
        await importItem(page, 'scan.pdf').getByText('Reading scanned page 2 of 4…').waitFor();
        noProblems(problems);
        await page.close();
      },
    ],
    [
      'with a shell bridge: the recognition languages are checkboxes, English first; the last one stays chosen; a change is saved, an unchanged list is not sent; a failed list leaves the rest working',
      async () => {
        const { page, problems } = await openPage(
          scripted({
            ocrLanguages: [
              { code: 'fra', name: 'French' },
              { code: 'eng', name: 'English' },
              { code: 'deu', name: 'German' },
            ],
            failOnce: { list_ocr_languages: 1 },
            failures: { list_ocr_languages: 'Could not list the installed languages: /usr/share/tesseract-ocr is missing.' },
          }),
        );
        await page.locator('.sidebar').waitFor();
        const dialog = page.getByRole('dialog', { name: 'Settings' });
        const section = dialog.getByRole('region', { name: 'Reading scanned documents' });
        const open = async () => {
          await page.getByRole('button', { name: 'Settings', exact: true }).click();
          await section.waitFor();
        };
        const save = async () => {
          await dialog.getByRole('button', { name: 'Save settings' }).click();
          await dialog.waitFor({ state: 'detached' });
          return (await calls(page, 'save_settings')).at(-1).args.input;
        };
        const boxes = () =>
          section.getByRole('checkbox').evaluateAll((all) => all.map((box) => [box.closest('label').textContent, box.checked]));

        await open();
        await section.getByText('Could not list the installed languages: /usr/share/tesseract-ocr is missing.').waitFor();
        await section.getByText('tesseract-ocr-LANG packages', { exact: false }).waitFor();
        await dialog.getByLabel('Answer model').fill('llama3');
        const first = await save();
        assertEqual([first.genModel, 'ocrLanguages' in first], ['llama3', false], 'saved without the languages');

        await open();
        await until(async () => (await boxes()).length === 3, 'the three languages');
        assertEqual(await boxes(), [['English', true], ['French', false], ['German', false]], 'English first, the others by name');
        await section.getByRole('checkbox', { name: 'English' }).click();
        await section.getByText('At least one language stays chosen', { exact: false }).waitFor();
        assertEqual(await section.getByRole('checkbox', { name: 'English' }).isChecked(), true, 'the last one stays chosen');
        await screenshot(page, 'settings-languages');
        await section.getByRole('checkbox', { name: 'German' }).click();
        await section.getByRole('checkbox', { name: 'English' }).click();
        assertEqual(await section.getByText('At least one language stays chosen', { exact: false }).count(), 0, 'the hint leaves');
        assertEqual((await save()).ocrLanguages, ['deu'], 'the chosen languages sent');

        await open();
        await until(async () => (await boxes()).length === 3, 'the languages again');
        assertEqual(await boxes(), [['English', false], ['French', false], ['German', true]], 'as saved');
        await section.getByRole('checkbox', { name: 'French' }).press('Space');
        assertEqual((await save()).ocrLanguages, ['deu', 'fra'], 'a chosen language goes last');
        await open();
        await until(async () => (await boxes()).length === 3, 'the languages once more');
        assertEqual(await boxes(), [['English', false], ['French', true], ['German', true]], 'as saved');
        assertEqual('ocrLanguages' in (await save()), false, 'an unchanged list is left out');
        noProblems(problems);
        await page.close();
      },
    ],
  ];
}
