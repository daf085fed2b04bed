// Keyboard focus after an action removes or disables the control that held it.

/** The focus has nowhere meaningful to be: on the body, or on nothing. */
export function focusIsLost(): boolean {
  const active = document.activeElement;
  return active === null || active === document.body || !active.isConnected;
}

function focusFirst(selectors: string[]): boolean {
  for (const selector of selectors) {
    const target = document.querySelector<HTMLElement>(selector);
    if (target && !(target as HTMLButtonElement).disabled) {
      target.focus();
      return true;
    }
  }
  return false;
}

/**
 * React may draw a change a frame or two after the state was set (on a busy
 * machine its scheduler's task can come after the next frame), so a control
 * that is about to be enabled again is looked for over a few frames.
 */
const FRAMES_TO_WAIT = 10;

function eachFrameUntil(done: () => boolean, frames = FRAMES_TO_WAIT) {
  requestAnimationFrame(() => {
    if (!done() && frames > 1) eachFrameUntil(done, frames - 1);
  });
}

/**
 * Once React has drawn the change, focuses the first enabled element that
 * matches one of the selectors, in order.
 */
export function focusLater(...selectors: string[]) {
  eachFrameUntil(() => focusFirst(selectors));
}

/** Like focusLater, but only while the focus stays lost: the user may have moved on. */
export function refocusIfLost(...selectors: string[]) {
  eachFrameUntil(() => !focusIsLost() || focusFirst(selectors));
}

/** An attribute selector with the value quoted for CSS. */
export function byData(name: string, value: string): string {
  return `[data-${name}="${CSS.escape(value)}"]`;
}
