import { shellBridge } from '../bridge';
import { bridgeFacade } from './bridgeFacade';
import type { Facade } from './facade';
import { createPreviewStore } from './previewStore';

export * from './facade';

/** The bridge backend inside the shell, else the preview store. Call once, at start. */
export function chooseFacade(): Facade {
  const bridge = shellBridge();
  return bridge ? bridgeFacade(bridge) : createPreviewStore();
}
