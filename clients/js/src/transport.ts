import { clientVersion } from './version.js';

// Node.js (and other programs that are no browser) name themselves to the helper, which serves a
// request without Origin and Fetch Metadata only then. A page must not send the header: it is no
// CORS-safelisted header, and the helper's preflight does not allow it.
export const nativeClient = typeof document === 'undefined' && typeof (globalThis as { process?: { versions?: { node?: string } } })
  .process?.versions?.node === 'string';

let clientName = `kestrovia-helper-client/${clientVersion}`;

/** The name a native program sends as `X-Kestrovia-Client` (Node.js only; pages send none). */
export function setClientName(name: string): void {
  if (!name)
    throw new TypeError('the client name may not be empty');
  clientName = name;
}

// Chromium's Local Network Access lets a page say that it means to reach a loopback address; that
// also lets an https page call http:// on a name that resolves to 127.0.0.1. Browsers without it
// (Firefox) would ignore the member; an older Chromium that knows the member but not the value would
// throw, so it is only passed where this value is accepted.
const loopbackInit: Record<string, string> = (() => {
  try {
    if (typeof Request !== 'undefined' && 'targetAddressSpace' in Request.prototype) {
      const init = { targetAddressSpace: 'loopback' };
      new Request('http://127.0.0.1/', init as RequestInit);
      return init;
    }
  } catch {
    // Not this value.
  }
  return {};
})();

export interface CallOptions {
  method?: 'GET' | 'POST';
  form?: URLSearchParams;
  signal?: AbortSignal;
  accept?: string;
  /** Where an event stream resumes (native programs only: a page's header would need a preflight). */
  lastEventId?: string;
}

/** A request to the helper at base (no trailing slash). Rejects as fetch does. */
export function call(base: string, path: string, options: CallOptions = {}): Promise<Response> {
  const headers: Record<string, string> = {};
  if (nativeClient)
    headers['X-Kestrovia-Client'] = clientName;
  if (options.accept)
    headers.Accept = options.accept;
  if (nativeClient && options.lastEventId)
    headers['Last-Event-ID'] = options.lastEventId;
  const init: RequestInit = {
    ...loopbackInit,
    method: options.method ?? 'GET',
    headers,
    signal: options.signal,
    // Never a cookie or a cached answer: the helper's answers describe this moment.
    credentials: 'omit',
    cache: 'no-store',
  };
  if (options.form)
    init.body = options.form;
  return fetch(base + path, init);
}

/** A signal that aborts when any of the given ones does, or after ms. */
export function combinedSignal(signals: Array<AbortSignal | undefined>, ms?: number): { signal: AbortSignal; done(): void } {
  const controller = new AbortController();
  const cleanups: Array<() => void> = [];
  for (const signal of signals) {
    if (!signal)
      continue;
    if (signal.aborted) {
      controller.abort(signal.reason);
      break;
    }
    const onAbort = () => controller.abort(signal.reason);
    signal.addEventListener('abort', onAbort, { once: true });
    cleanups.push(() => signal.removeEventListener('abort', onAbort));
  }
  if (ms !== undefined && !controller.signal.aborted) {
    const timer = setTimeout(() => controller.abort(new DOMException('timed out', 'TimeoutError')), ms);
    cleanups.push(() => clearTimeout(timer));
  }
  return { signal: controller.signal, done: () => cleanups.forEach((cleanup) => cleanup()) };
}

export function delay(ms: number, signal?: AbortSignal): Promise<void> {
  return new Promise((resolve) => {
    const timer = setTimeout(done, ms);
    function done() {
      clearTimeout(timer);
      signal?.removeEventListener('abort', done);
      resolve();
    }
    signal?.addEventListener('abort', done, { once: true });
  });
}
