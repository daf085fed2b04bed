import { useEffect, useRef, useState } from 'react';
import { errorSentence } from '../facade';
import { useFacade } from '../facadeContext';
import type { Citation, DocumentView } from '../types';
import { highlightSlices, passageHolds } from '../viewer';
import { CrossIcon } from './Icons';
import { Overlay } from './Overlay';

type Loaded = { view: DocumentView } | { error: string } | null;

/**
 * The source of a citation: the document's current text with the cited
 * passage highlighted, or its stored passages. Each citation loads afresh; an
 * answer that arrives for an earlier citation is dropped, so the body always
 * belongs to the document named in the header.
 */
export function DocumentViewer({ citation, onClose }: { citation: Citation; onClose(): void }) {
  const facade = useFacade();
  const [loaded, setLoaded] = useState<{ for: Citation; outcome: Loaded }>({ for: citation, outcome: null });
  const current = useRef(citation);
  current.current = citation;

  useEffect(() => {
    setLoaded({ for: citation, outcome: null });
    facade.documentView(citation.docId, citation.snippet || null).then(
      (view) => {
        if (current.current === citation) setLoaded({ for: citation, outcome: { view } });
      },
      (failure: unknown) => {
        if (current.current === citation) setLoaded({ for: citation, outcome: { error: errorSentence(failure) } });
      },
    );
  }, [facade, citation]);

  const outcome = loaded.for === citation ? loaded.outcome : null;
  const note = outcome && 'view' in outcome ? outcome.view.note : null;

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
          <p className="viewer-locator">{citation.locator}</p>
        </div>
        <button type="button" className="dialog-close" aria-label="Close document viewer" onClick={onClose}>
          <CrossIcon size={18} />
        </button>
      </header>
      {note && <p className="viewer-note">{note}</p>}
      <div className="dialog-body viewer-body">
        <ViewerBody outcome={outcome} snippet={citation.snippet} />
      </div>
    </Overlay>
  );
}

function ViewerBody({ outcome, snippet }: { outcome: Loaded; snippet: string }) {
  if (outcome === null) return <p className="viewer-status">Loading…</p>;
  if ('error' in outcome) {
    return (
      <p className="viewer-status viewer-error" role="alert">
        {outcome.error}
      </p>
    );
  }
  const { view } = outcome;
  if (view.mode === 'full' && view.fullText != null) {
    return <FullText text={view.fullText} matchOffset={view.matchOffset} matchLen={view.matchLen} />;
  }
  return (
    <div className="viewer-passages">
      {(view.chunks ?? []).map((chunk, index) => (
        <p
          key={`${chunk.ordinal}-${index}`}
          className={`viewer-passage${passageHolds(chunk.text, snippet) ? ' is-cited' : ''}`}
        >
          {chunk.text}
        </p>
      ))}
    </div>
  );
}

function FullText({ text, matchOffset, matchLen }: { text: string; matchOffset: number | null; matchLen: number | null }) {
  const mark = useRef<HTMLElement>(null);
  const slices = highlightSlices(text, matchOffset, matchLen);

  // Once the text is there, bring the cited passage into the middle of the view.
  useEffect(() => {
    mark.current?.scrollIntoView({ block: 'center' });
  }, [text, matchOffset, matchLen]);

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
