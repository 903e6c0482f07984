'use strict';
// The control panel and the CORS answers in a real browser (BROWSER: chromium or firefox-esr, driven
// by puppeteer-core), against the real helper executable (one plain HTTP, one TLS in German, one in
// French under an administrator's policy, and one built with the test key that runs the demo
// application for the panel's list of tasks).
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const childProcess = require('node:child_process');
const { makeRoot, makeListenerCertificate, startHelper, launchBrowser, waitForText, text, browserName } = require('./support');

const helperExecutable = process.env.HELPER_EXECUTABLE;
const testKeyExecutable = process.env.HELPER_TESTKEY_EXECUTABLE;
const privateKey = process.env.HELPER_TEST_PRIVATE_KEY;
const demoFolder = process.env.DEMO_FOLDER;

// Whether the element takes room on the page (neither hidden nor inside a hidden element).
function isVisible(page, selector) {
  return page.$eval(selector, (element) => element.getClientRects().length > 0);
}
const translations = process.env.HELPER_TRANSLATIONS;
const versionDocument = '{"version": {"apiMax": 1, "version": "1.2.1", "build": "362"}}';
const root = makeRoot('kestrovia-browser-');
// The demo application's manifest and package, served by the allowed site.
const sitePath = path.join(root, 'site');
const taskPids = path.join(root, 'task-pids');

