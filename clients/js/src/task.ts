import { HelperError, HelperUnreachable, TaskNotStoppable } from './errors.js';
import { call, delay } from './transport.js';

/** A task's status document, as the helper answers `GET /api/v1/tasks/<taskId>`. */
export interface TaskStatus {
  taskId: string;
  /** The executable's file name. */
  filename: string;
  /** The heartbeat period in seconds; 0: the task runs without supervision. */
  heartbeat: number;
  /** Present with a heartbeat: whether the helper ended the task because its heartbeats stopped. */
  heartbeatFailure?: boolean;
  running: boolean;
  terminated: boolean;
  /** The last output of the task (at most 1 MiB), standard output and standard error together. */
  stdout: string;
  /** The launch's application name. */
  app?: string;
  /** The process id, while it runs. */
  pid?: number;
  /** When the process started and was seen ended (UTC, ISO 8601 with milliseconds). */
  startTime?: string;
  endTime?: string;
  /** Once the process ended by itself: its exit code. */
  exitCode?: number;
  /** The signal that ended it (`SIGTERM`, `SIGKILL`...). */
  exitSignal?: string;
  /** A stop request ended it. */
  stopRequested?: boolean;
}

/** starting: not running yet; stopping: no longer running, its end not yet complete. */
export type TaskState = 'starting' | 'running' | 'stopping' | 'ended';

/** How a task ended. `exitCode` and `signal` are null where the helper does not tell them. */
export interface TaskEnd {
  exitCode: number | null;
  signal: string | null;
  /** The helper ended the task because its heartbeats stopped (close(), stop() on an old helper, or the page went away). */
  heartbeatFailure: boolean;
  /** The helper had forgotten the task before its end was seen. */
  forgotten: boolean;
}

/** New output of the task (`text`), in the order the task printed it. */
export class TaskOutputEvent extends Event {
  constructor(readonly text: string) {
    super('output');
  }
}

/** The task's state changed, or its status was read anew. */
export class TaskStateEvent extends Event {
  constructor(readonly state: TaskState, readonly status: TaskStatus | null) {
    super('state');
  }
}

/** The helper did not answer while the task was being watched; watching goes on. */
export class TaskErrorEvent extends Event {
  constructor(readonly error: HelperError) {
    super('error');
  }
}

interface TaskEvents {
  output: TaskOutputEvent;
  state: TaskStateEvent;
  error: TaskErrorEvent;
}

/** What a task needs of the helper that started it. */
export interface TaskHost {
  readonly baseUrl: string;
  readonly features: ReadonlySet<string>;
}

export interface TaskOptions {
  /** The heartbeat period the task was launched with, in seconds (0: not supervised). */
  heartbeat: number;
}

// Output kept by a task: what the helper keeps in a status answer.
const outputLimit = 1048576;

/**
 * A task the helper started. It stays alive while the page holds it: until close() or stop(), the
 * library keeps it supervised (through the helper's event stream where it has one, else through a
 * status request with a heartbeat about once a second), and reports its output and state as events.
 */
export class Task extends EventTarget {
  readonly id: string;
  readonly heartbeat: number;
  /** Settles once with the task's end (never rejects). */
  readonly ended: Promise<TaskEnd>;

  private readonly host: TaskHost;
  private readonly abort = new AbortController();
  private currentState: TaskState = 'starting';
  private lastStatus: TaskStatus | null = null;
  private text = '';
  private holding = true;
  private finished = false;
  private resolveEnded!: (end: TaskEnd) => void;

  constructor(host: TaskHost, id: string, options: TaskOptions) {
    super();
    this.host = host;
    this.id = id;
    this.heartbeat = options.heartbeat;
    this.ended = new Promise((resolve) => { this.resolveEnded = resolve; });
    void this.watch();
  }

  /** starting, running, stopping or ended. */
  get state(): TaskState {
    return this.currentState;
  }

  /** The output seen so far (its last 1 MiB). */
  get output(): string {
    return this.text;
  }

