'use strict';
// The demo page in a real browser (BROWSER: chromium or firefox-esr, through puppeteer-core), from a
// site of an allowed origin that the browser takes for a public one: on a click it finds the real
// helper (built with the test key, over TLS) through the page client library, launches the demo
// application, shows its progress and output while the page holds it, stops it, and a task whose
// page was closed is ended by the helper and forgotten the ended-task lifetime later (short in the
// tests: support.js). Without the user's permission to reach the local network the page says how to
// give it.
const test = require('node:test');
const assert = require('node:assert/strict');
const childProcess = require('node:child_process');
const fs = require('node:fs');
const https = require('node:https');
const path = require('node:path');
const { makeRoot, makeListenerCertificate, startHelper, launchBrowser, setLocalNetworkAccess, waitForText, text,
        timings, browserName } = require('./support');

const helperExecutable = process.env.HELPER_TESTKEY_EXECUTABLE;
const privateKey = process.env.HELPER_TEST_PRIVATE_KEY;
const demoFolder = process.env.DEMO_FOLDER;
const libraryFolder = process.env.HELPER_CLIENT_DIST;
const libraryReadme = process.env.HELPER_CLIENT_README;
const root = makeRoot('kestrovia-launch-');
const sitePath = path.join(root, 'site');
const taskPids = path.join(root, 'task-pids');

