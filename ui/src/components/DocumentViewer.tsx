import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { locatorOrdinal, opensOnPage, pagesLabel } from '../citations';
import { errorSentence } from '../facade';
import { useFacade } from '../facadeContext';
import type { Citation, DocumentPage, DocumentView } from '../types';
import { highlightSlices, pageScale, passageHolds, ZOOM_STEPS } from '../viewer';
import { CrossIcon } from './Icons';
import { Overlay } from './Overlay';

type Loaded = { view: DocumentView } | { error: string } | null;

/**
 * The source of a citation. A PDF passage with known pages opens on its page
 * as the core draws it, the passage's words highlighted; a toggle switches to
 * the text view: the document's current text with the whole cited passage
 * highlighted, or its stored passages. Each citation loads afresh; an answer
 * that arrives for an earlier citation is dropped, so the body always belongs
 * to the document named in the header.
 */
export function DocumentViewer({ citation, onClose }: { citation: Citation; onClose(): void }) {
  const paged = opensOnPage(citation);
  const [shown, setShown] = useState<{ for: Citation; text: boolean; pageError: string | null }>({
    for: citation,
    text: !paged,
    pageError: null,
  });
  const current = shown.for === citation ? shown : { for: citation, text: !paged, pageError: null };
  const [textNote, setTextNote] = useState<{ for: Citation; note: string | null } | null>(null);
  const note = current.text ? (textNote?.for === citation ? textNote.note : null) ?? current.pageError : null;
  const pages = pagesLabel(citation.pages);

  return (
    <Overlay
      className="viewer"
      label={`Source document: ${citation.docName}`}
      returnFocus=".question-field"
      onClose={onClose}
    >
      <header className="dialog-header viewer-header">
        <div className="viewer-heading">
          <h2 className="dialog-title viewer-title">{citation.docName}</h2>
          <p className="viewer-locator">
            {citation.locator}
            {pages && <span className="viewer-pages"> · {pages}</span>}
          </p>
        </div>
        {paged && (
          <button
            type="button"
            className="btn btn-secondary viewer-toggle"
            aria-pressed={current.text}
            onClick={() => setShown({ for: citation, text: !current.text, pageError: null })}
          >
            {current.text ? 'Page view' : 'Text view'}
          </button>
        )}
        <button type="button" className="dialog-close" aria-label="Close document viewer" onClick={onClose}>
          <CrossIcon size={18} />
        </button>
      </header>
      {note && <p className="viewer-note">{note}</p>}
      {current.text ? (
        <div className="dialog-body viewer-body">
          <TextView citation={citation} onNote={(value) => setTextNote({ for: citation, note: value })} />
        </div>
      ) : (
        <PageView
          key={`${citation.docId}:${citation.locator}`}
          citation={citation}
          onFail={(sentence) => setShown({ for: citation, text: true, pageError: sentence })}
        />
      )}
    </Overlay>
  );
}

/** The text view: loads the document's view and shows it. */
function TextView({ citation, onNote }: { citation: Citation; onNote(note: string | null): void }) {
  const facade = useFacade();
  const [loaded, setLoaded] = useState<{ for: Citation; outcome: Loaded }>({ for: citation, outcome: null });
  const current = useRef(citation);
  current.current = citation;
  const report = useRef(onNote);
  report.current = onNote;

  useEffect(() => {
    setLoaded({ for: citation, outcome: null });
    report.current(null);
    facade.documentView(citation.docId, citation.snippet || null, locatorOrdinal(citation.locator)).then(
      (view) => {
        if (current.current !== citation) return;
        setLoaded({ for: citation, outcome: { view } });
        report.current(view.note);
      },
      (failure: unknown) => {
        if (current.current === citation) setLoaded({ for: citation, outcome: { error: errorSentence(failure) } });
      },
    );
  }, [facade, citation]);

  const outcome = loaded.for === citation ? loaded.outcome : null;
  if (outcome === null) return <p className="viewer-status">Loading…</p>;
  if ('error' in outcome) {
    return (
      <p className="viewer-status viewer-error" role="alert">
        {outcome.error}
      </p>
    );
  }
  const { view } = outcome;
  if (view.mode === 'full' && view.text != null) {
    return <MarkedText text={view.text} offset={view.passageOffset ?? null} length={view.passageLen ?? null} />;
  }
  if (view.mode === 'full' && view.fullText != null) {
    return <MarkedText text={view.fullText} offset={view.matchOffset} length={view.matchLen} />;
  }
  return (
    <div className="viewer-passages">
      {(view.chunks ?? []).map((chunk, index) => (
        <p
          key={`${chunk.ordinal}-${index}`}
          className={`viewer-passage${passageHolds(chunk.text, citation.snippet) ? ' is-cited' : ''}`}
        >
          {chunk.text}
        </p>
      ))}
    </div>
  );
}

/** A text as the document sets it out, the part from `offset` for `length` UTF-16 units highlighted. */
function MarkedText({ text, offset, length }: { text: string; offset: number | null; length: number | null }) {
  const mark = useRef<HTMLElement>(null);
  const slices = highlightSlices(text, offset, length);

  // Once the text is there, bring the cited passage into the middle of the view.
  useEffect(() => {
    mark.current?.scrollIntoView({ block: 'center' });
  }, [text, offset, length]);

  if (!slices) return <div className="viewer-text">{text}</div>;
  return (
    <div className="viewer-text">
      {slices.before}
      <mark ref={mark} className="viewer-mark">
        {slices.match}
      </mark>
      {slices.after}
    </div>
  );
}

