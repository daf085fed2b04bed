import { useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent } from 'react';
import { refocusIfLost } from '../focus';
import type { ShownMessage } from '../pageState';
import type { Citation, Matter, TestResult } from '../types';
import { arrangeSources, pagesLabel, parseMarkers, type NumberedSource } from '../citations';
import { AlertIcon, DownloadIcon } from './Icons';

export interface ConversationPanelProps {
  matter: Matter | null;
  messages: ShownMessage[];
  /** The matter's conversation is on its way. */
  loading: boolean;
  /** Why it could not be loaded. */
  loadError: string | null;
  onReload(): void;
  /** The matter whose question is being answered (one at a time), or null. */
  askingMatterId: string | null;
  useCloud: boolean;
  /** The last probe of the local engine; null before the first. */
  engineHealth: TestResult | null;
  addingDocuments: boolean;
  onAsk(question: string): void;
  /** Sends the question of a failure notice again. */
  onRetry(noticeId: string): void;
  /** Asks for the switch's opposite state; the page decides what happens. */
  onToggleCloud(wanted: boolean): void;
  /** Settles when the export has ended, whatever its outcome. */
  onExport(): Promise<unknown>;
  onOpenCitation(citation: Citation): void;
  onAddDocuments(matterId: string): void;
}

const QUESTION_FIELD = '.question-field';

/**
 * The panel right of the sidebar: the selected matter's conversation, the
 * question form, the cloud switch and the export, or the invitation to pick a
 * matter. Each matter keeps its own unsent question.
 */
export function ConversationPanel(props: ConversationPanelProps) {
  const { matter } = props;
  const [exporting, setExporting] = useState(false);
  const drafts = useRef(new Map<string, string>());

  if (!matter) {
    return (
      <main className="conversation conversation-empty">
        <p>Select or create a matter to begin.</p>
      </main>
    );
  }

  const exportConversation = () => {
    setExporting(true);
    props.onExport().finally(() => {
      setExporting(false);
      refocusIfLost('.export-button');
    });
  };

  const askingHere = props.askingMatterId === matter.id;
  return (
    <main className="conversation" aria-labelledby="conversation-title">
      <header className="conversation-header">
        <h1 id="conversation-title" className="conversation-title" title={matter.name}>
          {matter.name}
        </h1>
        <div className="conversation-tools">
          <button
            type="button"
            className="tool-button export-button"
            title="Export conversation as PDF"
            disabled={exporting || props.messages.length === 0}
            onClick={exportConversation}
          >
            <DownloadIcon size={15} />
            {exporting ? 'Exporting…' : 'Export PDF'}
          </button>
          <button
            type="button"
            role="switch"
            aria-checked={props.useCloud}
            className={`cloud-switch${props.useCloud ? ' is-on' : ''}`}
            onClick={() => props.onToggleCloud(!props.useCloud)}
          >
            <span className="cloud-switch-track" aria-hidden="true">
              <span className="cloud-switch-knob" />
            </span>
            Cloud assist
          </button>
          <StatusChip useCloud={props.useCloud} engineHealth={props.engineHealth} />
        </div>
      </header>
      {props.loading || props.loadError !== null ? (
        <PaneStatus error={props.loadError} onReload={props.onReload} />
      ) : props.messages.length === 0 && !askingHere ? (
        <EmptyConversation
          matter={matter}
          adding={props.addingDocuments}
          onAddDocuments={() => {
            // Asking is what follows; the button is about to be disabled and then to go.
            document.querySelector<HTMLElement>(QUESTION_FIELD)?.focus();
            props.onAddDocuments(matter.id);
          }}
        />
      ) : (
        <MessageList
          messages={props.messages}
          asking={askingHere}
          retryBlocked={props.askingMatterId !== null}
          onRetry={props.onRetry}
          onOpenCitation={props.onOpenCitation}
        />
      )}
      <QuestionForm
        key={matter.id}
        draft={drafts.current.get(matter.id) ?? ''}
        onDraftChange={(text) => drafts.current.set(matter.id, text)}
        blocked={props.askingMatterId !== null || props.loading}
        useCloud={props.useCloud}
        onAsk={props.onAsk}
      />
    </main>
  );
}

/**
 * Where questions go: on the device, or to the cloud. The engine's last probe
 * turns it red when the local engine cannot answer; the probe's sentence is
 * its tooltip and is read out with it.
 */
