'use strict';
// The page client library (@kestrovia/helper-client, built into HELPER_CLIENT_DIST) against the real
// helper, built with the test key: one table of scenarios, each run in Node.js (BROWSER=node, plain
// HTTP, as a native tool) or from a page of an allowed origin in chromium or firefox-esr (over TLS).
// The browsers take the page's site for a public one, so each scenario also needs the user's
// permission to reach 127.0.0.1; the permission row shows what a page meets with and without it.
const test = require('node:test');
const assert = require('node:assert/strict');
const childProcess = require('node:child_process');
const fs = require('node:fs');
const https = require('node:https');
const net = require('node:net');
const path = require('node:path');
const { makeRoot, makeListenerCertificate, startHelper, launchBrowser, setLocalNetworkAccess, browserName } =
  require('./support');

const helperExecutable = process.env.HELPER_TESTKEY_EXECUTABLE;
const privateKey = process.env.HELPER_TEST_PRIVATE_KEY;
const demoFolder = process.env.DEMO_FOLDER;
const libraryFolder = process.env.HELPER_CLIENT_DIST;
const inNode = browserName === 'node';
const root = makeRoot('kestrovia-client-');
const sitePath = path.join(root, 'site');
const taskPids = path.join(root, 'task-pids');

// Each scenario's run(lib, ctx) is self-contained: it is sent to the page as its source text and
// returns plain data. ctx: the helper's base URL and port, ports where nothing listens, the
// manifest's URL.
const scenarios = [
  {
    name: 'findHelper asks all ports at once and resolves with the helper that answers',
    async run(lib, ctx) {
      const started = Date.now();
      const helper = await lib.findHelper({ ports: [...ctx.freePorts, ctx.port], timeoutMs: 10000 });
      return { version: helper.version, build: helper.build, baseUrl: helper.baseUrl, scheme: helper.scheme,
               port: helper.port, features: [...helper.features].sort(), ms: Date.now() - started };
    },
    check(result, ctx) {
      assert.deepEqual({ ...result, ms: undefined },
                       { version: '1.2.1', build: '362', baseUrl: ctx.base, scheme: ctx.scheme, port: ctx.port,
                         features: ['arg', 'events', 'stop'], ms: undefined });
    },
  },
  {
    name: 'nothing answers on the ports: HelperNotFound',
    async run(lib, ctx) {
      try {
        await lib.findHelper({ ports: ctx.freePorts, timeoutMs: 10000 });
        return 'found';
      } catch (error) {
        return { name: error.name, kind: error.kind, isHelperError: error instanceof lib.HelperError };
      }
    },
    check(result) {
      assert.deepEqual(result, { name: 'HelperNotFound', kind: 'helper-not-found', isHelperError: true });
    },
  },
  {
    name: 'launch, output and state as events, stop, ended',
    async run(lib, ctx) {
      const helper = await lib.Helper.connect(ctx.base);
      const progress = [];
      const task = await helper.launch({ manifestUrl: ctx.manifestUrl, app: 'KestroviaDemo', heartbeat: 2,
                                         args: ['from-the-library', 'two words', '', 'ünïcode'], onProgress: (p) => progress.push(p.stage) });
      const states = [];
      let output = '';
      task.on('state', (event) => { if (states[states.length - 1] !== event.state) states.push(event.state); });
      await new Promise((resolve) => task.on('output', (event) => {
        output += event.text;
        if (output.includes('tick 2 at'))
          resolve();
      }));
      const status = await task.status();
      const end = await task.stop();
      const after = await task.status();
      return { progress, states, output, running: status.running, end, state: task.state, idIsUuid: /^[0-9a-f-]{36}$/.test(task.id),
               kept: task.output.startsWith(output),
               after: { stopRequested: after.stopRequested, exitCode: after.exitCode, terminated: after.terminated,
                        app: after.app, ended: typeof after.endTime === 'string' } };
    },
    check(result) {
      // The helper's stages come in their order, those before the stream was open left out.
      const stages = ['sent', 'manifest', 'package', 'verifying', 'unpacking', 'starting', 'started'];
      assert.deepEqual([result.progress[0], result.progress.at(-1)], ['sent', 'started']);
      assert.deepEqual(result.progress.map((stage) => stages.indexOf(stage)), result.progress.map((stage) => stages.indexOf(stage))
        .filter((index) => index >= 0).sort((a, b) => a - b));
      assert.ok(result.idIsUuid);
      assert.match(result.output, /^Demo application started with arguments: from-the-library two words  ünïcode\n/);
      assert.equal(result.running, true);
      // Through the stop route: the demo says goodbye to SIGTERM and exits 0.
      assert.deepEqual(result.end, { exitCode: 0, signal: null, heartbeatFailure: false, forgotten: false });
      assert.deepEqual(result.after, { stopRequested: true, exitCode: 0, terminated: true, app: 'KestroviaDemo', ended: true });
      assert.deepEqual(result.states.filter((state) => state !== 'stopping').slice(-2), ['running', 'ended']);
      assert.equal(result.state, 'ended');
      assert.ok(result.kept);
    },
  },
  {
    name: 'close() lets the task go: the helper ends it when its heartbeat lapses',
    async run(lib, ctx) {
      const helper = await lib.Helper.connect(ctx.base);
      const task = await helper.launch({ manifestUrl: ctx.manifestUrl, app: 'KestroviaDemo', heartbeat: 1, taskId: 'closed-by-page' });
      await new Promise((resolve) => task.on('state', (event) => event.state === 'running' && resolve()));
      task.close();
      for (;;) {
        const listed = (await helper.tasks()).find((status) => status.taskId === 'closed-by-page');
        if (listed.terminated)
          return { heartbeatFailure: listed.heartbeatFailure, id: task.id };
        await new Promise((resolve) => setTimeout(resolve, 200));
      }
    },
    check(result) {
      assert.deepEqual(result, { heartbeatFailure: true, id: 'closed-by-page' });
    },
  },
  {
    name: 'refused launches: the helper\'s code; arguments passed as they are, or refused as too long',
    async run(lib, ctx) {
      const helper = await lib.Helper.connect(ctx.base);
      const outcome = async (options) => {
        try {
          const task = await helper.launch({ manifestUrl: ctx.manifestUrl, app: 'KestroviaDemo', ...options });
          const end = await task.stop();
          return `launched, exit ${end.exitCode}`;
        } catch (error) {
          return { name: error.name, code: error.code, helperMessage: error.helperMessage, index: error.index,
                   hasAdvice: error.message.length > 20 };
        }
      };
      return {
        unknownApp: await outcome({ app: 'NoSuchApp' }),
        badUrl: await outcome({ manifestUrl: 'ftp://127.0.0.1/manifest.xml' }),
        badTaskId: await outcome({ taskId: 'a/b' }),
        space: await outcome({ args: ['fine', 'two words'] }),
        empty: await outcome({ args: [''], heartbeat: 0 }),
        tooLong: await outcome({ args: ['x'.repeat(1024)] }),
        codes: [lib.LaunchCode.UnknownApplication, lib.LaunchCode.InvalidManifestUrl, lib.LaunchCode.InvalidTaskId,
                lib.LaunchCode.InvalidArguments],
      };
    },
    check(result) {
      assert.deepEqual(result.codes, [6000, 1000, 1001, 1002]);
      assert.deepEqual(result.unknownApp, { name: 'LaunchError', code: 6000, helperMessage: 'Unknown application', hasAdvice: true });
      assert.deepEqual(result.badUrl, { name: 'LaunchError', code: 1000, helperMessage: 'Invalid manifest URL', hasAdvice: true });
      assert.deepEqual(result.badTaskId, { name: 'LaunchError', code: 1001, helperMessage: 'Invalid task id', hasAdvice: true });
      assert.equal(result.space, 'launched, exit 0');
      // Unsupervised too: the stop route ends it.
      assert.equal(result.empty, 'launched, exit 0');
      assert.deepEqual(result.tooLong, { name: 'LaunchError', code: 1002, helperMessage: 'Invalid arguments: an arg longer than 1023 bytes',
                                         hasAdvice: true });
    },
  },
  {
    name: 'a broken event stream is opened again after its last event id: no output repeated or lost, the task kept',
    async run(lib, ctx) {
      // Through a relay of the test's own, which breaks every connection on cue.
      const helper = await lib.Helper.connect(ctx.relayBase);
      const task = await helper.launch({ manifestUrl: ctx.manifestUrl, app: 'KestroviaDemo', heartbeat: 2 });
      globalThis.brokenStream = { task, output: '', errors: 0 };
      task.on('output', (event) => { globalThis.brokenStream.output += event.text; });
      task.on('error', () => { globalThis.brokenStream.errors += 1; });
      await new Promise((resolve) => task.on('output', () => globalThis.brokenStream.output.includes('tick 2 at') && resolve()));
      return { features: [...helper.features].sort() };
    },
    async meanwhile() {
      return { broken: relay.breakAll() };
    },
    async after() {
      const { task } = globalThis.brokenStream;
      const ticks = () => (globalThis.brokenStream.output.match(/^tick \d+ at/gm) ?? []).length;
      const before = ticks();
      // Three more ticks, or the task's end (lost while the stream was down).
      const ended = await Promise.race([task.ended, new Promise((resolve) => {
        const look = () => ticks() >= before + 3 && resolve(null);
        task.on('output', look);
        look();
      })]);
      const end = ended ?? await task.stop();
      return { end, errors: globalThis.brokenStream.errors,
               ticks: globalThis.brokenStream.output.match(/^tick (\d+) at/gm).map((line) => Number(line.split(' ')[1])) };
    },
    check(result) {
      assert.ok(result.features.includes('events'));
      assert.ok(result.meanwhile.broken >= 1);
      // Every tick once, in order: the new stream went on from the last byte the page had.
      assert.deepEqual(result.after.ticks, result.after.ticks.map((_, i) => i + 1));
      // Told of the outage; under load a reconnect that fails once more is told again (seen in Firefox).
      assert.ok(result.after.errors >= 1 && result.after.errors <= 2, `errors: ${result.after.errors}`);
      assert.deepEqual(result.after.end, { exitCode: 0, signal: null, heartbeatFailure: false, forgotten: false });
    },
  },
  {
    name: 'a frozen page keeps its task through the event stream; on heartbeats alone it loses it',
    // Chromium only: it freezes background pages (its DevTools protocol does it on demand), while
    // Firefox's WebDriver BiDi has no such command. Throttled timers of a hidden page (intensive
    // wake-up throttling too) leave the heartbeats alone: each one is sent once the last answer
    // came, which starts the timers' chain afresh, so only a frozen page shows the difference.
    browsers: ['chromium'],
    async run(lib, ctx) {
      const found = await lib.Helper.connect(ctx.base);
      // The same page on heartbeats alone: the helper as the library sees one without the stream.
      const heartbeatsOnly = new lib.Helper(found.baseUrl, { apiMax: found.apiMax, version: found.version, build: found.build },
                                            [...found.features].filter((feature) => feature !== 'events'));
      const launch = (helper, taskId) => helper.launch({ manifestUrl: ctx.manifestUrl, app: 'KestroviaDemo', heartbeat: 2, taskId });
      const tasks = { stream: await launch(found, 'frozen-stream'), heartbeats: await launch(heartbeatsOnly, 'frozen-heartbeats') };
      await Promise.all(Object.values(tasks).map((task) => task.state === 'running' || new Promise((resolve) => {
        task.on('state', (event) => event.state === 'running' && resolve());
      })));
      globalThis.frozenTasks = tasks;
      return { features: [...found.features].sort() };
    },
    // Frozen, the page runs nothing: no timer, no fetch answer, no event.
    async meanwhile(page, ctx) {
      const devTools = await page.createCDPSession();
      await devTools.send('Page.setWebLifecycleState', { state: 'frozen' });
      const lost = await until(async () => {
        const status = await nativeTaskStatus(ctx.port, 'frozen-heartbeats');
        return status.terminated && status;
      }, 20000, 'the task on heartbeats to end');
      const kept = await nativeTaskStatus(ctx.port, 'frozen-stream');
      await devTools.send('Page.setWebLifecycleState', { state: 'active' });
      await devTools.detach();
      return { lost: { heartbeatFailure: lost.heartbeatFailure }, kept: { running: kept.running, heartbeatFailure: kept.heartbeatFailure } };
    },
    async after(lib) {
      const { stream, heartbeats } = globalThis.frozenTasks;
      return { lost: await heartbeats.ended, kept: stream.state, stopped: await stream.stop() };
    },
    check(result) {
      const ended = { exitCode: 0, signal: null, forgotten: false };
      assert.deepEqual(result.meanwhile.lost, { heartbeatFailure: true });
      assert.deepEqual(result.after.lost, { ...ended, heartbeatFailure: true });
      if (result.features.includes('events')) {
        assert.deepEqual(result.meanwhile.kept, { running: true, heartbeatFailure: false });
        assert.equal(result.after.kept, 'running');
        assert.deepEqual(result.after.stopped, { ...ended, heartbeatFailure: false });
      } else {
        // A helper without the stream: the page's two tasks are one kind.
        assert.deepEqual(result.meanwhile.kept, { running: false, heartbeatFailure: true });
      }
    },
  },
];

