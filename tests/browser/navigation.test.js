'use strict';
// Browser navigations never launch: the browser (BROWSER: chromium or firefox-esr, driven by
// puppeteer-core) is sent to the real helper's launch URL (a real manifest and signed package on the
// allowed site) by a link and a redirect on a foreign site, by that redirect opened as an address,
// and by the launch URL itself opened as an address. The helper answers 403 and does nothing.
const test = require('node:test');
const assert = require('node:assert/strict');
const childProcess = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { makeRoot, startHelper, launchBrowser, browserName } = require('./support');

const helperExecutable = process.env.HELPER_TESTKEY_EXECUTABLE;
const privateKey = process.env.HELPER_TEST_PRIVATE_KEY;
const demoFolder = process.env.DEMO_FOLDER;
const root = makeRoot('kestrovia-navigation-');
const sitePath = path.join(root, 'site');
const taskPids = path.join(root, 'task-pids');

// A server on 127.0.0.1 that keeps the paths asked for and answers with handle(request, response).
function startServer(handle) {
  const server = http.createServer((request, response) => {
    server.paths.push(new URL(request.url, 'http://server').pathname);
    handle(request, response);
  });
  server.paths = [];
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// The web application's site, the only allowed origin: the demo manifest and package.
function serveSite(request, response) {
  const file = path.join(sitePath, path.basename(new URL(request.url, 'http://site').pathname));
  if (!fs.existsSync(file) || !fs.statSync(file).isFile()) {
    response.writeHead(404);
    response.end('not found\n');
    return;
  }
  response.writeHead(200);
  response.end(fs.readFileSync(file));
}

// A native tool's look at the task table (no Origin, no Sec-Fetch-*; it names itself).
function taskTable(port) {
  return new Promise((resolve, reject) => {
    http.get({ host: '127.0.0.1', port, path: '/api/v1/tasks', headers: { 'X-Kestrovia-Client': 'helper-tests' } }, (response) => {
      let body = '';
      response.setEncoding('utf8');
      response.on('data', (chunk) => { body += chunk; });
      response.on('end', () => resolve(JSON.parse(body)));
    }).on('error', reject);
  });
}

let browser;
let helper;
let site;
let foreign;

async function tearDown() {
  if (browser)
    await browser.close();
  const pids = fs.existsSync(taskPids) ? fs.readFileSync(taskPids, 'utf8').split('\n').filter(Boolean) : [];
  for (const pid of pids) {
    try {
      process.kill(Number(pid), 'SIGKILL');
    } catch (error) {
      // already gone
    }
  }
  if (helper)
    helper.child.kill('SIGTERM');
  for (const server of [site, foreign])
    if (server)
      server.close();
  fs.rmSync(root, { recursive: true, force: true });
}

test(`browser navigations to the launch URL launch nothing in ${browserName}`, async (t) => {
  try {
    childProcess.execFileSync(path.join(demoFolder, 'make-package'), [privateKey, sitePath], { stdio: 'inherit' });
    site = await startServer(serveSite);
    helper = await startHelper(root, helperExecutable, 'helper', {
      env: { KESTROVIA_HELPER_ALLOWED_ORIGINS: `http://127.0.0.1:${site.address().port}`,
             KESTROVIA_DEMO_TASK_PIDS: taskPids },
      settings: '[config]\nlogLevel=5\n',
    });
    const api = `http://127.0.0.1:${helper.port}`;
    const launchUrl = (taskId) => `${api}/api/v1/launch?${new URLSearchParams({
      url: `http://127.0.0.1:${site.address().port}/manifest.xml`, app: 'KestroviaDemo', taskId })}`;
    // Another site (localhost is not 127.0.0.1): a page with a link, and /r/<taskId> redirecting to
    // the launch URL, as an attacker's site would.
    foreign = await startServer((request, response) => {
      const redirect = /^\/r\/(.+)$/.exec(new URL(request.url, 'http://foreign').pathname);
      if (redirect) {
        response.writeHead(302, { Location: launchUrl(redirect[1]) });
        response.end();
        return;
      }
      response.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      response.end('<!DOCTYPE html><meta charset="utf-8"><title>prize</title><a id="prize" href="/r/from-link">Claim</a>');
    });
    const foreignUrl = `http://localhost:${foreign.address().port}`;
    browser = await launchBrowser(root);

    // Refused by the helper itself, with nothing fetched, launched or logged as a launch.
    async function assertRefused(page, response, taskId) {
      assert.equal(response.url(), launchUrl(taskId));
      assert.equal(response.status(), 403);
      assert.equal(await page.evaluate(() => document.body.textContent.trim()), '403 Forbidden');
      assert.deepEqual(site.paths, []);
      assert.deepEqual((await taskTable(helper.port)).tasks, []);
      assert.ok(!fs.existsSync(taskPids));
      assert.doesNotMatch(fs.readFileSync(helper.log, 'utf8'), /Launch requested|launchRequest/);
    }

    await t.test('a link on a foreign page whose site redirects to the launch URL', async () => {
      const page = await browser.newPage();
      await page.goto(`${foreignUrl}/`);
      const [response] = await Promise.all([page.waitForNavigation(), page.click('#prize')]);
      assert.deepEqual(response.request().redirectChain().map((request) => request.url()), [`${foreignUrl}/r/from-link`]);
      await assertRefused(page, response, 'from-link');
      await page.close();
    });

    await t.test('the foreign redirect opened as an address (a link in a mail)', async () => {
      const page = await browser.newPage();
      const response = await page.goto(`${foreignUrl}/r/from-mail`);
      assert.deepEqual(response.request().redirectChain().map((request) => request.url()), [`${foreignUrl}/r/from-mail`]);
      await assertRefused(page, response, 'from-mail');
      await page.close();
    });

    await t.test('the launch URL opened as an address', async () => {
      const page = await browser.newPage();
      await assertRefused(page, await page.goto(launchUrl('typed')), 'typed');
      await page.close();
    });
    assert.deepEqual(foreign.paths.filter((name) => name.startsWith('/r/')), ['/r/from-link', '/r/from-mail']);
  } finally {
    await tearDown();
  }
});