function StatusChip({ useCloud, engineHealth }: { useCloud: boolean; engineHealth: TestResult | null }) {
  const down = engineHealth !== null && !engineHealth.ok;
  const [kind, text] = down
    ? ['is-down', ' Engine unavailable']
    : useCloud
      ? ['is-cloud', ' Cloud enabled']
      : ['is-local', ' Local · Offline'];
  return (
    <span className="status-chip-slot" role="status">
      <span className={`status-chip ${kind}`} title={down ? engineHealth.detail : undefined}>
        <span className="status-chip-dot" aria-hidden="true" />
        {text}
        {down && <span className="visually-hidden">: {engineHealth.detail}</span>}
      </span>
    </span>
  );
}

function PaneStatus({ error, onReload }: { error: string | null; onReload(): void }) {
  if (error === null) {
    return (
      <div className="pane-status" role="status">
        <span className="small-spinner" aria-hidden="true" />
        Loading conversation…
      </div>
    );
  }
  return (
    <div className="pane-status is-error" role="alert">
      <p className="pane-status-title">This matter could not be loaded.</p>
      <p className="pane-status-detail">{error}</p>
      <button type="button" className="btn btn-secondary" onClick={onReload}>
        Try again
      </button>
    </div>
  );
}

/** A conversation with nothing in it yet says what to do next. */
function EmptyConversation({ matter, adding, onAddDocuments }: { matter: Matter; adding: boolean; onAddDocuments(): void }) {
  if (matter.documentCount === 0) {
    return (
      <div className="empty-pane">
        <h2 className="empty-pane-title">Add this matter's documents</h2>
        <p className="empty-pane-text">
          Brevanto answers from the documents you add — PDF, Word (.docx), text or Markdown files — and cites the
          passage behind every answer.
        </p>
        <button type="button" className="btn btn-primary empty-pane-add" disabled={adding} onClick={onAddDocuments}>
          {adding ? 'Adding…' : 'Add documents'}
        </button>
      </div>
    );
  }
  return (
    <div className="empty-pane">
      <h2 className="empty-pane-title">Ask about this matter</h2>
      <p className="empty-pane-text">
        Type a question below. Every answer cites the passages it comes from, so you can check each one.
      </p>
    </div>
  );
}

function MessageList({
  messages,
  asking,
  retryBlocked,
  onRetry,
  onOpenCitation,
}: {
  messages: ShownMessage[];
  asking: boolean;
  retryBlocked: boolean;
  onRetry(noticeId: string): void;
  onOpenCitation(citation: Citation): void;
}) {
  const scroller = useRef<HTMLDivElement>(null);
  const lastAnswer = useRef<HTMLLIElement>(null);
  const wasAsking = useRef(asking);

  // The answering dots, or a message sent: bring the end of the conversation
  // into view. The answer that ends the wait: bring its start into view, so
  // that it reads from the top.
  useEffect(() => {
    const el = scroller.current;
    const answered = wasAsking.current && !asking;
    wasAsking.current = asking;
    if (!el) return;
    const last = messages.at(-1);
    const answer = lastAnswer.current;
    if (answered && answer && last?.role === 'assistant' && !last.retry) {
      const top = answer.getBoundingClientRect().top - el.getBoundingClientRect().top + el.scrollTop;
      el.scrollTo({ top: Math.max(0, top - 12), behavior: 'smooth' });
      return;
    }
    el.scrollTo({ top: el.scrollHeight, behavior: 'smooth' });
  }, [messages.length, asking]);

  return (
    <div ref={scroller} className="message-scroll">
      <ol className="message-list" aria-label="Conversation" aria-live="polite" aria-busy={asking}>
        {messages.map((message, index) => (
          <li
            key={message.id}
            ref={index === messages.length - 1 ? lastAnswer : undefined}
            className={`message is-${message.role}`}
          >
            {message.role === 'user' ? (
              <p className="bubble bubble-user">{message.content}</p>
            ) : message.retry ? (
              <FailureBubble
                message={message}
                blocked={retryBlocked}
                onRetry={() => {
                  onRetry(message.id);
                  refocusIfLost(QUESTION_FIELD);
                }}
              />
            ) : (
              <AssistantBubble message={message} onOpenCitation={onOpenCitation} />
            )}
          </li>
        ))}
        {asking && (
          <li className="message is-assistant">
            <div className="bubble bubble-assistant bubble-typing" role="status" aria-label="Answering…">
              <span className="typing-dot" />
              <span className="typing-dot" />
              <span className="typing-dot" />
            </div>
          </li>
        )}
      </ol>
    </div>
  );
}

/** A question that was not answered: the core's sentence, marked as an error, and a way to send it again. */
function FailureBubble({ message, blocked, onRetry }: { message: ShownMessage; blocked: boolean; onRetry(): void }) {
  return (
    <div className="bubble bubble-assistant bubble-error" role="alert">
      <p className="bubble-text">
        <AlertIcon size={16} className="bubble-error-icon" />
        {message.content}
      </p>
      <button type="button" className="btn btn-secondary bubble-retry" disabled={blocked} onClick={onRetry}>
        Retry
      </button>
    </div>
  );
}