// A relay to the helper that can break every connection through it at once (a lost connection).
function startRelay(port) {
  const sockets = new Set();
  const server = net.createServer((client) => {
    const upstream = net.connect(port, '127.0.0.1');
    for (const socket of [client, upstream]) {
      sockets.add(socket);
      socket.on('close', () => sockets.delete(socket));
      socket.on('error', () => undefined);
    }
    client.pipe(upstream);
    upstream.pipe(client);
    client.on('close', () => upstream.destroy());
    upstream.on('close', () => client.destroy());
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({
    port: server.address().port,
    breakAll() {
      const count = sockets.size / 2;
      sockets.forEach((socket) => socket.resetAndDestroy());
      return count;
    },
    close: () => server.close(),
  })));
}

let relay;

// A native tool's look at one task of the helper over TLS (no Origin, no Fetch Metadata; it names itself).
function nativeTaskStatus(port, taskId) {
  return new Promise((resolve, reject) => {
    https.get({ host: '127.0.0.1', port, path: `/api/v1/tasks/${encodeURIComponent(taskId)}`, rejectUnauthorized: false,
                headers: { 'X-Kestrovia-Client': 'helper-tests' } }, (response) => {
      let body = '';
      response.setEncoding('utf8');
      response.on('data', (chunk) => { body += chunk; });
      response.on('end', () => resolve(JSON.parse(body)));
    }).on('error', reject);
  });
}

