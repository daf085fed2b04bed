// Pure pieces of the document viewer: where the cited passage sits in a full
// text, and whether a stored passage holds the cited snippet.

// The Unicode White_Space property, written out: JavaScript's \s also matches
// U+FEFF, which is not white space, and the core collapses exactly this set.
const WHITE_SPACE_RUN = /[\t\n\v\f\r \u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]+/g;

/**
 * A text prepared for comparing a snippet with a passage: one trailing "…"
 * removed, the ends trimmed, every run of white space made one space.
 */
export function normalizeForMatch(text: string): string {
  const cut = text.endsWith('…') ? text.slice(0, -1) : text;
  const collapsed = cut.replace(WHITE_SPACE_RUN, ' ');
  const start = collapsed.startsWith(' ') ? 1 : 0;
  const end = collapsed.endsWith(' ') && collapsed.length > start ? collapsed.length - 1 : collapsed.length;
  return collapsed.slice(start, end);
}

/** In the chunks view: a passage is highlighted when it contains the (non-empty) normalized snippet. */
export function passageHolds(passage: string, snippet: string | null | undefined): boolean {
  const wanted = normalizeForMatch(snippet ?? '');
  return wanted !== '' && normalizeForMatch(passage).includes(wanted);
}

export interface HighlightSlices {
  before: string;
  match: string;
  after: string;
}

/**
 * The full text cut around the cited passage. Offsets are UTF-16 code units,
 * the unit in which JavaScript strings index, so the cut lands exactly where
 * the core found the passage. Null when there is nothing to highlight.
 */
export function highlightSlices(
  fullText: string,
  matchOffset: number | null | undefined,
  matchLen: number | null | undefined,
): HighlightSlices | null {
  if (matchOffset == null || matchLen == null) return null;
  if (!Number.isInteger(matchOffset) || !Number.isInteger(matchLen)) return null;
  if (matchOffset < 0 || matchLen <= 0 || matchOffset + matchLen > fullText.length) return null;
  return {
    before: fullText.slice(0, matchOffset),
    match: fullText.slice(matchOffset, matchOffset + matchLen),
    after: fullText.slice(matchOffset + matchLen),
  };
}

/** The zoom steps of the page view; 1 fits the page to the viewer's width. */
export const ZOOM_STEPS = [0.5, 0.75, 1, 1.25, 1.5, 2, 3];

/** The scales the core draws pages at (1 = 72 pixels per inch). */
export const MIN_PAGE_SCALE = 0.25;
export const MAX_PAGE_SCALE = 4;

/**
 * The scale to ask the core for, so that a page `pointWidth` points wide fills
 * `fitWidth` CSS pixels times `zoom` at the screen's device-pixel ratio: in
 * the range the core accepts, rounded to hundredths so that small changes of
 * width do not draw the page again.
 */
export function pageScale(fitWidth: number, zoom: number, pointWidth: number, pixelRatio: number): number {
  if (!(fitWidth > 0) || !(pointWidth > 0)) return 1;
  const wanted = (fitWidth * zoom * (pixelRatio > 0 ? pixelRatio : 1)) / pointWidth;
  return Math.min(MAX_PAGE_SCALE, Math.max(MIN_PAGE_SCALE, Math.round(wanted * 100) / 100));
}
