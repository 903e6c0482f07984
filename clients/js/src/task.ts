import { HelperError, HelperUnreachable, TaskNotStoppable } from './errors.js';
import { EventStream, openEventStream } from './events.js';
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

/**
 * How far a launch has come. sent: the helper has the request; manifest, package (its download),
 * verifying, unpacking, starting: what the helper is doing (from its event stream, where it has
 * one; bytesDone and bytesTotal for the downloads, null where not known); started: the task runs.
 */
export interface LaunchProgress {
  stage: 'sent' | 'manifest' | 'package' | 'verifying' | 'unpacking' | 'starting' | 'started';
  bytesDone?: number | null;
  bytesTotal?: number | null;
  taskId?: string;
}

/** A launch that is still on its way to the helper, for the task that it will start. */
export interface PendingLaunch {
  /** Resolves true once the task has started, false when the launch failed. */
  outcome: Promise<boolean>;
  onProgress?: (progress: LaunchProgress) => void;
}

export interface TaskOptions {
  /** The heartbeat period the task was launched with, in seconds (0: not supervised). */
  heartbeat: number;
  /**
   * Set by Helper.launch: the task follows its launch from before it started, and holds its events
   * back until the launch resolved, so that the caller's listeners hear them all.
   */
  launch?: PendingLaunch;
}

// Output kept by a task: what the helper keeps in a status answer.
const outputLimit = 1048576;

// Event streams one page holds to one helper: each takes one of the browser's connections to it,
// of which there are six (HTTP/1.1), and the page's other requests need some. Further tasks are
// followed through heartbeats.
const streamsPerHelper = 4;
const openStreams = new Map<string, number>();

const progressStages = new Set(['manifest', 'package', 'verifying', 'unpacking', 'starting']);