// A page server standing for a web application's site: /probe.html fetches the URL in its query;
// the files of the site's folder are served as they are.
function startPageServer() {
  const page = `<!DOCTYPE html><meta charset="utf-8"><title>probe</title><pre id="result">pending</pre>
<script>
fetch(new URLSearchParams(location.search).get('target'))
  .then((r) => r.text().then((t) => r.status + ' ' + t))
  .catch((e) => 'refused: ' + e.name)
  .then((text) => { document.getElementById('result').textContent = text; document.title = 'done'; });
</script>`;
  const server = http.createServer((request, response) => {
    const name = new URL(request.url, 'http://site').pathname.replace(/^\/+/, '');
    const file = path.join(sitePath, path.normalize(name));
    if (name && file.startsWith(sitePath + path.sep) && fs.existsSync(file) && fs.statSync(file).isFile()) {
      response.writeHead(200, { 'Content-Type': 'application/octet-stream' });
      response.end(fs.readFileSync(file));
      return;
    }
    response.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    response.end(page);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// The panel's messages of a Qt Linguist catalogue, by source text.
function readCatalogue(language) {
  const text = fs.readFileSync(path.join(translations, `helper_${language}.ts`), 'utf8');
  const unescape = (value) => value.replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&quot;/g, '"')
    .replace(/&apos;/g, "'").replace(/&amp;/g, '&');
  const context = /<context>\s*<name>KesHelper::ApiWorker<\/name>([\s\S]*?)<\/context>/.exec(text);
  assert.ok(context, `helper_${language}.ts has the panel's context`);
  const messages = new Map();
  for (const [, body] of context[1].matchAll(/<message>([\s\S]*?)<\/message>/g)) {
    const field = (name) => { const m = new RegExp(`<${name}>([\\s\\S]*?)</${name}>`).exec(body); return m ? unescape(m[1]) : null; };
    const translation = /<translation( type="(\w+)")?>([\s\S]*?)<\/translation>/.exec(body);
    messages.set(field('source'), {
      translation: translation ? unescape(translation[3]) : '',
      type: translation && translation[2] ? translation[2] : '',
      translatorComment: field('translatorcomment'),
    });
  }
  return messages;
}

// The configuration document as the panel's page reads it.
function configDocument(page) {
  return page.evaluate(() => fetch('/api/v1/config', { cache: 'no-store' }).then((response) => response.json()));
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

let browser;
let plain;
let secure;
let french;
let tasks;
let allowedSite;
let foreignSite;
const policyWanted = typeof process.getuid === 'function' && process.getuid() === 0;

async function setUp() {
  const { pemFile } = makeListenerCertificate(root, { issuingCa: true });
  allowedSite = await startPageServer();
  foreignSite = await startPageServer();
  plain = await startHelper(root, helperExecutable, 'plain', {
    env: { KESTROVIA_HELPER_ALLOWED_ORIGINS: `http://localhost:${allowedSite.address().port}` },
  });
  secure = await startHelper(root, helperExecutable, 'secure', {
    env: { LANG: 'de_DE.UTF-8', LC_ALL: 'de_DE.UTF-8', LANGUAGE: 'de' },
    settings: `[config]\ntlsCertificateFile=${pemFile}\n[General]\nInstallScope=perUser\n`,
  });
  // The administrator's policy file: only one of root is read, which the test writes when it runs
  // as root (as CI does).
  const policyFile = path.join(root, 'policy', 'helper-policy.conf');
  fs.mkdirSync(path.dirname(policyFile), { recursive: true, mode: 0o755 });
  fs.writeFileSync(policyFile, '[config]\nupdateInterval=-1\nbetaBuilds=true\ndisableCrashReports=true\n' +
                               'cacheLimitMiB=0\nallowedOrigins=https://intranet.example, https://*.apps.example\n',
                   { mode: 0o644 });
  french = await startHelper(root, helperExecutable, 'french', {
    env: { LANG: 'fr_FR.UTF-8', LC_ALL: 'fr_FR.UTF-8', LANGUAGE: 'fr', KESTROVIA_HELPER_POLICY_FILE: policyFile },
    settings: '[config]\nupdateInterval=600\nlogLevel=5\n',
  });
  childProcess.execFileSync(path.join(demoFolder, 'make-package'), [privateKey, sitePath], { stdio: 'inherit' });
  tasks = await startHelper(root, testKeyExecutable, 'tasks', {
    env: { KESTROVIA_HELPER_ALLOWED_ORIGINS: `http://localhost:${allowedSite.address().port}`,
           KESTROVIA_DEMO_TASK_PIDS: taskPids },
  });
  browser = await launchBrowser(root);
}

async function tearDown() {
  if (browser)
    await browser.close();
  for (const pid of demoPids())
    if (processExists(pid)) process.kill(pid, 'SIGKILL');
  for (const helper of [plain, secure, french, tasks])
    if (helper)
      helper.child.kill('SIGTERM');
  for (const site of [allowedSite, foreignSite])
    if (site)
      site.close();
  fs.rmSync(root, { recursive: true, force: true });
}

async function saveIntervalAndExpectClamp(url, heading, saveLabel, savedLabel) {
  const page = await browser.newPage();
  try {
    await page.goto(url);
    await page.waitForSelector('#settings', { visible: true });
    assert.equal(await text(page, 'h1'), heading);
    assert.equal(await text(page, '#save'), saveLabel);
    assert.equal(await text(page, '#version'), '1.2.1 (362)');
    await page.$eval('#updateInterval', (element) => { element.value = ''; });
    await page.type('#updateInterval', '10');
    await page.click('#save');
    await waitForText(page, '#status', savedLabel);
    assert.equal(await page.$eval('#updateInterval', (element) => element.value), '30');
    // What the page shows is what the helper stored.
    await page.reload();
    await page.waitForSelector('#settings', { visible: true });
    assert.equal(await page.$eval('#updateInterval', (element) => element.value), '30');
  } finally {
    await page.close();
  }
}

async function controlPanelOverHttp() {
  await saveIntervalAndExpectClamp(`http://127.0.0.1:${plain.port}/`, 'Kestrovia Helper Control Panel', 'Save Settings',
                                   'Helper settings updated.');
  assert.match(fs.readFileSync(plain.log, 'utf8'), /INFO: Resetting service timer: 30 \n/);
}

async function controlPanelOverHttps() {
  await saveIntervalAndExpectClamp(`https://localhost:${secure.port}/`, 'Kestrovia Helper Einstellungen',
                                   'Einstellungen speichern', 'Die Einstellungen wurden gespeichert.');
}

// What a support engineer asks first: which port, which scheme, which sites, which installation.
async function panelTellsAboutTheHelper() {
  const cases = [
    { url: `http://127.0.0.1:${plain.port}/`, port: plain.port, encryption: 'Not encrypted (http)',
      origins: [`http://localhost:${allowedSite.address().port}`],
      installation: 'System-wide, updated by the system\'s package manager' },
    { url: `https://localhost:${secure.port}/`, port: secure.port, encryption: 'Verschl\u00fcsselt (https)',
      origins: ['https://kestrovia.example', 'https://*.kestrovia.example'],
      installation: 'Nur f\u00fcr diesen Benutzer, aktualisiert sich selbst' },
  ];
  for (const expected of cases) {
    const page = await browser.newPage();
    try {
      await page.goto(expected.url);
      await page.waitForSelector('#settings', { visible: true });
      assert.equal(await text(page, '#port'), String(expected.port));
      assert.equal(await text(page, '#encryption'), expected.encryption);
      assert.deepEqual(await page.$$eval('#allowedOrigins li', (elements) => elements.map((element) => element.textContent)), expected.origins);
      assert.equal(await text(page, '#installation'), expected.installation);
      // Nothing is locked: no administrator's section, every field editable.
      assert.equal(!(await isVisible(page, '#policy')), true);
      assert.equal(!(await page.$eval('#updateInterval', (element) => element.disabled)), true);
    } finally {
      await page.close();
    }
  }
}

// Every label of the panel, in German and in French, is the catalogue's finished translation of the
// English label, the page shows it and says its language.
async function everyLabelIsTranslated() {
  const englishPage = await browser.newPage();
  let english;
  try {
    await englishPage.goto(`http://127.0.0.1:${plain.port}/`);
    english = (await configDocument(englishPage)).strings;
  } finally {
    await englishPage.close();
  }
  for (const [helper, language, scheme, host] of [[secure, 'de', 'https', 'localhost'], [french, 'fr', 'http', '127.0.0.1']]) {
    const catalogue = readCatalogue(language);
    const page = await browser.newPage();
    try {
      await page.goto(`${scheme}://${host}:${helper.port}/`);
      await page.waitForSelector('#settings', { visible: true });
      const strings = (await configDocument(page)).strings;
      const shown = await page.evaluate(() => {
        const texts = {};
        for (const element of document.querySelectorAll('[data-label]'))
          (texts[element.dataset.label] = texts[element.dataset.label] || []).push(element.textContent);
        return { lang: document.documentElement.lang, title: document.title, texts, body: document.body.innerText };
      });
      assert.deepEqual(Object.keys(strings), Object.keys(english));
      for (const [key, source] of Object.entries(english)) {
        const message = catalogue.get(source);
        assert.ok(message, `${language}: "${source}" is in the catalogue`);
        assert.equal(message.type, '', `${language}: "${source}" is finished`);
        assert.notEqual(message.translation.trim(), '', `${language}: "${source}" has a translation`);
        if (message.translation === source)
          assert.ok(message.translatorComment, `${language}: "${source}" stays English only with a translator's word for it`);
        assert.equal(strings[key], message.translation, `${language}: the helper gives "${key}" as catalogued`);
        for (const text of shown.texts[key] || [])
          assert.equal(text, message.translation, `${language}: the page shows "${key}" translated`);
      }
      assert.equal(shown.lang, catalogue.get('en').translation);
      assert.equal(shown.title, catalogue.get('Kestrovia Helper Control Panel').translation);
      // The texts the page composes are translated too.
      assert.ok(shown.body.includes(strings[scheme === 'https' ? 'encrypted' : 'notEncrypted']));
      assert.ok(shown.body.includes(strings.installationPerMachine) || shown.body.includes(strings.installationPerUser));
    } finally {
      await page.close();
    }
  }
}

// The administrator's values are shown read-only, in the page's language, and a save keeps them.
async function lockedValuesAreReadOnly(t) {
  if (!policyWanted) {
    t.skip('a policy file must belong to root');
    return;
  }
  const page = await browser.newPage();
  try {
    await page.goto(`http://127.0.0.1:${french.port}/`);
    await page.waitForSelector('#settings', { visible: true });
    assert.equal(await isVisible(page, '#policy'), true);
    assert.equal(await page.$eval('#updateInterval', (element) => element.value), '-1');
    assert.equal(await page.$eval('#updateInterval', (element) => element.disabled), true);
    assert.equal(await page.$eval('#includeBetaBuilds', (element) => element.checked), true);
    assert.equal(await page.$eval('#includeBetaBuilds', (element) => element.disabled), true);
    assert.equal(await text(page, '[data-lock="updateInterval"]'), 'Verrouill\u00e9 par votre administrateur');
    assert.equal(!(await isVisible(page, '[data-lock="logLevel"]')), true);
    assert.deepEqual(await page.$$eval('#allowedOrigins li', (elements) => elements.map((element) => element.textContent)),
                     ['https://intranet.example', 'https://*.apps.example']);
    const rows = await page.$$eval('#lockedValues .row', 
      (elements) => elements.map((row) => [...row.children].map((child) => child.textContent)));
    assert.deepEqual(rows, [
      ['Sites autoris\u00e9s', 'https://intranet.example https://*.apps.example'],
      ['Inclure les versions b\u00eata', 'Activ\u00e9'],
      ['Taille maximale du cache des paquets', 'Aucune limite'],
      ['Rapports de plantage', 'D\u00e9sactiv\u00e9'],
      ['Intervalle des mises \u00e0 jour', 'Jamais'],
    ]);

    // The fields the policy leaves alone are saved, the locked ones stay the policy's.
    await page.select('#logLevel', '3');
    await page.click('#save');
    await waitForText(page, '#status', 'Les param\u00e8tres ont \u00e9t\u00e9 enregistr\u00e9s.');
    await page.reload();
    await page.waitForSelector('#settings', { visible: true });
    assert.equal(await page.$eval('#logLevel', (element) => element.value), '3');
    assert.equal(await page.$eval('#updateInterval', (element) => element.value), '-1');
    const settings = fs.readFileSync(path.join(root, 'french', 'config', 'Kestrovia', 'Helper.conf'), 'utf8');
    assert.match(settings, /updateInterval=600/);
    assert.doesNotMatch(settings, /betaBuilds/);
  } finally {
    await page.close();
  }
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

// The cells of the panel's row of a task, by the column's label key.
async function taskCells(page, taskId) {
  const selector = `#taskRows tr[data-task-id="${taskId}"]`;
  const cells = await page.$$eval(`${selector} td`, (elements) => elements.map((element) => element.textContent));
  const keys = await page.$$eval('#taskTable th', (elements) => elements.map((element) => element.dataset.label || ''));
  return Object.fromEntries(keys.map((key, index) => [key, cells[index]]));
}

// A task that a page of an allowed site launched shows up in the open panel, and its Stop button
// ends the application's process through the stop route.
async function panelStopsARunningTask() {
  const panel = await browser.newPage();
  try {
    await panel.goto(`http://127.0.0.1:${tasks.port}/`);
    await panel.waitForSelector('#noTasks', { visible: true });
    const manifest = `http://127.0.0.1:${allowedSite.address().port}/manifest.xml`;
    const launch = `http://127.0.0.1:${tasks.port}/api/v1/launch?url=${encodeURIComponent(manifest)}` +
                   '&app=KestroviaDemo&taskId=panel-task&arg=from-the-panel';
    assert.equal(await probe(allowedSite, launch), '200 {"data": {"code": 0, "taskId": "panel-task"}}');
    const [pid] = demoPids();
    assert.ok(processExists(pid));
    await panel.bringToFront();
    // Read again while the panel is open, without a reload.
    const row = '#taskRows tr[data-task-id="panel-task"]';
    await panel.waitForSelector(row, { visible: true, timeout: 10000 });
    const strings = (await configDocument(panel)).strings;
    const cells = await taskCells(panel, 'panel-task');
    assert.equal(cells.taskId, 'panel-task');
    assert.equal(cells.taskApp, 'KestroviaDemo');
    assert.equal(cells.taskOrigin, `http://localhost:${allowedSite.address().port}`);
    assert.equal(cells.taskState, strings.stateRunning);
    assert.equal(cells.taskPid, String(pid));
    assert.match(cells.taskAge, /^\d+ s$/);
    assert.equal(await text(panel, `${row} button`), strings.stopTask);

    await panel.click(`${row} button`);
    await waitForText(panel, `${row} td.state`, strings.stateEnded, 20000);
    assert.equal(await isVisible(panel, `${row} button`), false);
    assert.equal(await text(panel, '#stopStatus'), '');
    await until(() => !processExists(pid), 10000, 'the demo application to end');
    const log = fs.readFileSync(tasks.log, 'utf8');
    assert.match(log, /INFO: Stopping task on request, taskId: panel-task \n/);
    // The application ended on the close request, by itself.
    const status = await panel.evaluate(() => fetch('/api/v1/tasks/panel-task', { cache: 'no-store' }).then((r) => r.json()));
    assert.equal(status.exitCode, 0);
    assert.match(status.stdout, /Asked to stop, goodbye\.\n$/);
  } finally {
    await panel.close();
  }
}

// A foreign site's request and a browser navigation to the API, refused, show up in the open panel.
async function panelShowsRefusedRequests() {
  const panel = await browser.newPage();
  try {
    await panel.goto(`http://127.0.0.1:${tasks.port}/`);
    await panel.waitForSelector('#activity', { visible: true });
    const strings = (await configDocument(panel)).strings;
    const foreign = `http://localhost:${foreignSite.address().port}`;
    assert.equal(await probe(foreignSite, `http://127.0.0.1:${tasks.port}/api/v1/tasks`), 'refused: TypeError');
    const navigation = await browser.newPage();
    try {
      assert.equal((await navigation.goto(`http://127.0.0.1:${tasks.port}/api/v1/tasks/x`)).status(), 403);
    } finally {
      await navigation.close();
    }
    await panel.bringToFront();
    const rows = () => panel.$$eval('#refusalRows tr', (elements) => elements.map((row) =>
      [...row.children].map((cell) => cell.textContent)));
    const found = await until(async () => {
      const shown = await rows();
      const byOrigin = shown.find((cells) => cells[2] === foreign);
      const byNavigation = shown.find((cells) => cells[1] === 'navigation');
      return byOrigin && byNavigation && { byOrigin, byNavigation, shown };
    }, 10000, 'the refusals in the panel');
    assert.deepEqual(found.byOrigin.slice(1), ['origin', foreign, 'GET /api/v1/tasks', '1']);
    assert.deepEqual(found.byNavigation.slice(1, 4), ['navigation', strings.refusalNavigation, 'GET /api/v1/tasks/x']);
    // The newest first, each with its local time.
    assert.equal(found.shown[0], found.byNavigation);
    for (const cells of found.shown)
      assert.notEqual(cells[0], '');
    assert.equal(await isVisible(panel, '#noRefusals'), false);
  } finally {
    await panel.close();
  }
}

test(`control panel and CORS in ${browserName}`, async (t) => {
  try {
    await setUp();
    await t.test('the control panel over HTTP saves a clamped interval', controlPanelOverHttp);
    await t.test('the control panel over HTTPS shows the labels in the helper\'s language', controlPanelOverHttps);
    await t.test('the control panel tells port, scheme, allowed sites and installation', panelTellsAboutTheHelper);
    await t.test('German and French labels are the catalogues\' finished translations', everyLabelIsTranslated);
    await t.test('values locked by the administrator are read-only and survive a save', lockedValuesAreReadOnly);
    await t.test('a page of an allowed origin reads the version through CORS', allowedOrigin);
    await t.test('a page of a foreign origin is refused', foreignOrigin);
    await t.test('the panel shows a running task and its Stop button ends it', panelStopsARunningTask);
    await t.test('the panel shows the requests the helper refused', panelShowsRefusedRequests);
  } finally {
    await tearDown();
  }
});