  /** Adds a listener; returns the function that removes it. */
  on<K extends keyof TaskEvents>(type: K, listener: (event: TaskEvents[K]) => void): () => void {
    const wrapped = (event: Event) => listener(event as TaskEvents[K]);
    this.addEventListener(type, wrapped);
    return () => this.removeEventListener(type, wrapped);
  }

  /** Asks the helper for the task's status now; null once the helper has forgotten the task. */
  async status(): Promise<TaskStatus | null> {
    let response: Response;
    try {
      response = await call(this.host.baseUrl, this.path(''));
    } catch (error) {
      throw new HelperUnreachable(error);
    }
    if (response.status === 404)
      return null;
    if (!response.ok)
      throw new HelperUnreachable(new Error(`HTTP ${response.status}`));
    return await response.json() as TaskStatus;
  }

  /**
   * Ends the task and resolves with its end. The helper's stop route asks the process to close
   * (and kills it 6 s later); older helpers without it end a supervised task once its heartbeats
   * stop, within its heartbeat period, and cannot end a task without a heartbeat (TaskNotStoppable).
   */
  async stop(): Promise<TaskEnd> {
    if (this.finished)
      return this.ended;
    if (this.host.features.has('stop')) {
      let response: Response;
      try {
        response = await call(this.host.baseUrl, this.path('/stop'), { method: 'POST' });
      } catch (error) {
        throw new HelperUnreachable(error);
      }
      // 200 with the task's status (ended already or not), or 404: the helper has forgotten it.
      if (response.status === 200) {
        const status = await response.json().catch(() => null) as TaskStatus | null;
        if (!status || typeof status.taskId !== 'string')
          throw new HelperUnreachable(new Error('HTTP 200 without a task status'));
        if (!this.finished)
          this.applyStatus(status, true);
      } else if (response.status === 404) {
        await response.body?.cancel().catch(() => undefined);
        this.finish(this.endFrom(this.lastStatus, true));
      } else {
        await response.body?.cancel().catch(() => undefined);
        throw new HelperUnreachable(new Error(`HTTP ${response.status}`));
      }
    } else if (this.heartbeat > 0) {
      this.holding = false;
    } else {
      throw new TaskNotStoppable();
    }
    return this.ended;
  }

  /**
   * Stops watching and keeping the task alive; no more events. A supervised task then ends within
   * its heartbeat period, as it does when the page goes away.
   */
  close(): void {
    this.holding = false;
    this.abort.abort();
  }

  private path(suffix: string): string {
    return `/api/v1/tasks/${encodeURIComponent(this.id)}${suffix}`;
  }

  private async watch(): Promise<void> {
    if (this.host.features.has('events') && await this.watchEvents())
      return;
    await this.watchByPolling();
  }

  // Helpers without the event stream: the status once per tick, with a heartbeat while held. One
  // request does both; at a third of the heartbeat period a late tick or two does not end the task.
  private async watchByPolling(): Promise<void> {
    const tickMs = this.heartbeat > 0 ? Math.max(200, Math.min(1000, (this.heartbeat * 1000) / 3)) : 1000;
    let failing = false;
    while (!this.abort.signal.aborted && !this.finished) {
      const beat = this.holding && this.heartbeat > 0;
      try {
        const response = await call(this.host.baseUrl, this.path(beat ? '?heartbeat=1' : ''), { signal: this.abort.signal });
        if (response.status === 404) {
          this.finish(this.endFrom(this.lastStatus, true));
          break;
        }
        if (!response.ok)
          throw new Error(`HTTP ${response.status}`);
        const status = await response.json() as TaskStatus;
        this.applyStatus(status, true);
        failing = false;
      } catch (error) {
        if (this.abort.signal.aborted)
          break;
        if (!failing)
          this.dispatchEvent(new TaskErrorEvent(new HelperUnreachable(error)));
        failing = true;
      }
      if (!this.finished)
        await delay(tickMs, this.abort.signal);
    }
  }