// The web application's site over TLS: the demo page with the library, its manifest and package.
// A package request waits for site.holdPackage, when set.
function startSite(pem) {
  const types = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.xml': 'application/xml',
                  '.zip': 'application/zip' };
  const server = https.createServer({ key: pem, cert: pem }, async (request, response) => {
    const name = new URL(request.url, 'https://site').pathname.replace(/^\/+/, '') || 'index.html';
    const file = path.join(sitePath, path.normalize(name));
    if (!file.startsWith(sitePath) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      response.writeHead(404);
      response.end('not found\n');
      return;
    }
    // Sent all the same when the wait fails: the test's assertions tell what was missing.
    if (name.endsWith('.zip') && server.holdPackage)
      await server.holdPackage().catch(() => undefined);
    response.writeHead(200, { 'Content-Type': types[path.extname(name)] || 'application/octet-stream' });
    response.end(fs.readFileSync(file));
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// A native tool's look at one task over TLS (no Origin, no Fetch Metadata; it names itself): status and body.
function taskStatus(port, taskId, suffix = '') {
  return new Promise((resolve, reject) => {
    https.get({ host: '127.0.0.1', port, path: `/api/v1/tasks/${encodeURIComponent(taskId)}${suffix}`, rejectUnauthorized: false,
                headers: { 'X-Kestrovia-Client': 'helper-tests' } }, (response) => {
      let body = '';
      response.setEncoding('utf8');
      response.on('data', (chunk) => { body += chunk; });
      response.on('end', () => resolve({ status: response.statusCode, body }));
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

test(`launching from the demo page in ${browserName}`, async (t) => {
  let browser;
  let helper;
  let site;
  try {
    childProcess.execFileSync(path.join(demoFolder, 'make-package'), [privateKey, sitePath, libraryFolder], { stdio: 'inherit' });
    const { pemFile } = makeListenerCertificate(root);
    site = await startSite(fs.readFileSync(pemFile, 'utf8'));
    const siteUrl = `https://127.0.0.1:${site.address().port}`;
    helper = await startHelper(root, helperExecutable, 'helper', {
      env: { KESTROVIA_HELPER_ALLOWED_ORIGINS: siteUrl, KESTROVIA_DEMO_TASK_PIDS: taskPids,
             KESTROVIA_HELPER_CA_CERTIFICATES: path.join(root, 'root.pem') },
      settings: `[config]\nlogLevel=5\ntlsCertificateFile=${pemFile}\n`,
    });
    const api = `https://127.0.0.1:${helper.port}`;
    const demoUrl = `${siteUrl}/index.html?ports=${helper.ports}&heartbeat=2`;
    browser = await launchBrowser(root, { publicAddresses: [`127.0.0.1:${site.address().port}`] });
    await setLocalNetworkAccess(browser.defaultBrowserContext(), siteUrl, 'granted');

    // Finds the helper on a click (never on load), then launches with the given arguments.
    async function openAndLaunch(page, args) {
      await page.goto(demoUrl);
      assert.equal(await text(page, '#helper'), 'not looked for yet');
      await page.click('#find');
      await waitForText(page, '#helper', `1.2.1 (362) at ${api}`);
      await page.$eval('#arguments', (element, value) => { element.value = value; }, args.join('\n'));
      await page.click('#launch');
      await waitForText(page, '#progress', /^started$/);
      return text(page, '#task-id');
    }

    await t.test('the page finds the helper on a click, launches, shows progress and output, and stops the task', async () => {
      const page = await browser.newPage();
      // The package's download waits until the page shows that stage, which the helper tells on
      // the task's event stream (the stage it is at when the stream opens, and each one after).
      await page.evaluateOnNewDocument(() => document.addEventListener('DOMContentLoaded', () => {
        const progress = document.getElementById('progress');
        window.progressSeen = [];
        new MutationObserver(() => window.progressSeen.push(progress.textContent))
          .observe(progress, { childList: true, characterData: true, subtree: true });
      }));
      const packageStage = /^downloading the application/;
      site.holdPackage = () => waitForText(page, '#progress', packageStage);
      const taskId = await openAndLaunch(page, [`from-${browserName}`, 'second']);
      site.holdPackage = null;
      const seen = await page.evaluate(() => window.progressSeen);
      assert.deepEqual([seen[0], seen.at(-1)], ['downloading, checking and starting the application…', 'started']);
      assert.ok(seen.some((text) => packageStage.test(text)), seen.join(' | '));
      assert.match(taskId, /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/);
      await waitForText(page, '#state', 'running');
      await waitForText(page, '#output', `Demo application started with arguments: from-${browserName} second`);
      // Its package was saved and unpacked in its own folder, and it runs from there.
      const md5 = /<md5>([0-9a-f]+)<\/md5>/.exec(fs.readFileSync(path.join(sitePath, 'manifest.xml'), 'utf8'))[1];
      assert.ok(fs.existsSync(path.join(helper.tmp, 'KestroviaHelper_KestroviaDemo', `checksum_${md5}`, 'bin',
                                        `${taskId}-stdout.txt`)));
      const [pid] = demoPids();
      // Held for well over two heartbeat periods, it keeps running; its output grows.
      await waitForText(page, '#output', 'tick 6 at');
      assert.equal(await text(page, '#state'), 'running');
      assert.ok(processExists(pid));

      await page.click('#stop');
      await waitForText(page, '#state', /^ended$/, 20000);
      // Through the stop route: the demo says goodbye to SIGTERM and exits 0.
      assert.equal(await text(page, '#end'), 'exit code 0');
      await waitForText(page, '#output', 'Asked to stop, goodbye.');
      assert.ok(!processExists(pid));
      await page.close();
    });

    await t.test('once its page is closed the helper ends the task, and forgets it the lifetime later', async () => {
      const page = await browser.newPage();
      const taskId = await openAndLaunch(page, ['closing']);
      await waitForText(page, '#state', 'running');
      await page.close();
      const ended = await until(async () => {
        const answer = await taskStatus(helper.port, taskId);
        return answer.status === 200 && JSON.parse(answer.body).terminated && JSON.parse(answer.body);
      }, 20000, 'the task to end');
      assert.equal(ended.heartbeatFailure, true);
      assert.match(ended.stdout, /Asked to stop, goodbye\.\n$/);
      assert.match(fs.readFileSync(helper.log, 'utf8'), /INFO: Heartbeat timeout, going to terminate process, diff\(/);
      const started = Date.now();
      await until(async () => (await taskStatus(helper.port, taskId)).status === 404, 20000, 'the task to be forgotten');
      assert.ok(Date.now() - started > timings.endedTaskLifetime - 1500);
      assert.deepEqual(await taskStatus(helper.port, taskId, '/heartbeat'),
                       { status: 500, body: '{"data": {"code": 2000, "msg": "Failed to find process with corresponding taskId"}}' });
    });

    await t.test('a refused argument and an unknown application are explained on the page', async () => {
      const page = await browser.newPage();
      await page.goto(`${demoUrl}&app=NoSuchApp`);
      await page.click('#find');
      await waitForText(page, '#helper', `at ${api}`);
      await page.$eval('#arguments', (element) => { element.value = 'x'.repeat(1024); });
      await page.click('#launch');
      await waitForText(page, '#launch-error', 'arguments the helper cannot pass');
      await page.$eval('#arguments', (element) => { element.value = 'fine'; });
      await page.click('#launch');
      await waitForText(page, '#launch-error', 'This application is not available for this computer.');
      assert.equal(await text(page, '#progress'), 'not started');
      await page.close();
    });

    await t.test('the library\'s example works as its README shows it', async () => {
      // Only the ports differ: this helper listens on ports of the tests' own.
      const example = /```html\n([\s\S]*?)```/.exec(fs.readFileSync(libraryReadme, 'utf8'))[1]
        .replace('findHelper()', `findHelper({ ports: [${helper.port}] })`);
      fs.writeFileSync(path.join(sitePath, 'example.html'), `<!DOCTYPE html><meta charset="utf-8"><title>example</title>\n${example}`);
      const page = await browser.newPage();
      await page.goto(`${siteUrl}/example.html`);
      await page.click('#start');
      await waitForText(page, '#out', 'Demo application started with arguments: Hello\ntick 1 at');
      await page.click('#stop');
      await waitForText(page, '#out', /Asked to stop, goodbye\.\nEnded, exit code 0\n$/, 20000);
      await page.close();
    });

    await t.test('without the permission to reach the local network the page says how to allow it', async () => {
      const context = await browser.createBrowserContext();
      await setLocalNetworkAccess(context, siteUrl, 'denied');
      const page = await context.newPage();
      await page.goto(demoUrl);
      await page.click('#find');
      await waitForText(page, '#helper-error', 'Your browser does not let this site talk to apps on your computer');
      assert.match(await text(page, '#helper-error'), /"Site settings".*Firefox/);
      assert.equal(await text(page, '#helper'), 'not found');
      assert.equal(await page.$eval('#launch', (element) => element.disabled), true);
      await context.close();
    });
  } finally {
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
});