function byteCount(text: string): Uint8Array {
  return new TextEncoder().encode(text);
}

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
  // Events held back while the launch is on its way (null: dispatched at once).
  private heldBack: Event[] | null = null;
  private launchPending = false;
  private readonly launched: Promise<boolean>;
  private readonly onProgress?: (progress: LaunchProgress) => void;
  private stream: EventStream | null = null;
  private streamCounted = false;
  private streaming = false;
  private streamFailing = false;
  // The byte offset after the last output the stream brought (its event ids).
  private outputEnd = 0;
  private retryMs = 100;
  private polling = false;
  private bridging = false;
  private reopened = false;
  private closed = false;
  private pendingEnd: TaskEnd | null = null;

  constructor(host: TaskHost, id: string, options: TaskOptions) {
    super();
    this.host = host;
    this.id = id;
    this.heartbeat = options.heartbeat;
    this.ended = new Promise((resolve) => { this.resolveEnded = resolve; });
    this.onProgress = options.launch?.onProgress;
    if (options.launch) {
      this.heldBack = [];
      this.launchPending = true;
      this.launched = options.launch.outcome.then((started) => {
        this.launchPending = false;
        if (!started) {
          this.heldBack = null;
          this.shutDown();
        } else {
          // After the caller's continuation of launch(), which adds its listeners.
          setTimeout(() => this.release(), 0);
          // A stream that broke while the launch was on its way has yet to reconnect.
          if (this.streamFailing)
            this.streamBroke();
        }
        return started;
      });
    } else {
      this.launched = Promise.resolve(true);
    }
    this.watch();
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
          this.applyStatus(status, !this.streaming);
      } else if (response.status === 404) {
        await response.body?.cancel().catch(() => undefined);
        this.finish(this.endFrom(this.lastStatus, true));
      } else {
        await response.body?.cancel().catch(() => undefined);
        throw new HelperUnreachable(new Error(`HTTP ${response.status}`));
      }
    } else if (this.heartbeat > 0) {
      this.holding = false;
      // An open stream holds the task too: watch it without.
      if (this.streaming)
        this.fallBackToPolling();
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
    this.closed = true;
    this.shutDown();
  }

  private path(suffix: string): string {
    return `/api/v1/tasks/${encodeURIComponent(this.id)}${suffix}`;
  }

  private emit(event: Event): void {
    if (this.heldBack)
      this.heldBack.push(event);
    else if (!this.closed)
      this.dispatchEvent(event);
  }

  private release(): void {
    const events = this.heldBack ?? [];
    this.heldBack = null;
    for (const event of events) {
      if (!this.closed)
        this.dispatchEvent(event);
    }
    if (this.pendingEnd)
      this.resolveEnded(this.pendingEnd);
  }

  private shutDown(): void {
    this.abort.abort();
    this.closeStream();
  }

  private watch(): void {
    const count = openStreams.get(this.host.baseUrl) ?? 0;
    if (this.host.features.has('events') && count < streamsPerHelper) {
      openStreams.set(this.host.baseUrl, count + 1);
      this.streamCounted = true;
      this.streaming = true;
      this.openStream();
      return;
    }
    void this.launched.then((started) => { if (started) void this.watchByPolling(); });
  }

  // The helper's event stream: "progress" while the launch is on its way, "state" (the task's
  // status) on every change, "output" (its id: the byte offset after it); the last "state" is
  // the task's end. The open stream holds the task: no timer runs meanwhile.
  private openStream(): void {
    this.stream = openEventStream(this.host.baseUrl, this.path('/events'), {
      opened: () => {
        this.streamFailing = false;
        this.retryMs = 100;
      },
      // A stream that brings events is sound: one that fails later is opened anew at once again.
      event: (type, data, id) => {
        this.reopened = false;
        this.streamEvent(type, data, id);
      },
      broken: () => this.streamBroke(),
      failed: (status) => void this.streamFailed(status),
    });
  }

  // The stream reconnects by itself, after a few seconds in the browsers (Chromium 3, Firefox 5),
  // longer than a short heartbeat period: heartbeats hold the task meanwhile.
  private streamBroke(): void {
    if (this.finished)
      return;
    if (this.launchPending) {
      this.streamFailing = true;
      return;
    }
    if (!this.streamFailing || !this.bridging)
      this.emit(new TaskErrorEvent(new HelperUnreachable(new Error('the event stream broke'))));
    this.streamFailing = true;
    void this.bridge();
  }

  private async bridge(): Promise<void> {
    if (this.bridging)
      return;
    this.bridging = true;
    const tickMs = Math.max(200, Math.min(1000, (this.heartbeat * 1000) / 3));
    while (this.streamFailing && this.streaming && this.holding && this.heartbeat > 0 && !this.finished
           && !this.abort.signal.aborted) {
      try {
        const response = await call(this.host.baseUrl, this.path('/heartbeat'), { signal: this.abort.signal });
        await response.body?.cancel().catch(() => undefined);
      } catch {
        // The stream's reconnect tells the rest.
      }
      await delay(tickMs, this.abort.signal);
    }
    this.bridging = false;
  }

  private closeStream(): void {
    this.stream?.close();
    this.stream = null;
    if (this.streamCounted) {
      this.streamCounted = false;
      openStreams.set(this.host.baseUrl, (openStreams.get(this.host.baseUrl) ?? 1) - 1);
    }
  }

  // No stream: while the launch is on its way the helper may not know the task id yet (the stream
  // got there first), so it is asked again. Later, a stream that had been sound is opened anew
  // (Chromium gives an EventSource up when its connection is reset, where Firefox reconnects),
  // with heartbeats meanwhile; else the task is followed through heartbeats, which also tell a
  // forgotten or ended task.
  private async streamFailed(status: number | null): Promise<void> {
    this.stream?.close();
    this.stream = null;
    if (this.finished || this.abort.signal.aborted)
      return;
    if (this.launchPending && status !== 429) {
      await delay(this.retryMs, this.abort.signal);
      this.retryMs = Math.min(1000, this.retryMs * 2);
      if (!this.finished && !this.abort.signal.aborted)
        this.openStream();
      return;
    }
    if (!this.reopened && status !== 429 && status !== 404) {
      this.reopened = true;
      this.streamBroke();
      this.openStream();
      return;
    }
    this.fallBackToPolling();
  }

  private fallBackToPolling(): void {
    this.streaming = false;
    this.closeStream();
    void this.launched.then((started) => { if (started) void this.watchByPolling(); });
  }

  private streamEvent(type: string, data: string, id: string): void {
    if (this.finished)
      return;
    let payload: unknown;
    try {
      payload = JSON.parse(data);
    } catch {
      return;
    }
    const fields = (payload ?? {}) as Record<string, unknown>;
    if (type === 'progress') {
      if (this.launchPending && typeof fields.stage === 'string' && progressStages.has(fields.stage)) {
        const bytes = (value: unknown) => (typeof value === 'number' && value >= 0 ? value : null);
        this.onProgress?.({ stage: fields.stage as LaunchProgress['stage'], bytesDone: bytes(fields.bytesDone),
                            bytesTotal: bytes(fields.bytesTotal) });
      }
    } else if (type === 'output') {
      const text = typeof payload === 'string' ? payload : typeof fields.text === 'string' ? fields.text : null;
      if (text !== null)
        this.streamOutput(text, id === '' ? NaN : Number(id));
    } else if (type === 'state' && typeof fields.taskId === 'string') {
      this.applyStatus(payload as TaskStatus, false);
    }
  }

  // A reconnect without Last-Event-ID (a new stream) repeats output seen before: only the bytes
  // after the last offset are new.
  private streamOutput(text: string, end: number): void {
    if (!Number.isSafeInteger(end) || end < 0) {
      this.appendOutput(text);
      return;
    }
    if (end <= this.outputEnd)
      return;
    const bytes = byteCount(text);
    const start = end - bytes.length;
    if (start < this.outputEnd)
      text = new TextDecoder().decode(bytes.subarray(this.outputEnd - start));
    this.outputEnd = end;
    this.appendOutput(text);
  }

  // Helpers without the event stream: the status once per tick, with a heartbeat while held. One
  // request does both; at a third of the heartbeat period a late tick or two does not end the task.
  private async watchByPolling(): Promise<void> {
    if (this.polling)
      return;
    this.polling = true;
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
          this.emit(new TaskErrorEvent(new HelperUnreachable(error)));
        failing = true;
      }
      if (!this.finished)
        await delay(tickMs, this.abort.signal);
    }
  }

  private appendOutput(text: string): void {
    if (!text)
      return;
    this.text = (this.text + text).slice(-outputLimit);
    this.emit(new TaskOutputEvent(text));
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
      this.emit(new TaskOutputEvent(fresh));
    }
  }

  private applyStatus(status: TaskStatus, withOutput: boolean): void {
    this.lastStatus = status;
    if (withOutput && typeof status.stdout === 'string')
      this.outputFrom(status.stdout);
    const state: TaskState = status.terminated ? 'ended' : status.running ? 'running'
      : this.currentState === 'starting' ? 'starting' : 'stopping';
    this.currentState = state;
    this.emit(new TaskStateEvent(state, status));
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
      this.emit(new TaskStateEvent('ended', this.lastStatus));
    }
    this.shutDown();
    // After the events held back, which come before the end.
    if (this.heldBack)
      this.pendingEnd = end;
    else
      this.resolveEnded(end);
  }
}
