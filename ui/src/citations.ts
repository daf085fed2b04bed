// Pure pieces of the numbered sources: the "[n]" markers of an answer, which
// sources they cite, and how a source's pages and place are written.
import type { Citation } from './types';

/** A piece of an answer: plain text, or a marker's number that names source `source` (from 1). */
export type AnswerPiece = { text: string } | { text: string; source: number };

// One bracket of numbers: "[2]", "[1, 3]", "[1-3]", "[1–3; 5]".
const BRACKET = /\[(\s*\d{1,4}\s*(?:[-–]\s*\d{1,4}\s*)?(?:[,;]\s*\d{1,4}\s*(?:[-–]\s*\d{1,4}\s*)?)*)\]/g;
// Between two brackets, a dash makes them a range: "[1]-[3]", "[1] – [3]".
const RANGE_DASH = /^\s?[-–]\s?$/;
// Ranges longer than this are not citations ("[1]-[2020]").
const MAX_RANGE = 50;

function numbersIn(inner: string): number[] {
  const out: number[] = [];
  for (const item of inner.split(/[,;]/)) {
    const [from, to] = item.split(/[-–]/).map((n) => Number.parseInt(n, 10));
    if (from === undefined) continue;
    if (to === undefined) out.push(from);
    else if (to >= from && to - from <= MAX_RANGE) for (let n = from; n <= to; n++) out.push(n);
  }
  return out;
}

/**
 * The answer cut into text and marker numbers. Each number inside a bracket
 * that names one of the `count` sources becomes its own piece (so "[1, 3]"
 * gives two links); a bracket naming no source stays text, and so does any
 * number in it that names none. `cited` holds every source named, ranges
 * ("[1-3]", "[1]-[3]") included, in the order they are first named.
 */
export function parseMarkers(answer: string, count: number): { pieces: AnswerPiece[]; cited: number[] } {
  const pieces: AnswerPiece[] = [];
  const cited: number[] = [];
  const cite = (n: number) => {
    if (n >= 1 && n <= count && !cited.includes(n)) cited.push(n);
  };
  const pushText = (text: string) => {
    if (text === '') return;
    const last = pieces.at(-1);
    if (last && !('source' in last)) last.text += text;
    else pieces.push({ text });
  };
  let at = 0;
  let previous: { end: number; last: number } | null = null;
  for (const match of answer.matchAll(BRACKET)) {
    const start = match.index ?? 0;
    const numbers = numbersIn(match[1] ?? '');
    if (!numbers.some((n) => n >= 1 && n <= count)) continue;
    const between = answer.slice(at, start);
    // "[a]-[b]": the sources between a and b are cited too.
    if (previous && previous.end === at && RANGE_DASH.test(between)) {
      const first = numbers[0] ?? 0;
      if (first > previous.last && first - previous.last <= MAX_RANGE) {
        for (let n = previous.last + 1; n < first; n++) cite(n);
      }
    }
    pushText(between);
    numbers.forEach(cite);
    // The bracket's own characters, each valid number a link of its own.
    const bracket = match[0];
    let cut = 0;
    for (const d of bracket.matchAll(/\d+/g)) {
      const n = Number.parseInt(d[0], 10);
      const from = d.index ?? 0;
      if (n < 1 || n > count) continue;
      pushText(bracket.slice(cut, from));
      pieces.push({ text: d[0], source: n });
      cut = from + d[0].length;
    }
    pushText(bracket.slice(cut));
    at = start + bracket.length;
    previous = { end: at, last: numbers.at(-1) ?? 0 };
  }
  pushText(answer.slice(at));
  return { pieces, cited };
}

/** "p. 12" for one page, "pp. 12–13" for several; "" without pages. */
export function pagesLabel(pages: Citation['pages']): string {
  if (!pages) return '';
  const [first, last] = pages;
  return first === last ? `p. ${first}` : `pp. ${first}–${last}`;
}

/** The chunk ordinal in a locator "excerpt N"; null when the locator says otherwise. */
export function locatorOrdinal(locator: string): number | null {
  const match = /^excerpt (\d+)$/.exec(locator);
  return match?.[1] ? Number.parseInt(match[1], 10) : null;
}

/** Whether the viewer can show the source page by page: a PDF (by its name) with known pages. */
export function opensOnPage(citation: Citation): boolean {
  return isPdfName(citation.docName) && citation.pages != null;
}

export function isPdfName(name: string): boolean {
  return /\.pdf$/i.test(name);
}

/** A source as the Sources list shows it: its citation and its number in the prompt (from 1). */
export interface NumberedSource {
  citation: Citation;
  number: number;
}

/**
 * The sources split for the list: the cited ones in their numbers' order and
 * the others. With nothing cited, every source is in `cited`'s place as
 * `all`, so an answer without markers shows its sources as before.
 */
export function arrangeSources(
  citations: Citation[],
  cited: number[],
): { cited: NumberedSource[]; others: NumberedSource[]; anyCited: boolean } {
  const numbered = citations.map((citation, index) => ({ citation, number: index + 1 }));
  if (cited.length === 0) return { cited: numbered, others: [], anyCited: false };
  return {
    cited: numbered.filter((s) => cited.includes(s.number)),
    others: numbered.filter((s) => !cited.includes(s.number)),
    anyCited: true,
  };
}
