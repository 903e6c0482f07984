'use strict';
// The control panel and the CORS answers in a real browser: Debian's chromium, driven by
// playwright-core, against the real helper executable (one plain HTTP, one TLS in German).
const test = require('node:test');
const assert = require('node:assert/strict');
const childProcess = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const helperExecutable = process.env.HELPER_EXECUTABLE;
const chromiumExecutable = process.env.CHROMIUM || '/usr/bin/chromium';
const versionDocument = '{"version": {"apiMax": 1, "version": "1.2.1", "build": "362"}}';
const root = fs.mkdtempSync(path.join(process.env.TMPDIR || os.tmpdir(), 'kestrovia-browser-'));

function openssl(args, input) {
  return childProcess.execFileSync('openssl', args, { cwd: root, input, stdio: ['pipe', 'pipe', 'pipe'] });
}

// Root, issuing CA and a server certificate for a wildcard name, its bare domain and loopback.
function makeCertificateChain() {
  const ca = 'basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\nsubjectKeyIdentifier=hash\n';
  fs.writeFileSync(path.join(root, 'ca.ext'), ca);
  fs.writeFileSync(path.join(root, 'server.ext'),
    'basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n' +
    'extendedKeyUsage=serverAuth\nsubjectAltName=DNS:*.helper.kestrovia.example,DNS:helper.kestrovia.example,' +
    'DNS:localhost,IP:127.0.0.1\n');
  for (const name of ['root', 'issuing', 'server'])
    openssl(['genpkey', '-algorithm', 'RSA', '-pkeyopt', 'rsa_keygen_bits:2048', '-out', `${name}.key`]);
  openssl(['req', '-x509', '-new', '-key', 'root.key', '-subj', '/O=Kestrovia Tests/CN=Browser Test Root',
           '-days', '30', '-sha256', '-addext', 'basicConstraints=critical,CA:TRUE',
           '-addext', 'keyUsage=critical,keyCertSign,cRLSign', '-out', 'root.pem']);
  openssl(['req', '-new', '-key', 'issuing.key', '-subj', '/O=Kestrovia Tests/CN=Browser Test Issuing CA', '-out', 'issuing.csr']);
  openssl(['x509', '-req', '-in', 'issuing.csr', '-CA', 'root.pem', '-CAkey', 'root.key', '-CAcreateserial',
           '-days', '30', '-sha256', '-extfile', 'ca.ext', '-out', 'issuing.pem']);
  openssl(['req', '-new', '-key', 'server.key', '-subj', '/O=Kestrovia Tests/CN=*.helper.kestrovia.example', '-out', 'server.csr']);
  openssl(['x509', '-req', '-in', 'server.csr', '-CA', 'issuing.pem', '-CAkey', 'issuing.key', '-CAcreateserial',
           '-days', '30', '-sha256', '-extfile', 'server.ext', '-out', 'server.pem']);
  const pemFile = path.join(root, 'listener.pem');
  fs.writeFileSync(pemFile, ['server.key', 'server.pem', 'issuing.pem', 'root.pem']
    .map((name) => fs.readFileSync(path.join(root, name), 'utf8')).join(''));
  // Chromium trusts the server certificate through its public key's hash.
  const publicKey = openssl(['x509', '-in', 'server.pem', '-pubkey', '-noout']);
  const der = openssl(['pkey', '-pubin', '-outform', 'der'], publicKey);
  const spki = require('node:crypto').createHash('sha256').update(der).digest('base64');
  return { pemFile, spki };
}

// The real helper with private folders; resolves with its port from the log.
async function startHelper(name, { env = {}, settings = '' } = {}) {
  const home = path.join(root, name);
  const folders = { HOME: 'home', XDG_CONFIG_HOME: 'config', XDG_DATA_HOME: 'data', XDG_CACHE_HOME: 'cache',
                    XDG_RUNTIME_DIR: 'runtime', TMPDIR: 'tmp' };
  const environment = { ...process.env, QT_QPA_PLATFORM: 'offscreen', ...env };
  for (const key of Object.keys(environment))
    if (key.startsWith('KESTROVIA_HELPER_') && !(key in env)) delete environment[key];
  for (const [variable, folder] of Object.entries(folders)) {
    const full = path.join(home, folder);
    fs.mkdirSync(full, { recursive: true, mode: 0o700 });
    environment[variable] = full;
  }
  if (settings) {
    fs.mkdirSync(path.join(home, 'config', 'Kestrovia'), { recursive: true });
    fs.writeFileSync(path.join(home, 'config', 'Kestrovia', 'Helper.conf'), settings);
  }
  const child = childProcess.spawn(helperExecutable, [], { env: environment, stdio: 'ignore' });
  const log = path.join(home, 'data', 'Kestrovia', 'helper.log');
  const deadline = Date.now() + 20000;
  while (Date.now() < deadline) {
    const text = fs.existsSync(log) ? fs.readFileSync(log, 'utf8') : '';
    const match = /Listening on port 127\.0\.0\.1:(\d+) /.exec(text);
    if (match)
      return { child, port: Number(match[1]), log };
    if (child.exitCode !== null)
      break;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  child.kill('SIGKILL');
  throw new Error(`${name}: the helper did not start listening`);
}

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
  const { pemFile, spki } = makeCertificateChain();
  allowedSite = await startPageServer();
  foreignSite = await startPageServer();
  plain = await startHelper('plain', {
    env: { KESTROVIA_HELPER_ALLOWED_ORIGINS: `http://localhost:${allowedSite.address().port}` },
  });
  secure = await startHelper('secure', {
    env: { LANG: 'de_DE.UTF-8', LC_ALL: 'de_DE.UTF-8', LANGUAGE: 'de' },
    settings: `[config]\ntlsCertificateFile=${pemFile}\n`,
  });
  const args = ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
                '--disable-component-update', '--disable-sync', `--ignore-certificate-errors-spki-list=${spki}`];
  // A new, empty profile for this run; the sandbox needs a non-root user.
  browser = await chromium.launchPersistentContext(fs.mkdtempSync(path.join(root, 'profile-')), {
    executablePath: chromiumExecutable,
    headless: true,
    chromiumSandbox: typeof process.getuid === 'function' && process.getuid() !== 0,
    args,
  });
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
  try {
    await page.goto(url);
    await page.locator('#settings').waitFor({ state: 'visible' });
    assert.equal(await page.locator('h1').textContent(), heading);
    assert.equal(await page.locator('#save').textContent(), saveLabel);
    assert.equal(await page.locator('#version').textContent(), '1.2.1 (362)');
    await page.locator('#updateInterval').fill('10');
    await page.locator('#save').click();
    await page.locator('#status', { hasText: 'Helper settings updated.' }).waitFor();
    assert.equal(await page.locator('#updateInterval').inputValue(), '30');
    // What the page shows is what the helper stored.
    await page.reload();
    await page.locator('#settings').waitFor({ state: 'visible' });
    assert.equal(await page.locator('#updateInterval').inputValue(), '30');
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
    return await page.locator('#result').textContent();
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

test('control panel and CORS in chromium', async (t) => {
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
