'use strict';
// A task's event stream in a real browser (BROWSER: chromium or firefox-esr, through puppeteer-core):
// a page of an allowed origin launches the demo application and follows it with an EventSource;
// when its connection is cut, the browser comes back with Last-Event-ID and the output goes on from
// exactly that byte, nothing twice and nothing left out; the last state ends it.
const test = require('node:test');
const assert = require('node:assert/strict');
const childProcess = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const path = require('node:path');
const { makeRoot, startHelper, launchBrowser, browserName } = require('./support');

const helperExecutable = process.env.HELPER_TESTKEY_EXECUTABLE;
const privateKey = process.env.HELPER_TEST_PRIVATE_KEY;
const demoFolder = process.env.DEMO_FOLDER;
const libraryFolder = process.env.HELPER_CLIENT_DIST;
const root = makeRoot('kestrovia-events-');
const sitePath = path.join(root, 'site');
const taskPids = path.join(root, 'task-pids');

const pageScript = `
window.received = [];
window.opens = 0;
window.follow = (base, taskId) => {
  const source = new EventSource(base + '/api/v1/tasks/' + encodeURIComponent(taskId) + '/events');
  window.source = source;
  source.onopen = () => { window.opens += 1; };
  for (const name of ['progress', 'state', 'output', 'failed']) {
    source.addEventListener(name, (event) => {
      const data = JSON.parse(event.data);
      window.received.push({ name, data, lastEventId: event.lastEventId, connection: window.opens });
      if ((name === 'state' && data.terminated) || name === 'failed')
        source.close();
    });
  }
};
window.launch = async (base, manifestUrl, taskId) => {
  const body = new URLSearchParams({ url: manifestUrl, app: 'KestroviaDemo', taskId, heartbeat: '30' });
  return (await (await fetch(base + '/api/v1/launch', { method: 'POST', body })).json()).data;
};
window.stop = async (base, taskId) =>
  (await fetch(base + '/api/v1/tasks/' + encodeURIComponent(taskId) + '/stop', { method: 'POST' })).status;
`;

