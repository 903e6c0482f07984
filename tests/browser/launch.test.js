'use strict';
// Launching from a web page in a real browser: Debian's chromium, driven by playwright-core, opens
// the demo page from a site of an allowed origin, which launches the demo application (signed with
// the test key) through the real helper's API over TLS, shows its status and output while it sends
// heartbeats, and sees the task ended by the helper once the page is gone and forgotten 40 s later.
const test = require('node:test');
const assert = require('node:assert/strict');
const childProcess = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const helperExecutable = process.env.HELPER_TESTKEY_EXECUTABLE;
const privateKey = process.env.HELPER_TEST_PRIVATE_KEY;
const demoFolder = process.env.DEMO_FOLDER;
const chromiumExecutable = process.env.CHROMIUM || '/usr/bin/chromium';
const root = fs.mkdtempSync(path.join(process.env.TMPDIR || os.tmpdir(), 'kestrovia-launch-'));
const sitePath = path.join(root, 'site');
const taskPids = path.join(root, 'task-pids');

function openssl(args, input) {
  return childProcess.execFileSync('openssl', args, { cwd: root, input, stdio: ['pipe', 'pipe', 'pipe'] });
}

// The API's certificate from a root of this run; chromium trusts it through its public key's hash.
function makeListenerCertificate() {
  fs.writeFileSync(path.join(root, 'server.ext'),
    'basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n' +
    'extendedKeyUsage=serverAuth\nsubjectAltName=DNS:localhost,IP:127.0.0.1\n');
  for (const name of ['root', 'server'])
    openssl(['genpkey', '-algorithm', 'RSA', '-pkeyopt', 'rsa_keygen_bits:2048', '-out', `${name}.key`]);
  openssl(['req', '-x509', '-new', '-key', 'root.key', '-subj', '/O=Kestrovia Tests/CN=Launch Test Root',
           '-days', '30', '-sha256', '-addext', 'basicConstraints=critical,CA:TRUE',
           '-addext', 'keyUsage=critical,keyCertSign,cRLSign', '-out', 'root.pem']);
  openssl(['req', '-new', '-key', 'server.key', '-subj', '/O=Kestrovia Tests/CN=localhost', '-out', 'server.csr']);
  openssl(['x509', '-req', '-in', 'server.csr', '-CA', 'root.pem', '-CAkey', 'root.key', '-CAcreateserial',
           '-days', '30', '-sha256', '-extfile', 'server.ext', '-out', 'server.pem']);
  const pemFile = path.join(root, 'listener.pem');
  fs.writeFileSync(pemFile, ['server.key', 'server.pem', 'root.pem']
    .map((name) => fs.readFileSync(path.join(root, name), 'utf8')).join(''));
  const publicKey = openssl(['x509', '-in', 'server.pem', '-pubkey', '-noout']);
  const der = openssl(['pkey', '-pubin', '-outform', 'der'], publicKey);
  return { pemFile, spki: crypto.createHash('sha256').update(der).digest('base64') };
}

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

async function startHelper(pemFile, origin) {
  const home = path.join(root, 'helper');
  const folders = { HOME: 'home', XDG_CONFIG_HOME: 'config', XDG_DATA_HOME: 'data', XDG_CACHE_HOME: 'cache',
                    XDG_RUNTIME_DIR: 'runtime', TMPDIR: 'tmp' };
  const environment = { ...process.env, QT_QPA_PLATFORM: 'offscreen' };
  for (const key of Object.keys(environment))
    if (key.startsWith('KESTROVIA_HELPER_')) delete environment[key];
  for (const [variable, folder] of Object.entries(folders)) {
    const full = path.join(home, folder);
    fs.mkdirSync(full, { recursive: true, mode: 0o700 });
    environment[variable] = full;
  }
  environment.KESTROVIA_HELPER_ALLOWED_ORIGINS = origin;
  environment.KESTROVIA_DEMO_TASK_PIDS = taskPids;
  fs.mkdirSync(path.join(home, 'config', 'Kestrovia'), { recursive: true });
  fs.writeFileSync(path.join(home, 'config', 'Kestrovia', 'Helper.conf'),
                   `[config]\nlogLevel=5\ntlsCertificateFile=${pemFile}\n`);
  const child = childProcess.spawn(helperExecutable, [], { env: environment, stdio: 'ignore' });
  const log = path.join(home, 'data', 'Kestrovia', 'helper.log');
  const deadline = Date.now() + 20000;
  while (Date.now() < deadline) {
    const match = /Listening on port 127\.0\.0\.1:(\d+) /.exec(fs.existsSync(log) ? fs.readFileSync(log, 'utf8') : '');
    if (match)
      return { child, port: Number(match[1]), log, tmp: environment.TMPDIR };
    if (child.exitCode !== null)
      break;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  child.kill('SIGKILL');
  throw new Error('the helper did not start listening');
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

let browser;
let helper;
let site;

async function setUp() {
  childProcess.execFileSync(path.join(demoFolder, 'make-package'), [privateKey, sitePath], { stdio: 'inherit' });
  fs.writeFileSync(path.join(sitePath, 'watch.html'), watchPage);
  const { pemFile, spki } = makeListenerCertificate();
  site = await startSite();
  helper = await startHelper(pemFile, `http://127.0.0.1:${site.address().port}`);
  browser = await chromium.launchPersistentContext(fs.mkdtempSync(path.join(root, 'profile-')), {
    executablePath: chromiumExecutable,
    headless: true,
    chromiumSandbox: typeof process.getuid === 'function' && process.getuid() !== 0,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync', `--ignore-certificate-errors-spki-list=${spki}`],
  });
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

    await t.test('once the page is closed the helper ends the task, and forgets it 40 s later', async () => {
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
      await watcher.waitForFunction(() => window.heartbeatAfterRemoval !== undefined, null, { timeout: 60000 });
      assert.ok(Date.now() - started > 30000);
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
