// The parts of the page the browser tests read and drive, named once, and
// the scripted bridge's controls (see scripted.mjs).

export const header = (page) => page.locator('.conversation-title');
export const matterButton = (page, name) => page.locator('.matter-select', { hasText: name });
export const matterNames = (page) => page.locator('.matter-select .matter-name').allTextContents();
export const documentNames = (page) => page.locator('.document-name').allTextContents();
export const questionField = (page) => page.getByPlaceholder('Ask this matter a question…');

/** The calls of that name the scripted bridge has recorded, oldest first. */
export const calls = (page, name) => page.evaluate((n) => window.__calls.filter((c) => c.name === n), name);
/** Broadcasts an event through the scripted bridge. */
export const emit = (page, event, payload) => page.evaluate(([e, p]) => window.__emit(e, p), [event, payload]);
/** Waits until a held command of the scripted bridge is running. */
export const held = (page, until, name) => until(() => page.evaluate((n) => window.__isHeld(n), name), `${name} to run`);