// The site of the web application: the demo's manifest and package, and the page.
function startSite() {
  const server = http.createServer((request, response) => {
    const name = new URL(request.url, 'http://site').pathname.replace(/^\/+/, '');
    if (name === 'events.html') {
      response.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      response.end(`<!DOCTYPE html><meta charset="utf-8"><title>events</title><script>${pageScript}</script>`);
      return;
    }
    const file = path.join(sitePath, path.normalize(name));
    if (!file.startsWith(sitePath) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      response.writeHead(404);
      response.end('not found\n');
      return;
    }
    response.writeHead(200);
    response.end(fs.readFileSync(file));
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// Between the browser and the helper: passes the bytes on, keeps what each connection sent (the
// requests' heads), and can cut every connection at once, as a lost network would.
function startRelay(targetPort) {
  const pairs = new Set();
  const sent = [];
  const server = net.createServer((client) => {
    const upstream = net.connect(targetPort, '127.0.0.1');
    const record = { text: '' };
    sent.push(record);
    const pair = { client, upstream };
    pairs.add(pair);
    client.on('data', (data) => {
      record.text += data.toString('latin1');
      upstream.write(data);
    });
    upstream.on('data', (data) => client.write(data));
    const end = () => {
      client.destroy();
      upstream.destroy();
      pairs.delete(pair);
    };
    for (const socket of [client, upstream]) {
      socket.on('close', end);
      socket.on('error', end);
    }
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({
    server,
    port: server.address().port,
    requests: () => sent.map((record) => record.text),
    cut: () => {
      for (const { client, upstream } of pairs) {
        client.destroy();
        upstream.destroy();
      }
      pairs.clear();
    },
  })));
}

async function until(page, condition, timeout, what, ...args) {
  try {
    await page.waitForFunction(condition, { timeout, polling: 100 }, ...args);
  } catch {
    throw new Error(`timed out waiting for ${what}: ${JSON.stringify(await page.evaluate(() => window.received))}`);
  }
}

function demoPids() {
  return fs.existsSync(taskPids) ? fs.readFileSync(taskPids, 'utf8').split('\n').filter(Boolean).map(Number) : [];
}

test(`a task's event stream through EventSource in ${browserName}`, async () => {
  let browser;
  let helper;
  let site;
  let relay;
  try {
    childProcess.execFileSync(path.join(demoFolder, 'make-package'), [privateKey, sitePath, libraryFolder], { stdio: 'inherit' });
    site = await startSite();
    const siteUrl = `http://127.0.0.1:${site.address().port}`;
    helper = await startHelper(root, helperExecutable, 'helper', {
      env: { KESTROVIA_HELPER_ALLOWED_ORIGINS: siteUrl, KESTROVIA_DEMO_TASK_PIDS: taskPids },
    });
    relay = await startRelay(helper.port);
    const api = `http://127.0.0.1:${relay.port}`;
    browser = await launchBrowser(root);
    const page = await browser.newPage();
    await page.goto(`${siteUrl}/events.html`);

    const taskId = `events-${browserName}`;
    const launched = await page.evaluate((api, manifestUrl, taskId) => window.launch(api, manifestUrl, taskId),
                                         api, `${siteUrl}/manifest.xml`, taskId);
    assert.deepEqual(launched, { code: 0, taskId });
    await page.evaluate((api, taskId) => window.follow(api, taskId), api, taskId);
    await until(page, () => window.received.some((e) => e.name === 'output' && /tick 2 at/.test(e.data.text)), 20000,
                'the second tick');
    // The task's state comes with the output so far, without the output in it.
    const states = (await page.evaluate(() => window.received)).filter((e) => e.name === 'state');
    assert.ok(states.length > 0);
    assert.ok(states.every((e) => e.data.taskId === taskId && !('stdout' in e.data)));
    await until(page, () => window.received.some((e) => e.name === 'state' && e.data.running), 10000, 'a running state');

    // The network goes: the browser opens the stream again with the id of the last output it had.
    relay.cut();
    const lastId = await page.evaluate(() => window.received.filter((e) => e.name === 'output').at(-1).lastEventId);
    await until(page, () => window.opens >= 2 && window.received.some((e) => e.connection >= 2 && e.name === 'output'),
                30000, 'output after the reconnect');
    const again = relay.requests().find((text) => text.startsWith(`GET /api/v1/tasks/${taskId}/events `)
                                                  && /\r\nlast-event-id: /i.test(text));
    assert.ok(again, relay.requests().join('\n---\n'));
    assert.match(again, new RegExp(`\\r\\nlast-event-id: ${lastId}\\r\\n`, 'i'));

    // Stopped, the task's last state ends the stream.
    assert.equal(await page.evaluate((api, taskId) => window.stop(api, taskId), api, taskId), 200);
    await until(page, () => window.source.readyState === EventSource.CLOSED, 20000, 'the last state');
    const received = await page.evaluate(() => window.received);
    const last = received.at(-1);
    assert.equal(last.name, 'state');
    assert.equal(last.data.terminated, true);
    assert.equal(last.data.stopRequested, true);

    // Over both connections the output came whole: each event's id is the byte offset after it,
    // and the ticks count on without a gap or a repeat.
    let offset = 0;
    let output = '';
    for (const event of received.filter((e) => e.name === 'output')) {
      output += event.data.text;
      offset += Buffer.byteLength(event.data.text, 'utf8');
      assert.equal(event.lastEventId, String(offset));
    }
    assert.match(output, /^Demo application started with arguments: \n/);
    assert.match(output, /Asked to stop, goodbye\.\n$/);
    const ticks = [...output.matchAll(/^tick (\d+) at /gm)].map((match) => Number(match[1]));
    assert.deepEqual(ticks, ticks.map((_, index) => index + 1));
    assert.ok(ticks.length >= 3, output);
  } finally {
    if (browser)
      await browser.close();
    for (const pid of demoPids()) {
      try {
        process.kill(pid, 'SIGKILL');
      } catch {
        // Gone already.
      }
    }
    if (helper)
      helper.child.kill('SIGTERM');
    if (relay)
      relay.server.close();
    if (site)
      site.close();
    fs.rmSync(root, { recursive: true, force: true });
  }
});