async function until(condition, timeout, what) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await condition();
    if (value)
      return value;
    if (Date.now() > deadline)
      throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

// The web application's site (an allowed origin) over TLS: the library, a blank page, the demo's
// manifest and package.
function startSite(pem) {
  const types = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.xml': 'application/xml' };
  const server = https.createServer({ key: pem, cert: pem }, (request, response) => {
    const name = decodeURIComponent(new URL(request.url, 'https://site').pathname);
    const file = name.startsWith('/lib/') ? path.join(libraryFolder, path.basename(name)) : path.join(sitePath, path.basename(name));
    if (name === '/' || !fs.existsSync(file)) {
      response.writeHead(name === '/' ? 200 : 404, { 'Content-Type': 'text/html; charset=utf-8' });
      response.end('<!DOCTYPE html><meta charset="utf-8"><title>blank</title>');
      return;
    }
    response.writeHead(200, { 'Content-Type': types[path.extname(file)] || 'application/octet-stream' });
    response.end(fs.readFileSync(file));
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// Runs a scenario in Node.js, or in a new page of the browser context. A scenario with meanwhile
// (the test's own doings with the page) and after (in the page again) resolves with the results
// of all three: { ...run, meanwhile, after }.
async function runIn(context, siteUrl, scenario, ctx) {
  if (!context) {
    const lib = await import(path.join(libraryFolder, 'index.js'));
    // As from a page: plain data.
    const plain = async (step) => JSON.parse(JSON.stringify(await step(lib, ctx)) ?? 'null');
    const result = await plain(scenario.run);
    if (!scenario.meanwhile)
      return result;
    return { ...result, meanwhile: await scenario.meanwhile(null, ctx), after: await plain(scenario.after) };
  }
  const page = await context.newPage();
  const inPage = async (step) => JSON.parse(await page.evaluate(`(async () => {
    const lib = await import(${JSON.stringify(`${siteUrl}/lib/index.js`)});
    return JSON.stringify(await (${step.toString().replace(/^async (run|after)/, 'async function')})(lib, ${JSON.stringify(ctx)}));
  })()`));
  try {
    await page.goto(`${siteUrl}/`);
    const result = await inPage(scenario.run);
    if (!scenario.meanwhile)
      return result;
    return { ...result, meanwhile: await scenario.meanwhile(page, ctx), after: await inPage(scenario.after) };
  } finally {
    await page.close();
  }
}

function processExists(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (error) {
    return error.code !== 'ESRCH';
  }
}

test(`the page client library in ${browserName}`, async (t) => {
  let browser;
  let helper;
  let site;
  try {
    childProcess.execFileSync(path.join(demoFolder, 'make-package'), [privateKey, sitePath], { stdio: 'inherit' });
    const { pemFile } = makeListenerCertificate(root);
    site = await startSite(fs.readFileSync(pemFile, 'utf8'));
    const siteUrl = `https://127.0.0.1:${site.address().port}`;
    helper = await startHelper(root, helperExecutable, 'helper', {
      env: { KESTROVIA_HELPER_ALLOWED_ORIGINS: siteUrl, KESTROVIA_DEMO_TASK_PIDS: taskPids,
             KESTROVIA_HELPER_CA_CERTIFICATES: path.join(root, 'root.pem') },
      settings: inNode ? '' : `[config]\ntlsCertificateFile=${pemFile}\n`,
    });
    const scheme = inNode ? 'http' : 'https';
    const [first, last] = helper.ports.split('-').map(Number);
    relay = await startRelay(helper.port);
    const ctx = { base: `${scheme}://127.0.0.1:${helper.port}`, scheme, port: helper.port, manifestUrl: `${siteUrl}/manifest.xml`,
                  relayBase: `${scheme}://127.0.0.1:${relay.port}`, freePorts: [] };
    for (let port = first; port <= last; ++port)
      if (port !== helper.port) ctx.freePorts.push(port);
    let context = null;
    if (!inNode) {
      browser = await launchBrowser(root, { publicAddresses: [`127.0.0.1:${site.address().port}`] });
      context = browser.defaultBrowserContext();
      await setLocalNetworkAccess(context, siteUrl, 'granted');
    }

    for (const scenario of scenarios) {
      const skip = scenario.browsers && !scenario.browsers.includes(browserName) && `only in ${scenario.browsers.join(', ')}`;
      await t.test(scenario.name, { skip }, async () => scenario.check(await runIn(context, siteUrl, scenario, ctx), ctx));
    }

    if (!inNode) {
      // The permission row: what findHelper says before the user allowed this site. Chromium asks
      // before it connects, and headless it answers its own question with "no" at once; Firefox asks
      // only once a connection was made, and holds the request while it asks.
      const denied = { name: 'LocalNetworkAccessDenied', kind: 'local-network-access-denied' };
      const permissionRows = [
        { name: 'denied by the user: LocalNetworkAccessDenied', state: 'denied', ports: [helper.port],
          expected: { before: 'denied', ...denied } },
        { name: 'not answered yet', state: null, ports: [helper.port],
          expected: { before: 'prompt', ...(browserName === 'firefox'
            ? { name: 'LocalNetworkAccessPending', kind: 'local-network-access-pending' } : denied) } },
        { name: 'not answered yet, and nothing on the ports', state: null, ports: ctx.freePorts,
          expected: { before: 'prompt', ...(browserName === 'firefox'
            ? { name: 'HelperNotFound', kind: 'helper-not-found' } : denied) } },
      ];
      for (const row of permissionRows) {
        await t.test(`without the permission to reach the local network, ${row.name}`, async () => {
          const context = await browser.createBrowserContext();
          if (row.state)
            await setLocalNetworkAccess(context, siteUrl, row.state);
          const result = await runIn(context, siteUrl, {
            async run(lib, ctx) {
              const before = await lib.localNetworkAccessState();
              try {
                await lib.findHelper({ ports: ctx.ports, timeoutMs: 3000 });
                return 'found';
              } catch (error) {
                return { before, name: error.name, kind: error.kind };
              }
            },
          }, { ...ctx, ports: row.ports });
          assert.deepEqual(result, row.expected);
          await context.close();
        });
      }
    }
  } finally {
    if (browser)
      await browser.close();
    const pids = fs.existsSync(taskPids) ? fs.readFileSync(taskPids, 'utf8').split('\n').filter(Boolean).map(Number) : [];
    for (const pid of pids)
      if (processExists(pid)) process.kill(pid, 'SIGKILL');
    if (helper)
      helper.child.kill('SIGTERM');
    relay?.close();
    if (site)
      site.close();
    fs.rmSync(root, { recursive: true, force: true });
  }
});
