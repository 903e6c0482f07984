import { LaunchCode } from './codes.js';
import {
  ArgumentNotPassable, HelperNotFound, HelperUnreachable, LaunchError, LocalNetworkAccessDenied, LocalNetworkAccessPending,
} from './errors.js';
import { failsWhileAsking, localNetworkAccessState, nextLocalNetworkAccessState } from './permission.js';
import { LaunchProgress, Task, TaskStatus } from './task.js';
import { call, combinedSignal } from './transport.js';

/** The helper's ports, tried all at once. */
export const defaultPorts: readonly number[] = Array.from({ length: 10 }, (_, i) => 17210 + i);

/** The version document: `GET /api/v1/version`. */
export interface HelperVersion {
  apiMax: number;
  version: string;
  build: string;
  /**
   * What a later helper may advertise beyond the first API; the helper of today sends no such list
   * (its "arg" and "stop" are found by a probe of the stop route).
   */
  features?: string[];
}

export interface FindHelperOptions {
  /** Ports to ask (default 17210..17219). */
  ports?: readonly number[];
  /** Host to ask (default 127.0.0.1); a name of the helper's certificate that resolves to 127.0.0.1 for TLS helpers. */
  host?: string;
  /** Schemes to try on every port (default https and http). */
  schemes?: ReadonlyArray<'https' | 'http'>;
  /**
   * How long to wait for an answer, and for the user to answer the browser's question (default 20000).
   */
  timeoutMs?: number;
  signal?: AbortSignal;
}

export interface LaunchOptions {
  /** The launch manifest's URL (absolute, or relative to the page). */
  manifestUrl: string;
  /** The application's name in the manifest. */
  app: string;
  /** The application's arguments, each passed as it is. */
  args?: readonly string[];
  /** The task's id (default: a new UUID). */
  taskId?: string;
  /**
   * Heartbeat period in seconds (default 5): the helper ends the task this long after the page
   * stops holding it. 0 starts it unsupervised: it outlives the page.
   */
  heartbeat?: number;
  onProgress?: (progress: LaunchProgress) => void;
  signal?: AbortSignal;
}

