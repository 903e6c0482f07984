'use strict';
// Launching from a web page in a real browser: Debian's chromium, driven by playwright-core, opens
// the demo page from a site of an allowed origin, which launches the demo application (signed with
// the test key) through the real helper's API over TLS, shows its status and output while it sends
// heartbeats, and sees the task ended by the helper once the page is gone and forgotten the
// ended-task lifetime later (short in the tests: support.js).
const test = require('node:test');
const assert = require('node:assert/strict');
const childProcess = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { makeRoot, makeListenerCertificate, startHelper, launchBrowser, timings } = require('./support');

const helperExecutable = process.env.HELPER_TESTKEY_EXECUTABLE;
const privateKey = process.env.HELPER_TEST_PRIVATE_KEY;
const demoFolder = process.env.DEMO_FOLDER;
const root = makeRoot('kestrovia-launch-');
const sitePath = path.join(root, 'site');
const taskPids = path.join(root, 'task-pids');

// The web application's site: the demo page with its manifest and package, and a page that
// watches a task through the API without sending heartbeats.
function startSite() {
  const types = { '.html': 'text/html; charset=utf-8', '.xml': 'application/xml', '.zip': 'application/zip' };
  const server = http.createServer((request, response) => {
    const name = path.basename(new URL(request.url, 'http://site').pathname) || 'index.html';
    const file = path.join(sitePath, name);
    if (!fs.existsSync(file)) {
      response.writeHead(404);
      response.end('not found\n');
      return;
    }
    response.writeHead(200, { 'Content-Type': types[path.extname(name)] || 'application/octet-stream' });
    response.end(fs.readFileSync(file));
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

const watchPage = `<!DOCTYPE html><meta charset="utf-8"><title>watch</title><pre id="log"></pre>
<script>
// Polls one task's status (never a heartbeat) and keeps every distinct answer.
const params = new URLSearchParams(location.search);
const url = params.get('api') + '/api/v1/tasks/' + encodeURIComponent(params.get('task'));
window.answers = [];
(async () => {
  for (;;) {
    const response = await fetch(url);
    const text = response.status + ' ' + await response.text();
    if (window.answers[window.answers.length - 1] !== text)
      window.answers.push(text);
    if (response.status === 404) {
      const beat = await fetch(url + '/heartbeat');
      window.heartbeatAfterRemoval = beat.status + ' ' + await beat.text();
      break;
    }
    await new Promise((resolve) => setTimeout(resolve, 250));
  }
})();
</script>`;

function processExists(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (error) {
    return error.code !== 'ESRCH';
  }
}

function demoPids() {
  return fs.existsSync(taskPids) ? fs.readFileSync(taskPids, 'utf8').split('\n').filter(Boolean).map(Number) : [];
}

let browser;
let helper;
let site;

async function setUp() {
  childProcess.execFileSync(path.join(demoFolder, 'make-package'), [privateKey, sitePath], { stdio: 'inherit' });
  fs.writeFileSync(path.join(sitePath, 'watch.html'), watchPage);
  const { pemFile, spki } = makeListenerCertificate(root);
  site = await startSite();
  helper = await startHelper(root, helperExecutable, 'helper', {
    env: { KESTROVIA_HELPER_ALLOWED_ORIGINS: `http://127.0.0.1:${site.address().port}`,
           KESTROVIA_DEMO_TASK_PIDS: taskPids },
    settings: `[config]\nlogLevel=5\ntlsCertificateFile=${pemFile}\n`,
  });
  browser = await launchBrowser(root, spki);
}

async function tearDown() {
  if (browser)
    await browser.close();
  for (const pid of demoPids())
    if (processExists(pid)) process.kill(pid, 'SIGKILL');
  if (helper)
    helper.child.kill('SIGTERM');
  if (site)
    site.close();
  fs.rmSync(root, { recursive: true, force: true });
}

test('launching from a page of an allowed origin in chromium', async (t) => {
  try {
    await setUp();
    const api = `https://127.0.0.1:${helper.port}`;
    const siteUrl = `http://127.0.0.1:${site.address().port}`;
    let taskId;
    let pid;

    await t.test('the page launches the application and shows its status and output', async () => {
      const page = await browser.newPage();
      await page.goto(`${siteUrl}/index.html?api=${encodeURIComponent(api)}&heartbeat=3`);
      await page.locator('#helper', { hasText: `1.2.1 (362) at ${api}` }).waitFor();
      await page.locator('#arguments').fill('from chromium');
      await page.locator('#launch').click();
      await page.locator('#launch-answer', { hasText: 'code 0: started' }).waitFor();
      taskId = await page.locator('#task-id').textContent();
      assert.match(taskId, /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/);
      await page.locator('#state', { hasText: 'running' }).waitFor();
      await page.locator('#output', { hasText: 'Demo application started with arguments: from chromium' }).waitFor();
      assert.equal(await page.locator('#heartbeat-failure').textContent(), 'false');
      // Its package was saved and unpacked in its own folder, and it runs from there.
      const manifest = fs.readFileSync(path.join(sitePath, 'manifest.xml'), 'utf8');
      const md5 = /<md5>([0-9a-f]+)<\/md5>/.exec(manifest)[1];
      assert.ok(fs.existsSync(path.join(helper.tmp, 'KestroviaHelper_KestroviaDemo', `checksum_${md5}`,
                                        'bin', `${taskId}-stdout.txt`)));
      assert.equal(demoPids().length, 1);
      pid = demoPids()[0];

      // Heartbeats for well over two periods keep it running; its output grows.
      await page.locator('#heartbeats', { hasText: /^(9|\d\d+) sent, last answer: code 0 \(Success\)$/ })
        .waitFor({ timeout: 20000 });
      assert.equal(await page.locator('#state').textContent(), 'running');
      await page.locator('#output', { hasText: 'tick 8 at' }).waitFor();
      assert.ok(processExists(pid));
      await page.close();
    });

    await t.test('once the page is closed the helper ends the task, and forgets it the lifetime later', async () => {
      const watcher = await browser.newPage();
      await watcher.goto(`${siteUrl}/watch.html?api=${encodeURIComponent(api)}&task=${encodeURIComponent(taskId)}`);
      const ended = await watcher.waitForFunction(
        () => window.answers.map((text) => text.slice(4)).find((text) => text.includes('"terminated":true')),
        null, { timeout: 30000 });
      const task = JSON.parse(await ended.jsonValue());
      assert.equal(task.taskId, taskId);
      assert.equal(task.heartbeatFailure, true);
      assert.equal(task.running, false);
      assert.match(task.stdout, /Asked to stop, goodbye\.\n$/);
      assert.ok(!processExists(pid));
      assert.match(fs.readFileSync(helper.log, 'utf8'), /INFO: Heartbeat timeout, going to terminate process, diff\(/);

      const started = Date.now();
      await watcher.waitForFunction(() => window.heartbeatAfterRemoval !== undefined, null, { timeout: 20000 });
      assert.ok(Date.now() - started > timings.endedTaskLifetime - 1000);
      const answers = await watcher.evaluate(() => window.answers);
      assert.equal(answers[answers.length - 1], '404 404 Not Found');
      assert.equal(await watcher.evaluate(() => window.heartbeatAfterRemoval),
                   '500 {"data": {"code": 2000, "msg": "Failed to find process with corresponding taskId"}}');
      await watcher.close();
    });
  } finally {
    await tearDown();
  }
});
