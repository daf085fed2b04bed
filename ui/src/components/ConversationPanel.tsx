import type { Matter, Message } from '../types';

/**
 * The panel right of the sidebar: the selected matter's name and its
 * conversation, or the invitation to pick a matter.
 */
export function ConversationPanel({ matter, messages }: { matter: Matter | null; messages: Message[] }) {
  if (!matter) {
    return (
      <main className="conversation conversation-empty">
        <p>Select or create a matter to begin.</p>
      </main>
    );
  }
  return (
    <main className="conversation" aria-labelledby="conversation-title">
      <header className="conversation-header">
        <h1 id="conversation-title" className="conversation-title" title={matter.name}>
          {matter.name}
        </h1>
      </header>
      <div className="message-scroll">
        <ol className="message-list" aria-label="Conversation">
          {messages.map((message) => (
            <li key={message.id} className={`message is-${message.role}`}>
              <MessageBubble message={message} />
            </li>
          ))}
        </ol>
      </div>
    </main>
  );
}

function MessageBubble({ message }: { message: Message }) {
  if (message.role === 'user') {
    return <p className="bubble bubble-user">{message.content}</p>;
  }
  return (
    <div className="bubble bubble-assistant">
      <p className="bubble-text">{message.content}</p>
      {message.citations.length > 0 && (
        <div className="sources">
          <p className="sources-label">Sources</p>
          {message.citations.map((citation, index) => (
            <blockquote key={`${citation.docId}-${index}`} className="source">
              <p className="source-snippet">“{citation.snippet}”</p>
              <p className="source-where">
                — {citation.docName} · {citation.locator}
              </p>
            </blockquote>
          ))}
        </div>
      )}
    </div>
  );
}
