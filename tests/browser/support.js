'use strict';
// What the browser tests share: a private folder, listener certificates, the real helper with its
// own folders, and Debian's chromium (through the DevTools protocol) or firefox-esr (through WebDriver
// BiDi), both driven by puppeteer-core; BROWSER names the one of this run.
const childProcess = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const browserName = process.env.BROWSER || 'chromium';
const executables = { chromium: process.env.CHROMIUM || '/usr/bin/chromium',
                      firefox: process.env.FIREFOX || '/usr/bin/firefox-esr' };

function makeRoot(prefix) {
  return fs.mkdtempSync(path.join(process.env.TMPDIR || os.tmpdir(), prefix));
}

function openssl(root, args, input) {
  return childProcess.execFileSync('openssl', args, { cwd: root, input, stdio: ['pipe', 'pipe', 'pipe'] });
}

// A PEM file for "config/tlsCertificateFile" (key, server certificate, then its issuers up to a root
// of this run) and the hash of the server's public key, through which chromium trusts it.
// With an issuing CA the server certificate is for a wildcard name and its bare domain as well.
function makeListenerCertificate(root, { issuingCa = false } = {}) {
  const names = issuingCa ? 'DNS:*.helper.kestrovia.example,DNS:helper.kestrovia.example,DNS:localhost,IP:127.0.0.1'
                          : 'DNS:localhost,IP:127.0.0.1';
  fs.writeFileSync(path.join(root, 'ca.ext'),
    'basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\nsubjectKeyIdentifier=hash\n');
  fs.writeFileSync(path.join(root, 'server.ext'),
    'basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n' +
    `extendedKeyUsage=serverAuth\nsubjectAltName=${names}\n`);
  const keys = issuingCa ? ['root', 'issuing', 'server'] : ['root', 'server'];
  for (const name of keys)
    openssl(root, ['genpkey', '-algorithm', 'RSA', '-pkeyopt', 'rsa_keygen_bits:2048', '-out', `${name}.key`]);
  openssl(root, ['req', '-x509', '-new', '-key', 'root.key', '-subj', '/O=Kestrovia Tests/CN=Browser Test Root',
                 '-days', '30', '-sha256', '-addext', 'basicConstraints=critical,CA:TRUE',
                 '-addext', 'keyUsage=critical,keyCertSign,cRLSign', '-out', 'root.pem']);
  let signer = 'root';
  if (issuingCa) {
    openssl(root, ['req', '-new', '-key', 'issuing.key', '-subj', '/O=Kestrovia Tests/CN=Browser Test Issuing CA',
                   '-out', 'issuing.csr']);
    openssl(root, ['x509', '-req', '-in', 'issuing.csr', '-CA', 'root.pem', '-CAkey', 'root.key', '-CAcreateserial',
                   '-days', '30', '-sha256', '-extfile', 'ca.ext', '-out', 'issuing.pem']);
    signer = 'issuing';
  }
  const commonName = issuingCa ? '*.helper.kestrovia.example' : 'localhost';
  openssl(root, ['req', '-new', '-key', 'server.key', '-subj', `/O=Kestrovia Tests/CN=${commonName}`, '-out', 'server.csr']);
  openssl(root, ['x509', '-req', '-in', 'server.csr', '-CA', `${signer}.pem`, '-CAkey', `${signer}.key`,
                 '-CAcreateserial', '-days', '30', '-sha256', '-extfile', 'server.ext', '-out', 'server.pem']);
  const pemFile = path.join(root, 'listener.pem');
  const parts = issuingCa ? ['server.key', 'server.pem', 'issuing.pem', 'root.pem'] : ['server.key', 'server.pem', 'root.pem'];
  fs.writeFileSync(pemFile, parts.map((name) => fs.readFileSync(path.join(root, name), 'utf8')).join(''));
  const publicKey = openssl(root, ['x509', '-in', 'server.pem', '-pubkey', '-noout']);
  const der = openssl(root, ['pkey', '-pubin', '-outform', 'der'], publicKey);
  return { pemFile, spki: crypto.createHash('sha256').update(der).digest('base64') };
}

// The helper's waits in these tests (KESTROVIA_HELPER_TIMINGS), those of the C++ tests
// (HelperTest::TestTimings): short, so that no test waits out the real ones.
const timings = { endedTaskLifetime: 3000, watcherPoll: 50, watcherPause: 50, terminateGrace: 2000 };

function listen(server, options) {
  return new Promise((resolve) => {
    server.once('error', () => resolve(false));
    server.listen(options, () => resolve(true));
  });
}

async function portIsFree(port) {
  const probe = net.createServer();
  const free = await listen(probe, { port, host: '127.0.0.1' });
  if (free)
    await new Promise((resolve) => probe.close(resolve));
  return free;
}

// Ten ports of this process's own for its helpers (KESTROVIA_HELPER_PORT_RANGE), outside the
// ephemeral range and free when taken, so that no test meets another one's helper or the user's.
// Taken as the C++ tests take theirs (tests/support/testenvironment.cpp): by a name per block in
// the abstract socket namespace, which one process at a time can hold until it ends.
async function reservePorts() {
  let [low, high] = [32768, 60999];
  try {
    [low, high] = fs.readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/).map(Number);
  } catch {
    // The defaults of Linux.
  }
  const candidates = [];
  for (let first = 20000; first + 9 <= 65535; first += 10)
    if (first + 9 < low || first > high)
      candidates.push(first);
  const start = (process.pid * 7919) % candidates.length;
  for (let i = 0; i < candidates.length; ++i) {
    const first = candidates[(start + i) % candidates.length];
    const lock = net.createServer();
    if (!await listen(lock, { path: `\0kestrovia-test-ports-${first}` }))
      continue;
    let free = true;
    for (let port = first; port < first + 10 && free; ++port)
      free = await portIsFree(port);
    if (free) {
      lock.unref();
      return `${first}-${first + 9}`;
    }
    await new Promise((resolve) => lock.close(resolve));
  }
  throw new Error('no block of ten free ports for the helpers');
}