// A version 4 UUID. randomUUID needs a secure context; getRandomValues does not.
function newTaskId(): string {
  const crypto = (globalThis as { crypto?: { randomUUID?: () => string; getRandomValues?: (array: Uint8Array) => Uint8Array } }).crypto;
  if (typeof crypto?.randomUUID === 'function')
    return crypto.randomUUID();
  const bytes = new Uint8Array(16);
  if (typeof crypto?.getRandomValues === 'function')
    crypto.getRandomValues(bytes);
  else
    bytes.forEach((_, i) => { bytes[i] = Math.floor(Math.random() * 256); });
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  const hex = Array.from(bytes, (byte) => byte.toString(16).padStart(2, '0')).join('');
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

function isVersion(value: unknown): value is { version: HelperVersion } {
  const version = (value as { version?: HelperVersion } | null)?.version;
  return typeof version?.version === 'string' && typeof version.apiMax === 'number';
}

// No task can have this id: a task id never contains ":". So the probe stops nothing.
function probeTaskId(): string {
  return `kestrovia-probe:${newTaskId()}`;
}

/**
 * What the helper at base offers beyond the first API, without changing anything there: a stop and
 * an event stream of a task that cannot exist. A helper with the route answers with its 404 page;
 * an older one takes any other path below tasks for the list of all tasks (200, JSON). The stop
 * route came in the same release as the repeated "arg", so its answer tells both.
 */
export async function detectFeatures(base: string, version: HelperVersion, signal?: AbortSignal): Promise<Set<string>> {
  const features = new Set(Array.isArray(version.features) ? version.features.filter((f) => typeof f === 'string') : []);
  const probe = async (route: string, method: 'GET' | 'POST', has: (response: Response) => boolean, names: string[]) => {
    try {
      const response = await call(base, `/api/v1/tasks/${encodeURIComponent(probeTaskId())}/${route}`, { method, signal });
      await response.body?.cancel().catch(() => undefined);
      if (has(response))
        names.forEach((name) => features.add(name));
    } catch (error) {
      if (signal?.aborted)
        throw error;
      // No answer: nothing beyond the first API is assumed.
    }
  };
  const eventStream = (response: Response) => (response.headers.get('content-type') ?? '').startsWith('text/event-stream');
  await Promise.all([
    probe('stop', 'POST', (response) => response.status === 404, ['stop', 'arg']),
    probe('events', 'GET', (response) => response.status === 404 || (response.ok && eventStream(response)), ['events']),
  ]);
  return features;
}

/** A helper that answered: where it is, its version, and what it can do. */
export class Helper {
  /** For example `https://127.0.0.1:17210`. */
  readonly baseUrl: string;
  readonly scheme: 'http' | 'https';
  readonly port: number;
  readonly version: string;
  readonly build: string;
  readonly apiMax: number;
  readonly features: ReadonlySet<string>;

  /** features: what detectFeatures found (default: only what the version document lists). */
  constructor(baseUrl: string, version: HelperVersion, features?: Iterable<string>) {
    const url = new URL(baseUrl);
    this.baseUrl = url.origin;
    this.scheme = url.protocol === 'https:' ? 'https' : 'http';
    this.port = Number(url.port) || (this.scheme === 'https' ? 443 : 80);
    this.version = version.version;
    this.build = version.build;
    this.apiMax = version.apiMax;
    this.features = new Set(features ?? (Array.isArray(version.features) ? version.features : []));
  }

  /** The helper at a known address (`https://127.0.0.1:17210`); rejects as findHelper does. */
  static connect(baseUrl: string, options: Omit<FindHelperOptions, 'ports' | 'host' | 'schemes'> = {}): Promise<Helper> {
    const url = new URL(baseUrl);
    return findHelper({
      ...options,
      host: url.hostname,
      schemes: [url.protocol === 'https:' ? 'https' : 'http'],
      ports: [Number(url.port) || (url.protocol === 'https:' ? 443 : 80)],
    });
  }

  /**
   * Asks the helper to launch an application; resolves with its Task once it runs, or rejects with
   * a LaunchError (the helper's code), ArgumentNotPassable (nothing sent) or HelperUnreachable.
   */
  async launch(options: LaunchOptions): Promise<Task> {
    const args = options.args ?? [];
    const heartbeat = Math.max(0, Math.floor(options.heartbeat ?? 5));
    const form = new URLSearchParams();
    const base = typeof location !== 'undefined' ? location.href : undefined;
    form.set('url', new URL(options.manifestUrl, base).href);
    form.set('app', options.app);
    if (this.features.has('arg')) {
      for (const arg of args)
        form.append('arg', arg);
    } else {
      // The helper splits its command line at every single space, with no quoting.
      args.forEach((arg, index) => {
        if (arg === '' || arg.includes(' '))
          throw new ArgumentNotPassable(index, arg);
      });
      form.set('cla', args.join(' '));
    }
    // The library names the task itself, so that it can follow the launch on the task's event stream.
    const taskId = options.taskId ?? newTaskId();
    form.set('taskId', taskId);
    form.set('heartbeat', String(heartbeat));

    let started!: (ok: boolean) => void;
    const outcome = new Promise<boolean>((resolve) => { started = resolve; });
    let task: Task | null = null;
    try {
      let response: Response;
      try {
        const sending = call(this.baseUrl, '/api/v1/launch', { method: 'POST', form, signal: options.signal });
        task = new Task(this, taskId, { heartbeat, launch: { outcome, onProgress: options.onProgress } });
        options.onProgress?.({ stage: 'sent' });
        response = await sending;
      } catch (error) {
        if (options.signal?.aborted)
          throw error;
        throw new HelperUnreachable(error);
      }
      if (response.status === 429)
        throw new LaunchError(LaunchCode.TooManyLaunches, 'Too Many Requests');
      const answer = await response.json().catch(() => null) as { data?: { code?: number; msg?: string; taskId?: string } } | null;
      const data = answer?.data;
      if (!data || typeof data.code !== 'number')
        throw new HelperUnreachable(new Error(`HTTP ${response.status}`));
      if (data.code !== LaunchCode.Started)
        throw new LaunchError(data.code, data.msg ?? '');
      if (data.taskId !== undefined && data.taskId !== taskId) {
        // Not the task that was followed.
        started(false);
        task = new Task(this, data.taskId, { heartbeat });
      }
      options.onProgress?.({ stage: 'started', taskId: task.id });
      started(true);
      return task;
    } finally {
      started(false);
    }
  }

  /** The status of every task the helper lists. */
  async tasks(): Promise<TaskStatus[]> {
    try {
      const response = await call(this.baseUrl, '/api/v1/tasks');
      return ((await response.json()) as { tasks: TaskStatus[] }).tasks;
    } catch (error) {
      throw new HelperUnreachable(error);
    }
  }
}

// One round: every address at once; the first version document wins, the others are aborted.
// Resolves null when every request failed, rejects when the signal aborts.
function askAll(urls: string[], signal: AbortSignal): Promise<{ url: string; version: HelperVersion } | null> {
  return new Promise((resolve, reject) => {
    const round = new AbortController();
    const stop = () => round.abort(signal.reason);
    signal.addEventListener('abort', stop, { once: true });
    let open = urls.length;
    let settled = false;
    const settle = (helper: { url: string; version: HelperVersion } | null, error?: unknown) => {
      if (settled)
        return;
      settled = true;
      signal.removeEventListener('abort', stop);
      round.abort();
      if (error !== undefined)
        reject(error);
      else
        resolve(helper);
    };
    signal.addEventListener('abort', () => settle(null, signal.reason), { once: true });
    for (const url of urls) {
      call(url, '/api/v1/version', { signal: round.signal })
        .then(async (response) => {
          const document = response.ok ? await response.json() : null;
          if (isVersion(document))
            settle({ url, version: document.version });
        })
        .catch(() => undefined)
        .finally(() => {
          if (--open === 0)
            settle(null);
        });
    }
  });
}

/**
 * Finds the helper on this computer: asks all its ports at once and resolves with the first helper
 * that answers. Rejects with LocalNetworkAccessDenied when the browser says this site may not reach
 * the local network, LocalNetworkAccessPending when the browser is still waiting for the user's
 * answer at the time-out, and HelperNotFound when nothing answered.
 *
 * Call it first from a user gesture (a click): browsers that ask the user whether the site may
 * reach the local network ask on the first request, and advise asking when the user expects it.
 */
export async function findHelper(options: FindHelperOptions = {}): Promise<Helper> {
  const ports = options.ports ?? defaultPorts;
  const host = options.host ?? '127.0.0.1';
  const schemes = options.schemes ?? ['https', 'http'];
  const hostPart = host.includes(':') && !host.startsWith('[') ? `[${host}]` : host;
  const urls = schemes.flatMap((scheme) => ports.map((port) => `${scheme}://${hostPart}:${port}`));
  const { signal, done } = combinedSignal([options.signal], options.timeoutMs ?? 20000);
  const timedOut = () => signal.aborted && !options.signal?.aborted;
  try {
    if (await localNetworkAccessState() === 'denied')
      throw new LocalNetworkAccessDenied();
    for (;;) {
      let helper: Helper | null = null;
      try {
        const found = await askAll(urls, signal);
        if (found)
          helper = new Helper(found.url, found.version, await detectFeatures(found.url, found.version, signal));
      } catch (error) {
        if (!timedOut())
          throw error;
        // Firefox holds the requests while it asks the user.
        const state = await localNetworkAccessState();
        throw state === 'prompt' ? new LocalNetworkAccessPending() : state === 'denied' ? new LocalNetworkAccessDenied()
                                                                                      : new HelperNotFound();
      }
      if (helper)
        return helper;
      // Chromium fails the requests at once while it asks the user: wait for the answer, then ask again.
      const state = await localNetworkAccessState();
      if (state === 'denied')
        throw new LocalNetworkAccessDenied();
      if (state !== 'prompt' || !failsWhileAsking())
        throw new HelperNotFound();
      const answer = await nextLocalNetworkAccessState(signal);
      if (answer === 'denied')
        throw new LocalNetworkAccessDenied();
      if (answer !== 'granted') {
        if (options.signal?.aborted)
          throw options.signal.reason;
        throw new LocalNetworkAccessPending();
      }
    }
  } finally {
    done();
  }
}
