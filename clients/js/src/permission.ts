// The browsers' permission for a page to reach this computer's loopback addresses.
//
// Chromium (142 on) and Firefox (ESR 153) ask the user before a page from a public address may reach
// 127.0.0.1. Both expose that answer to the page as the permission "loopback-network"; Chromium's
// first versions called it "local-network-access". A browser without it (or Node.js) has nothing to
// ask: "unsupported".

export type LocalNetworkAccessState = 'granted' | 'denied' | 'prompt' | 'unsupported';

const permissionNames = ['loopback-network', 'local-network-access'];

/**
 * Whether a request that failed may have failed because the browser is asking the user. Chromium
 * asks before it connects and fails the request at once meanwhile (even to a port where nothing
 * listens); its Local Network Access is the one that brings fetch's targetAddressSpace. Firefox asks
 * only once a connection was made, and holds that request: a request it failed was not asked about.
 */
export function failsWhileAsking(): boolean {
  return typeof Request !== 'undefined' && 'targetAddressSpace' in Request.prototype;
}

async function permissionStatus(): Promise<PermissionStatus | null> {
  const permissions = typeof navigator !== 'undefined' ? navigator.permissions : undefined;
  if (!permissions || typeof permissions.query !== 'function')
    return null;
  for (const name of permissionNames) {
    try {
      return await permissions.query({ name } as unknown as PermissionDescriptor);
    } catch {
      // This browser does not know the name: the next one.
    }
  }
  return null;
}

/** What the browser says about this page reaching the helper, without asking the user. */
export async function localNetworkAccessState(): Promise<LocalNetworkAccessState> {
  const status = await permissionStatus();
  return status ? status.state : 'unsupported';
}

/**
 * Resolves with the next state the permission takes (the user answered the browser's question, or
 * changed the site's settings), or with the current one when the signal aborts first.
 */
export async function nextLocalNetworkAccessState(signal: AbortSignal): Promise<LocalNetworkAccessState> {
  const status = await permissionStatus();
  if (!status)
    return 'unsupported';
  if (signal.aborted)
    return status.state;
  return new Promise((resolve) => {
    const done = () => {
      status.removeEventListener('change', done);
      signal.removeEventListener('abort', done);
      resolve(status.state);
    };
    status.addEventListener('change', done);
    signal.addEventListener('abort', done);
  });
}
