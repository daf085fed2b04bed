// The desktop shell's bridge object. The shell (and the browser door) define
// it as window.__BREVANTO__ before the page's script runs; its presence at
// start is what tells the page that it runs inside the shell.

import type { EventName } from './contract.gen';

export interface FileFilter {
  name: string;
  extensions: readonly string[];
}

export interface BrevantoBridge {
  /** Resolves with the command's JSON result; rejects with its error sentence (a string). */
  invoke(name: string, args: Record<string, unknown>): Promise<unknown>;
  /** Registers a listener for a broadcast event; returns the function that removes it. */
  listen(event: EventName, callback: (payload: unknown) => void): () => void;
  dialog: {
    open(options: { multiple: boolean; filters: FileFilter[] }): Promise<string | string[] | null>;
    save(options: { defaultPath: string; filters: FileFilter[] }): Promise<string | null>;
  };
  opener: {
    openUrl(url: string): Promise<void>;
    revealItem(path: string): Promise<void>;
  };
}

declare global {
  interface Window {
    __BREVANTO__?: BrevantoBridge;
  }
}

/** The bridge when the page runs inside the shell, else undefined. */
export function shellBridge(): BrevantoBridge | undefined {
  return typeof window === 'undefined' ? undefined : window.__BREVANTO__;
}