let ports;

// The real helper with private folders below root/name, none of the caller's KESTROVIA_HELPER_*
// variables but those in env, the tests' port range and timings unless env sets them, no policy file
// unless env names one, and the given settings file; resolves with its port from the log.
async function startHelper(root, executable, name, { env = {}, settings = '' } = {}) {
  const home = path.join(root, name);
  const folders = { HOME: 'home', XDG_CONFIG_HOME: 'config', XDG_DATA_HOME: 'data', XDG_CACHE_HOME: 'cache',
                    XDG_RUNTIME_DIR: 'runtime', TMPDIR: 'tmp' };
  ports = ports || await reservePorts();
  const own = {
    KESTROVIA_HELPER_PORT_RANGE: ports,
    KESTROVIA_HELPER_TIMINGS: Object.entries(timings).map(([key, value]) => `${key}=${value}`).join(','),
    // Not the machine's policy file: a missing one unless env names one.
    KESTROVIA_HELPER_POLICY_FILE: path.join(home, 'no-policy.conf'),
    ...env,
  };
  // Nor its settings defaults (/etc/xdg).
  const environment = { ...process.env, QT_QPA_PLATFORM: 'offscreen', XDG_CONFIG_DIRS: path.join(home, 'xdg'), ...own };
  for (const key of Object.keys(environment))
    if (key.startsWith('KESTROVIA_HELPER_') && !(key in own)) delete environment[key];
  for (const [variable, folder] of Object.entries(folders)) {
    const full = path.join(home, folder);
    fs.mkdirSync(full, { recursive: true, mode: 0o700 });
    environment[variable] = full;
  }
  if (settings) {
    fs.mkdirSync(path.join(home, 'config', 'Kestrovia'), { recursive: true });
    fs.writeFileSync(path.join(home, 'config', 'Kestrovia', 'Helper.conf'), settings);
  }
  const child = childProcess.spawn(executable, [], { env: environment, stdio: 'ignore' });
  const log = path.join(home, 'data', 'Kestrovia', 'helper.log');
  const deadline = Date.now() + 20000;
  while (Date.now() < deadline) {
    const match = /Listening on port 127\.0\.0\.1:(\d+) /.exec(fs.existsSync(log) ? fs.readFileSync(log, 'utf8') : '');
    if (match)
      return { child, port: Number(match[1]), log, tmp: environment.TMPDIR, ports };
    if (child.exitCode !== null)
      break;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  child.kill('SIGKILL');
  throw new Error(`${name}: the helper did not start listening`);
}

// The browser of this run, headless, with a new, empty profile and what this machine's closed
// network needs. publicAddresses ("127.0.0.1:<port>") are taken for public ones, as a web site's on the
// internet: a page from there must ask the user before it may reach 127.0.0.1 (Local Network Access).
// Certificate errors are ignored: the tests' listener and sites have certificates of their own.
async function launchBrowser(root, { publicAddresses = [] } = {}) {
  const puppeteer = require('puppeteer-core');
  const userDataDir = fs.mkdtempSync(path.join(root, 'profile-'));
  const common = { executablePath: executables[browserName], headless: true, userDataDir, acceptInsecureCerts: true };
  if (browserName === 'firefox') {
    return puppeteer.launch({
      ...common,
      browser: 'firefox',
      extraPrefsFirefox: {
        'network.lna.address_space.public.override': publicAddresses.join(','),
        'app.update.enabled': false,
        'browser.safebrowsing.malware.enabled': false,
        'browser.safebrowsing.phishing.enabled': false,
        'network.captive-portal-service.enabled': false,
        'network.connectivity-service.enabled': false,
      },
    });
  }
  // The sandbox needs a non-root user.
  const sandbox = typeof process.getuid === 'function' && process.getuid() !== 0;
  return puppeteer.launch({
    ...common,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync', ...(sandbox ? [] : ['--no-sandbox']),
           ...(publicAddresses.length ? [`--ip-address-space-overrides=${publicAddresses.map((a) => `${a}=public`).join(',')}`] : [])],
  });
}

// The browsers' answer for pages of origin to reach 127.0.0.1 ("granted" or "denied"), as the user
// would give it, in a browser context.
async function setLocalNetworkAccess(context, origin, state) {
  await context.setPermission(origin, { permission: { name: 'loopback-network' }, state });
}

// Waits until the element's text matches expected (a text it contains, or a RegExp).
async function waitForText(page, selector, expected, timeout = 30000) {
  const pattern = expected instanceof RegExp ? { source: expected.source, flags: expected.flags } : { text: expected };
  try {
    await page.waitForFunction((selector, pattern) => {
      const element = document.querySelector(selector);
      const text = element ? element.textContent : '';
      return pattern.text !== undefined ? text.includes(pattern.text) : new RegExp(pattern.source, pattern.flags).test(text);
    }, { timeout, polling: 100 }, selector, pattern);
  } catch (error) {
    const text = await page.$eval(selector, (element) => element.textContent).catch(() => '(no such element)');
    throw new Error(`${selector} never showed ${expected}; it shows: ${text}`);
  }
}

function text(page, selector) {
  return page.$eval(selector, (element) => element.textContent);
}

module.exports = { makeRoot, makeListenerCertificate, startHelper, launchBrowser, setLocalNetworkAccess, waitForText,
                   text, timings, browserName };