  // The helper's event stream: "status" (a status document), "output" ({"text"}) and "end"
  // ({"exitCode", "signal", "heartbeatFailure"}) as Server-Sent Events; the open stream holds the
  // task. False when the helper offers no stream after all.
  private async watchEvents(): Promise<boolean> {
    let response: Response;
    try {
      response = await call(this.host.baseUrl, this.path('/events'), { accept: 'text/event-stream', signal: this.abort.signal });
    } catch {
      return this.abort.signal.aborted;
    }
    if (!response.ok || !response.body || !(response.headers.get('content-type') ?? '').startsWith('text/event-stream')) {
      await response.body?.cancel().catch(() => undefined);
      return false;
    }
    const reader = response.body.pipeThrough(new TextDecoderStream()).getReader();
    let buffer = '';
    try {
      for (;;) {
        const { value, done } = await reader.read();
        if (done)
          break;
        buffer += value;
        let end: RegExpExecArray | null;
        while ((end = /\r?\n\r?\n/.exec(buffer))) {
          this.handleEvent(buffer.slice(0, end.index));
          buffer = buffer.slice(end.index + end[0].length);
        }
      }
    } catch {
      // The connection broke: the status tells the rest.
    }
    if (!this.finished && !this.abort.signal.aborted)
      await this.watchByPolling();
    return true;
  }

  private handleEvent(block: string): void {
    let type = 'message';
    const data: string[] = [];
    for (const line of block.split(/\r?\n/)) {
      const colon = line.indexOf(':');
      const field = colon < 0 ? line : line.slice(0, colon);
      const value = colon < 0 ? '' : line.slice(colon + 1).replace(/^ /, '');
      if (field === 'event')
        type = value;
      else if (field === 'data')
        data.push(value);
    }
    let payload: Record<string, unknown>;
    try {
      payload = JSON.parse(data.join('\n'));
    } catch {
      return;
    }
    if (type === 'output' && typeof payload.text === 'string')
      this.appendOutput(payload.text);
    else if (type === 'status')
      this.applyStatus(payload as unknown as TaskStatus, false);
    else if (type === 'end')
      this.finish({
        exitCode: typeof payload.exitCode === 'number' ? payload.exitCode : null,
        signal: typeof payload.signal === 'string' ? payload.signal : null,
        heartbeatFailure: payload.heartbeatFailure === true,
        forgotten: false,
      });
  }

  private appendOutput(text: string): void {
    if (!text)
      return;
    this.text = (this.text + text).slice(-outputLimit);
    this.dispatchEvent(new TaskOutputEvent(text));
  }

  // A status answer's output is the tail of everything printed: what is new is what follows the
  // output seen before (found by its last part once the tail has moved on).
  private outputFrom(stdout: string): void {
    const seen = this.text;
    let fresh = stdout;
    if (stdout.startsWith(seen)) {
      fresh = stdout.slice(seen.length);
    } else if (seen) {
      const mark = seen.slice(-4096);
      const at = stdout.lastIndexOf(mark);
      if (at >= 0)
        fresh = stdout.slice(at + mark.length);
    }
    if (fresh) {
      this.text = stdout;
      this.dispatchEvent(new TaskOutputEvent(fresh));
    }
  }

  private applyStatus(status: TaskStatus, withOutput: boolean): void {
    this.lastStatus = status;
    if (withOutput && typeof status.stdout === 'string')
      this.outputFrom(status.stdout);
    const state: TaskState = status.terminated ? 'ended' : status.running ? 'running'
      : this.currentState === 'starting' ? 'starting' : 'stopping';
    this.currentState = state;
    this.dispatchEvent(new TaskStateEvent(state, status));
    if (status.terminated)
      this.finish(this.endFrom(status, false));
  }

  private endFrom(status: TaskStatus | null, forgotten: boolean): TaskEnd {
    return {
      exitCode: typeof status?.exitCode === 'number' ? status.exitCode : null,
      signal: typeof status?.exitSignal === 'string' ? status.exitSignal : null,
      heartbeatFailure: status?.heartbeatFailure === true,
      forgotten,
    };
  }

  private finish(end: TaskEnd): void {
    if (this.finished)
      return;
    this.finished = true;
    this.holding = false;
    if (this.currentState !== 'ended') {
      this.currentState = 'ended';
      this.dispatchEvent(new TaskStateEvent('ended', this.lastStatus));
    }
    this.abort.abort();
    this.resolveEnded(end);
  }
}
