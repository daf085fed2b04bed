// Keyboard focus after an action removes or disables the control that held it.

/** The focus has nowhere meaningful to be: on the body, or on nothing. */
export function focusIsLost(): boolean {
  const active = document.activeElement;
  return active === null || active === document.body || !active.isConnected;
}

function focusFirst(selectors: string[]) {
  for (const selector of selectors) {
    const target = document.querySelector<HTMLElement>(selector);
    if (target && !(target as HTMLButtonElement).disabled) {
      target.focus();
      return;
    }
  }
}

/**
 * After the next frame (once React has drawn the change), focuses the first
 * enabled element that matches one of the selectors, in order.
 */
export function focusLater(...selectors: string[]) {
  requestAnimationFrame(() => focusFirst(selectors));
}

/** Like focusLater, but only when the focus was lost meanwhile: the user may have moved on. */
export function refocusIfLost(...selectors: string[]) {
  requestAnimationFrame(() => {
    if (focusIsLost()) focusFirst(selectors);
  });
}

/** An attribute selector with the value quoted for CSS. */
export function byData(name: string, value: string): string {
  return `[data-${name}="${CSS.escape(value)}"]`;
}
