import { useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent } from 'react';
import type { Citation, Matter, Message } from '../types';
import { DownloadIcon } from './Icons';

export interface ConversationPanelProps {
  matter: Matter | null;
  messages: Message[];
  asking: boolean;
  useCloud: boolean;
  onAsk(question: string): void;
  /** Asks for the switch's opposite state; the page decides what happens. */
  onToggleCloud(wanted: boolean): void;
  /** Settles when the export has ended, whatever its outcome. */
  onExport(): Promise<unknown>;
  onOpenCitation(citation: Citation): void;
}

/**
 * The panel right of the sidebar: the selected matter's conversation, the
 * question form, the cloud switch and the export, or the invitation to pick a
 * matter.
 */
export function ConversationPanel(props: ConversationPanelProps) {
  const { matter } = props;
  const [exporting, setExporting] = useState(false);

  if (!matter) {
    return (
      <main className="conversation conversation-empty">
        <p>Select or create a matter to begin.</p>
      </main>
    );
  }

  const exportConversation = () => {
    setExporting(true);
    props.onExport().finally(() => setExporting(false));
  };

  return (
    <main className="conversation" aria-labelledby="conversation-title">
      <header className="conversation-header">
        <h1 id="conversation-title" className="conversation-title" title={matter.name}>
          {matter.name}
        </h1>
        <div className="conversation-tools">
          <button
            type="button"
            className="tool-button"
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
          {props.useCloud ? (
            <span className="status-chip is-cloud">
              <span className="status-chip-dot" aria-hidden="true" /> Cloud enabled
            </span>
          ) : (
            <span className="status-chip is-local">
              <span className="status-chip-dot" aria-hidden="true" /> Local · Offline
            </span>
          )}
        </div>
      </header>
      <MessageList messages={props.messages} asking={props.asking} onOpenCitation={props.onOpenCitation} />
      <QuestionForm asking={props.asking} useCloud={props.useCloud} onAsk={props.onAsk} />
    </main>
  );
}

function MessageList({
  messages,
  asking,
  onOpenCitation,
}: {
  messages: Message[];
  asking: boolean;
  onOpenCitation(citation: Citation): void;
}) {
  const scroller = useRef<HTMLDivElement>(null);

  // A new message or the answering dots: bring the end of the conversation into view.
  useEffect(() => {
    const el = scroller.current;
    el?.scrollTo({ top: el.scrollHeight, behavior: 'smooth' });
  }, [messages.length, asking]);

  return (
    <div ref={scroller} className="message-scroll">
      <ol className="message-list" aria-label="Conversation" aria-live="polite" aria-busy={asking}>
        {messages.map((message) => (
          <li key={message.id} className={`message is-${message.role}`}>
            {message.role === 'user' ? (
              <p className="bubble bubble-user">{message.content}</p>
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

function AssistantBubble({ message, onOpenCitation }: { message: Message; onOpenCitation(citation: Citation): void }) {
  return (
    <div className="bubble bubble-assistant">
      <p className="bubble-text">{message.content}</p>
      {message.citations.length > 0 && (
        <div className="sources">
          <p className="sources-label">Sources</p>
          {message.citations.map((citation, index) => (
            <blockquote key={`${citation.docId}-${index}`} className="source">
              <button
                type="button"
                className="source-button"
                title="View source document"
                onClick={() => onOpenCitation(citation)}
              >
                <span className="source-snippet">“{citation.snippet}”</span>
                <span className="source-where">
                  — {citation.docName} · {citation.locator}
                </span>
              </button>
            </blockquote>
          ))}
        </div>
      )}
    </div>
  );
}

const FIELD_MAX_PX = 128; // 8 rem

function QuestionForm({ asking, useCloud, onAsk }: { asking: boolean; useCloud: boolean; onAsk(question: string): void }) {
  const [text, setText] = useState('');
  const field = useRef<HTMLTextAreaElement>(null);

  // One row high, growing with its lines up to 8 rem, then scrolling.
  useLayoutEffect(() => {
    const el = field.current;
    if (!el) return;
    el.style.height = 'auto';
    el.style.height = `${Math.min(el.scrollHeight, FIELD_MAX_PX)}px`;
  }, [text]);

  const submit = () => {
    const question = text.trim();
    if (question === '' || asking) return;
    onAsk(question);
    setText('');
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
          onChange={(event) => setText(event.target.value)}
          onKeyDown={onKeyDown}
        />
        <button type="submit" className="btn btn-primary question-submit" disabled={asking || text.trim() === ''}>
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