type Drawn = { request: string; page: DocumentPage };

/**
 * The page view: the cited page drawn by the core at the screen's pixel ratio
 * and the body's width (times the zoom), the passage's boxes laid over it in
 * fractions of the image so they follow it at any size. Left and right arrow
 * keys turn the pages.
 */
function PageView({ citation, onFail }: { citation: Citation; onFail(sentence: string): void }) {
  const facade = useFacade();
  const [page, setPage] = useState(citation.pages?.[0] ?? 1);
  const [zoom, setZoom] = useState(1);
  const [fitWidth, setFitWidth] = useState(0);
  // The page's width in points: a Letter page's until the first page is drawn.
  const [pointWidth, setPointWidth] = useState(612);
  const [drawn, setDrawn] = useState<Drawn | null>(null);
  const [loading, setLoading] = useState(true);
  const body = useRef<HTMLDivElement>(null);
  const frame = useRef<HTMLDivElement>(null);
  const fail = useRef(onFail);
  fail.current = onFail;
  const scrolledTo = useRef<string | null>(null);

  useLayoutEffect(() => {
    const el = body.current;
    if (!el) return;
    const style = getComputedStyle(el);
    setFitWidth(el.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight));
  }, []);

  const scale = pageScale(fitWidth, zoom, pointWidth, window.devicePixelRatio || 1);
  const pageCount = drawn?.page.pageCount ?? null;

  useEffect(() => {
    if (fitWidth <= 0) return;
    const request = `${page}@${scale}`;
    let live = true;
    setLoading(true);
    facade
      .documentPage(citation.docId, page, scale, locatorOrdinal(citation.locator), citation.snippet || null)
      .then(
        (answer) => {
          if (!live) return;
          setDrawn({ request, page: answer });
          setPointWidth(answer.pointWidth);
          setLoading(false);
        },
        (failure: unknown) => {
          if (live) fail.current(errorSentence(failure));
        },
      );
    return () => {
      live = false;
    };
  }, [facade, citation, page, scale, fitWidth]);

  // The first time a page with highlights is shown, bring the first one into view.
  useEffect(() => {
    const box = frame.current?.querySelector<HTMLElement>('.page-highlight');
    if (!drawn || !box || scrolledTo.current === `${drawn.page.page}`) return;
    scrolledTo.current = `${drawn.page.page}`;
    box.scrollIntoView({ block: 'center' });
  }, [drawn]);

  const turn = (by: number) => {
    setPage((at) => Math.min(Math.max(1, at + by), pageCount ?? at));
  };

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      const target = event.target as HTMLElement | null;
      if (target && (target.isContentEditable || /^(INPUT|TEXTAREA|SELECT)$/.test(target.tagName))) return;
      if (event.key === 'ArrowLeft' || event.key === 'ArrowRight') {
        event.preventDefault();
        setPage((at) => Math.min(Math.max(1, at + (event.key === 'ArrowLeft' ? -1 : 1)), pageCount ?? at));
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [pageCount]);

  const zoomAt = ZOOM_STEPS.indexOf(zoom);
  const shownPage = drawn?.page;
  return (
    <>
      <div className="page-toolbar" role="toolbar" aria-label="Page">
        <button type="button" className="tool-button" aria-label="Previous page" disabled={page <= 1} onClick={() => turn(-1)}>
          ‹
        </button>
        <span className="page-count" aria-live="polite">
          Page {page} of {pageCount ?? '…'}
        </span>
        <button
          type="button"
          className="tool-button"
          aria-label="Next page"
          disabled={pageCount === null || page >= pageCount}
          onClick={() => turn(1)}
        >
          ›
        </button>
        <span className="page-toolbar-gap" />
        <button
          type="button"
          className="tool-button"
          aria-label="Zoom out"
          disabled={zoomAt <= 0}
          onClick={() => setZoom(ZOOM_STEPS[zoomAt - 1] ?? zoom)}
        >
          −
        </button>
        <span className="page-zoom">{Math.round(zoom * 100)}%</span>
        <button
          type="button"
          className="tool-button"
          aria-label="Zoom in"
          disabled={zoomAt >= ZOOM_STEPS.length - 1}
          onClick={() => setZoom(ZOOM_STEPS[zoomAt + 1] ?? zoom)}
        >
          +
        </button>
      </div>
      <div ref={body} className="dialog-body viewer-body page-body" aria-busy={loading}>
        {shownPage ? (
          <div ref={frame} className="page-frame" style={{ width: `${zoom * 100}%` }}>
            <img
              className="page-image"
              src={`data:image/png;base64,${shownPage.png}`}
              alt={`Page ${shownPage.page} of ${citation.docName}`}
            />
            {shownPage.highlights.map(([x = 0, y = 0, w = 0, h = 0], index) => (
              <span
                key={index}
                className="page-highlight"
                style={{
                  left: `${(x / shownPage.width) * 100}%`,
                  top: `${(y / shownPage.height) * 100}%`,
                  width: `${(w / shownPage.width) * 100}%`,
                  height: `${(h / shownPage.height) * 100}%`,
                }}
              />
            ))}
          </div>
        ) : (
          <p className="viewer-status">Loading…</p>
        )}
      </div>
    </>
  );
}