function AssistantBubble({ message, onOpenCitation }: { message: ShownMessage; onOpenCitation(citation: Citation): void }) {
  const { citations } = message;
  const { pieces, cited } = parseMarkers(message.content, citations.length);
  const sources = arrangeSources(citations, cited);
  return (
    <div className="bubble bubble-assistant">
      <p className="bubble-text">
        {pieces.map((piece, index) => {
          const source = 'source' in piece ? citations[piece.source - 1] : undefined;
          if (!source) return piece.text;
          return (
            <button
              key={index}
              type="button"
              className="marker-link"
              aria-label={`Source ${piece.text}: ${source.docName}`}
              title="View source document"
              onClick={() => onOpenCitation(source)}
            >
              {piece.text}
            </button>
          );
        })}
      </p>
      {citations.length > 0 && (
        <div className="sources">
          <p className="sources-label">Sources</p>
          {sources.cited.map((source) => (
            <SourceBlock key={source.number} source={source} cited={sources.anyCited} onOpen={onOpenCitation} />
          ))}
          {sources.others.length > 0 && (
            <details className="sources-more">
              <summary className="sources-more-label">Also retrieved (not cited)</summary>
              {sources.others.map((source) => (
                <SourceBlock key={source.number} source={source} cited={false} onOpen={onOpenCitation} />
              ))}
            </details>
          )}
        </div>
      )}
    </div>
  );
}

function SourceBlock({ source, cited, onOpen }: { source: NumberedSource; cited: boolean; onOpen(citation: Citation): void }) {
  const { citation, number } = source;
  const pages = pagesLabel(citation.pages);
  return (
    <blockquote className={`source${cited ? ' is-cited' : ''}`}>
      <button type="button" className="source-button" title="View source document" onClick={() => onOpen(citation)}>
        <span className="source-number">
          {`[${number}]`}
          {cited && <span className="source-cited"> Cited</span>}
        </span>
        <span className="source-snippet">“{citation.snippet}”</span>
        <span className="source-line">
          <span className="source-where">
            — {citation.docName} · {citation.locator}
          </span>
          {pages && <span className="source-pages">{pages}</span>}
        </span>
      </button>
    </blockquote>
  );
}

const FIELD_MAX_PX = 128; // 8 rem

function QuestionForm({
  draft,
  onDraftChange,
  blocked,
  useCloud,
  onAsk,
}: {
  /** The matter's unsent question, shown when the form is drawn for it. */
  draft: string;
  onDraftChange(text: string): void;
  /** A question is being answered, or the conversation is loading. */
  blocked: boolean;
  useCloud: boolean;
  onAsk(question: string): void;
}) {
  const [text, setText] = useState(draft);
  const field = useRef<HTMLTextAreaElement>(null);

  // One row high, growing with its lines up to 8 rem, then scrolling.
  useLayoutEffect(() => {
    const el = field.current;
    if (!el) return;
    el.style.height = 'auto';
    el.style.height = `${Math.min(el.scrollHeight, FIELD_MAX_PX)}px`;
  }, [text]);

  const edit = (next: string) => {
    setText(next);
    onDraftChange(next);
  };

  const submit = () => {
    const question = text.trim();
    if (question === '' || blocked) return;
    onAsk(question);
    edit('');
    // The Ask button that may hold the focus is disabled while the answer comes.
    field.current?.focus();
  };

  const onKeyDown = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    if (event.key === 'Enter' && !event.shiftKey && !event.nativeEvent.isComposing) {
      event.preventDefault();
      submit();
    }
  };

  return (
    <div className="question-area">
      <form
        className="question-box"
        onSubmit={(event) => {
          event.preventDefault();
          submit();
        }}
      >
        <textarea
          ref={field}
          className="question-field"
          rows={1}
          value={text}
          placeholder="Ask this matter a question…"
          aria-label="Question"
          onChange={(event) => edit(event.target.value)}
          onKeyDown={onKeyDown}
        />
        <button type="submit" className="btn btn-primary question-submit" disabled={blocked || text.trim() === ''}>
          Ask
        </button>
      </form>
      <p className={`question-note${useCloud ? ' is-cloud' : ''}`}>
        {useCloud
          ? 'Cloud assist is on — this question may be sent to an external model.'
          : 'Answers run on-device. Brevanto is an assistant, not legal advice — verify every citation.'}
      </p>
    </div>
  );
}
