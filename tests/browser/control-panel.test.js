'use strict';
// The control panel and the CORS answers in a real browser (BROWSER: chromium or firefox-esr, driven
// by puppeteer-core), against the real helper executable (one plain HTTP, one TLS in German).
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const { makeRoot, makeListenerCertificate, startHelper, launchBrowser, waitForText, text, browserName } = require('./support');

const helperExecutable = process.env.HELPER_EXECUTABLE;
const versionDocument = '{"version": {"apiMax": 1, "version": "1.2.1", "build": "362"}}';
const root = makeRoot('kestrovia-browser-');

// A page server standing for a web application's site: /probe.html fetches the URL in its query.
function startPageServer() {
  const page = `<!DOCTYPE html><meta charset="utf-8"><title>probe</title><pre id="result">pending</pre>
<script>
fetch(new URLSearchParams(location.search).get('target'))
  .then((r) => r.text().then((t) => r.status + ' ' + t))
  .catch((e) => 'refused: ' + e.name)
  .then((text) => { document.getElementById('result').textContent = text; document.title = 'done'; });
</script>`;
  const server = http.createServer((request, response) => {
    response.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    response.end(page);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

let browser;
let plain;
let secure;
let allowedSite;
let foreignSite;

async function setUp() {
  const { pemFile } = makeListenerCertificate(root, { issuingCa: true });
  allowedSite = await startPageServer();
  foreignSite = await startPageServer();
  plain = await startHelper(root, helperExecutable, 'plain', {
    env: { KESTROVIA_HELPER_ALLOWED_ORIGINS: `http://localhost:${allowedSite.address().port}` },
  });
  secure = await startHelper(root, helperExecutable, 'secure', {
    env: { LANG: 'de_DE.UTF-8', LC_ALL: 'de_DE.UTF-8', LANGUAGE: 'de' },
    settings: `[config]\ntlsCertificateFile=${pemFile}\n`,
  });
  browser = await launchBrowser(root);
}

async function tearDown() {
  if (browser)
    await browser.close();
  for (const helper of [plain, secure])
    if (helper)
      helper.child.kill('SIGTERM');
  for (const site of [allowedSite, foreignSite])
    if (site)
      site.close();
  fs.rmSync(root, { recursive: true, force: true });
}

async function saveIntervalAndExpectClamp(url, heading, saveLabel) {
  const page = await browser.newPage();
  const settingsShown = () => page.waitForSelector('#settings', { visible: true });
  try {
    await page.goto(url);
    await settingsShown();
    assert.equal(await text(page, 'h1'), heading);
    assert.equal(await text(page, '#save'), saveLabel);
    assert.equal(await text(page, '#version'), '1.2.1 (362)');
    await page.$eval('#updateInterval', (element) => { element.value = ''; });
    await page.type('#updateInterval', '10');
    await page.click('#save');
    await waitForText(page, '#status', 'Helper settings updated.');
    assert.equal(await page.$eval('#updateInterval', (element) => element.value), '30');
    // What the page shows is what the helper stored.
    await page.reload();
    await settingsShown();
    assert.equal(await page.$eval('#updateInterval', (element) => element.value), '30');
  } finally {
    await page.close();
  }
}

async function controlPanelOverHttp() {
  await saveIntervalAndExpectClamp(`http://127.0.0.1:${plain.port}/`, 'Kestrovia Helper Control Panel', 'Save Settings');
  assert.match(fs.readFileSync(plain.log, 'utf8'), /INFO: Resetting service timer: 30 \n/);
}

async function controlPanelOverHttps() {
  await saveIntervalAndExpectClamp(`https://localhost:${secure.port}/`, 'Kestrovia Helper Einstellungen',
                                   'Einstellungen speichern');
}

async function probe(site, target) {
  const page = await browser.newPage();
  try {
    await page.goto(`http://localhost:${site.address().port}/probe.html?target=${encodeURIComponent(target)}`);
    await page.waitForFunction(() => document.title === 'done');
    return await text(page, '#result');
  } finally {
    await page.close();
  }
}

async function allowedOrigin() {
  assert.equal(await probe(allowedSite, `http://127.0.0.1:${plain.port}/api/v1/version`), `200 ${versionDocument}`);
}

async function foreignOrigin() {
  assert.equal(await probe(foreignSite, `http://127.0.0.1:${plain.port}/api/v1/version`), 'refused: TypeError');
  // The helper itself refused it, not only the browser.
  const status = await new Promise((resolve, reject) => {
    http.get({ host: '127.0.0.1', port: plain.port, path: '/api/v1/version',
               headers: { Origin: `http://localhost:${foreignSite.address().port}` } },
             (response) => { response.resume(); resolve(response.statusCode); }).on('error', reject);
  });
  assert.equal(status, 403);
}

test(`control panel and CORS in ${browserName}`, async (t) => {
  try {
    await setUp();
    await t.test('the control panel over HTTP saves a clamped interval', controlPanelOverHttp);
    await t.test('the control panel over HTTPS shows the labels in the helper\'s language', controlPanelOverHttps);
    await t.test('a page of an allowed origin reads the version through CORS', allowedOrigin);
    await t.test('a page of a foreign origin is refused', foreignOrigin);
  } finally {
    await tearDown();
  }
});
