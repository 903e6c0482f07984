'use strict';
// The page code of docs/api.md ("A page, start to finish"), run as it stands in a real browser on
// a page of an allowed origin: its button finds the real helper (built with the test key), launches
// the demo application and shows it running while its status requests keep it alive; with no helper
// listening, the same click says so. Only the documented addresses are replaced by the test's own.
const test = require('node:test');
const assert = require('node:assert/strict');
const childProcess = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { makeRoot, startHelper, launchBrowser, waitForText, browserName } = require('./support');

const helperExecutable = process.env.HELPER_TESTKEY_EXECUTABLE;
const privateKey = process.env.HELPER_TEST_PRIVATE_KEY;
const demoFolder = process.env.DEMO_FOLDER;
const apiDoc = process.env.API_DOC;
const root = makeRoot('kestrovia-apidoc-page-');
const sitePath = path.join(root, 'site');
const taskPids = path.join(root, 'task-pids');

function pageCode() {
  const blocks = [...fs.readFileSync(apiDoc, 'utf8').matchAll(/^```js\n([\s\S]*?)^```$/gm)].map((match) => match[1]);
  assert.equal(blocks.length, 1, 'the reference has one page example');
  return blocks[0];
}

function startSite(page) {
  const server = http.createServer((request, response) => {
    const name = new URL(request.url, 'http://site').pathname;
    if (name === '/page.html') {
      response.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      response.end(page());
      return;
    }
    const file = path.join(sitePath, path.normalize(name));
    if (!file.startsWith(sitePath + path.sep) || !fs.existsSync(file)) {
      response.writeHead(404);
      response.end('not found\n');
      return;
    }
    response.writeHead(200);
    response.end(fs.readFileSync(file));
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

function demoPids() {
  return fs.existsSync(taskPids) ? fs.readFileSync(taskPids, 'utf8').split('\n').filter(Boolean).map(Number) : [];
}

test(`the reference's page example in ${browserName}`, async (t) => {
  let browser;
  let helper;
  let site;
  try {
    childProcess.execFileSync(path.join(demoFolder, 'make-package'), [privateKey, path.join(sitePath, 'demo')],
                              { stdio: 'inherit' });
    const code = pageCode();
    let siteOrigin;
    let helperPort;
    site = await startSite(() => '<!DOCTYPE html><meta charset="utf-8"><title>app</title>' +
      '<button id="open-in-desktop-app">Open in desktop app</button><p id="desktop-app-status"></p>' +
      `<script>${code.replaceAll('https://apps.kestrovia.example', siteOrigin).replaceAll('17210', String(helperPort))}</script>`);
    siteOrigin = `http://127.0.0.1:${site.address().port}`;
    helper = await startHelper(root, helperExecutable, 'helper', {
      env: { KESTROVIA_HELPER_ALLOWED_ORIGINS: siteOrigin, KESTROVIA_DEMO_TASK_PIDS: taskPids },
    });
    helperPort = helper.port;
    browser = await launchBrowser(root);

    await t.test('a click launches the application and keeps it running', async () => {
      const page = await browser.newPage();
      await page.goto(`${siteOrigin}/page.html`);
      await page.click('#open-in-desktop-app');
      await waitForText(page, '#desktop-app-status', 'The application is running.');
      const answer = await fetch(`http://127.0.0.1:${helper.port}/api/v1/tasks`,
                                 { headers: { 'X-Kestrovia-Client': 'test' } });
      const { tasks } = await answer.json();
      assert.equal(tasks.length, 1);
      assert.equal(tasks[0].heartbeat, 30);
      assert.equal(tasks[0].running, true);
      assert.match(tasks[0].taskId, /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/);
      assert.match(tasks[0].stdout, /^Demo application started with arguments: --open My Report\.pdf\n/);
      await page.close();
    });

    await t.test('without a helper the click says what the user can do', async () => {
      helper.child.kill('SIGTERM');
      await new Promise((resolve) => helper.child.once('exit', resolve));
      const page = await browser.newPage();
      await page.goto(`${siteOrigin}/page.html`);
      await page.click('#open-in-desktop-app');
      await waitForText(page, '#desktop-app-status',
                        'The Kestrovia Helper does not answer: start or install it, then try again.');
      await page.close();
    });
  } finally {
    if (browser)
      await browser.close();
    for (const pid of demoPids()) {
      try {
        process.kill(pid, 'SIGKILL');
      } catch {
        // Ended already.
      }
    }
    if (helper && helper.child.exitCode === null)
      helper.child.kill('SIGTERM');
    if (site)
      site.close();
    fs.rmSync(root, { recursive: true, force: true });
  }
});
