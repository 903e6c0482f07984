import { call, delay, nativeClient } from './transport.js';

/** What an event stream tells its owner. */
export interface StreamListener {
  /** An event of the given type; id: the stream's last event id once it arrived. */
  event(type: string, data: string, id: string): void;
  /** The stream is open (again). */
  opened(): void;
  /** The connection ended or broke; the stream reconnects by itself, resuming after the last id. */
  broken(): void;
  /**
   * The stream could not be opened, or reopened: the helper answered something other than an event
   * stream (status, where it can be told; null where the browser does not tell it). It stays closed.
   */
  failed(status: number | null): void;
}

export interface EventStream {
  close(): void;
}

/** The event types a task's stream carries. */
export const taskEventTypes = ['progress', 'state', 'output'] as const;

/**
 * The event stream at base + path. Pages use the browser's EventSource, which reconnects by itself
 * with Last-Event-ID; native programs (Node.js, which has no EventSource, and must name themselves
 * with a header that EventSource cannot send) read it with fetch and reconnect the same way.
 */
export function openEventStream(base: string, path: string, listener: StreamListener): EventStream {
  if (!nativeClient && typeof EventSource === 'function')
    return browserStream(base + path, listener);
  return new FetchedStream(base, path, listener);
}

function browserStream(url: string, listener: StreamListener): EventStream {
  const source = new EventSource(url);
  for (const type of taskEventTypes)
    source.addEventListener(type, (event) => listener.event(type, (event as MessageEvent).data, (event as MessageEvent).lastEventId));
  source.onopen = () => listener.opened();
  // The browser reconnects unless the answer was no event stream (it then closes for good).
  source.onerror = () => (source.readyState === EventSource.CLOSED ? listener.failed(null) : listener.broken());
  return { close: () => source.close() };
}

/** Reads Server-Sent Events from text as it arrives (the event-stream format's rules). */
export class EventStreamParser {
  lastEventId = '';
  retryMs: number | null = null;
  private buffer = '';
  private type = '';
  private data: string[] = [];
  private first = true;

  constructor(private readonly dispatch: (type: string, data: string, id: string) => void) {}

  push(text: string): void {
    if (this.first && text) {
      text = text.replace(/^\uFEFF/, '');
      this.first = false;
    }
    this.buffer += text;
    // A CR at the end may be the first half of a CRLF.
    for (;;) {
      const match = /\r\n|\r|\n/.exec(this.buffer);
      if (!match || (match[0] === '\r' && match.index === this.buffer.length - 1))
        break;
      const line = this.buffer.slice(0, match.index);
      this.buffer = this.buffer.slice(match.index + match[0].length);
      this.line(line);
    }
  }

  private line(line: string): void {
    if (line === '') {
      const data = this.data;
      const type = this.type || 'message';
      this.data = [];
      this.type = '';
      if (data.length)
        this.dispatch(type, data.join('\n'), this.lastEventId);
      return;
    }
    if (line.startsWith(':'))
      return;
    const colon = line.indexOf(':');
    const field = colon < 0 ? line : line.slice(0, colon);
    const value = colon < 0 ? '' : line.slice(colon + 1).replace(/^ /, '');
    if (field === 'event')
      this.type = value;
    else if (field === 'data')
      this.data.push(value);
    else if (field === 'id' && !value.includes('\0'))
      this.lastEventId = value;
    else if (field === 'retry' && /^\d+$/.test(value))
      this.retryMs = Number(value);
  }
}

// As EventSource does: a network failure reconnects after the retry time, resuming after the last
// id; an answer that is no event stream ends the stream.
class FetchedStream implements EventStream {
  private readonly abort = new AbortController();
  private readonly parser: EventStreamParser;

  constructor(private readonly base: string, private readonly path: string, private readonly listener: StreamListener) {
    this.parser = new EventStreamParser((type, data, id) => {
      if ((taskEventTypes as readonly string[]).includes(type))
        listener.event(type, data, id);
    });
    void this.run();
  }

  close(): void {
    this.abort.abort();
  }

  private async run(): Promise<void> {
    const signal = this.abort.signal;
    while (!signal.aborted) {
      let response: Response;
      try {
        response = await call(this.base, this.path, { accept: 'text/event-stream', signal, lastEventId: this.parser.lastEventId });
      } catch {
        if (signal.aborted)
          return;
        this.listener.broken();
        await delay(this.parser.retryMs ?? 1000, signal);
        continue;
      }
      if (!response.ok || !response.body || !(response.headers.get('content-type') ?? '').startsWith('text/event-stream')) {
        await response.body?.cancel().catch(() => undefined);
        if (!signal.aborted)
          this.listener.failed(response.status);
        return;
      }
      this.listener.opened();
      const reader = response.body.pipeThrough(new TextDecoderStream()).getReader();
      try {
        for (;;) {
          const { value, done } = await reader.read();
          if (done || signal.aborted)
            break;
          this.parser.push(value);
        }
      } catch {
        // The connection broke.
      }
      if (signal.aborted)
        return;
      this.listener.broken();
      await delay(this.parser.retryMs ?? 1000, signal);
    }
  }
}
