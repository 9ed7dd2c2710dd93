// Shared support of the browser suite: runs build/murelin with a fresh HOME whose mesh settings
// keep it on this machine, opens headless Chromium pages against it, reads and seeds its
// database, serves test pages, and cleans everything up.
//
//   const murelin = await startMurelin({ settings: { semantic_search: '0' } });
//   const browser = await openBrowser();
//   await browser.page.goto(murelin.url('/about'));
//   ...
//   await browser.close(); await murelin.stop();
//
// The runner (scripts/test.d/50-browser.sh) sets MURELIN_BINARY, MURELIN_PAGE_SERVER,
// MURELIN_SOURCE_DIR and MURELIN_CHROMIUM; without them the paths below are taken relative to
// this file.
import { spawn, execFileSync } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

import { chromium } from 'playwright-core';

export const SOURCE_DIR = process.env.MURELIN_SOURCE_DIR ?? path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
export const BINARY = process.env.MURELIN_BINARY ?? path.join(SOURCE_DIR, 'build', 'murelin');
export const CHROMIUM = process.env.MURELIN_CHROMIUM ?? '/usr/bin/chromium';
// The test page server program of the build.
export const PAGE_SERVER = process.env.MURELIN_PAGE_SERVER ?? path.join(path.dirname(BINARY), 'tests', 'test_page_server');
// The second address of the loopback interface inside the suite's network namespace, or undefined when the
// suite runs without one (tests that need startPageServer are then skipped).
export const PAGE_HOST = process.env.E2E_PAGE_HOST;
// Where screenshots go.
export const ARTIFACTS_DIR = process.env.MURELIN_E2E_ARTIFACTS ?? path.join(os.tmpdir(), 'murelin-e2e');

// Chromium flags: headless, no sandbox (the suite runs as root in CI), and none of the background
// traffic that Chromium otherwise starts towards outside hosts.
const CHROMIUM_ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

const START_TIMEOUT_MS = 30000;
const STARTED_LINE = /^Open http:\/\/localhost:(\d+) in your browser$/;

// Children still running, killed if the test process ends without stopping them.
const liveChildren = new Set();
process.on('exit', () => {
  for (const child of liveChildren) child.kill('SIGKILL');
});

// A text as an SQL string literal.
export function sqlText(value) {
  return `'${String(value).replaceAll("'", "''")}'`;
}

// A TCP port on 127.0.0.1 that was free a moment ago.
export async function freePort() {
  const server = net.createServer();
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const { port } = server.address();
  server.close();
  await once(server, 'close');
  return port;
}

// Makes home look as the program would find it on a machine kept off the mesh: a settings table
// holding a transport node on a closed loopback port (init_db adds the rest of the schema at
// start), further settings, and a Reticulum configuration with the automatic interface off.
export function prepareHome(home, settings = {}) {
  const dataDir = path.join(home, '.murelin');
  fs.mkdirSync(dataDir, { recursive: true });
  const all = { transport_host: '127.0.0.1', transport_port: '1', ...settings };
  const inserts = Object.entries(all)
    .map(([key, value]) => `INSERT OR REPLACE INTO settings (key, value) VALUES (${sqlText(key)}, ${sqlText(value)});`)
    .join('\n');
  execFileSync('sqlite3', [path.join(dataDir, 'index.db')], {
    input: `CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT);\n${inserts}\n`,
  });
  const reticulumDir = path.join(home, '.reticulum');
  fs.mkdirSync(reticulumDir, { recursive: true });
  fs.writeFileSync(path.join(reticulumDir, 'config'),
    '[reticulum]\n  enable_transport = False\n  share_instance = No\n\n' +
    '[logging]\n  loglevel = 2\n\n' +
    '[interfaces]\n  [[Default Interface]]\n    type = AutoInterface\n    enabled = No\n\n' +
    '  [[TCP Transport]]\n    type = TCPClientInterface\n    enabled = yes\n' +
    '    target_host = 127.0.0.1\n    target_port = 1\n');
}

let fixtureModels;
// The generated stand-in models (embedder/ and cross-encoder/), made once per test process by
// the semantic tests' generator.
export function fixtureModelsDir() {
  if (!fixtureModels) {
    fixtureModels = fs.mkdtempSync(path.join(os.tmpdir(), 'murelin-e2e-models-'));
    execFileSync('/usr/bin/python3', [path.join(SOURCE_DIR, 'tests/semantic/fixtures/make_models.py'), fixtureModels], { stdio: 'ignore' });
    process.on('exit', () => fs.rmSync(fixtureModels, { recursive: true, force: true }));
  }
  return fixtureModels;
}

// Puts the fixture embedder (and, with reranker, the fixture cross-encoder) where the program
// looks for its models under home.
export function installFixtureModels(home, { reranker = false } = {}) {
  const models = path.join(home, '.murelin', 'models');
  fs.cpSync(path.join(fixtureModelsDir(), 'embedder'), path.join(models, 'snowflake-arctic-embed-s'), { recursive: true });
  if (reranker) fs.cpSync(path.join(fixtureModelsDir(), 'cross-encoder'), path.join(models, 'cross-encoder'), { recursive: true });
}

// A running build/murelin. Made by startMurelin; stop() kills it and removes its home.
export class Murelin {
  constructor(child, home) {
    this.child = child;
    this.home = home;
    this.port = 0;
    this.output = [];
    this.errors = [];
    this.exited = false;
    this.waiters = [];
    readline.createInterface({ input: child.stdout }).on('line', (line) => {
      this.output.push(line);
      this.#notify();
    });
    readline.createInterface({ input: child.stderr }).on('line', (line) => this.errors.push(line));
    child.on('exit', () => {
      this.exited = true;
      liveChildren.delete(child);
      this.#notify();
    });
  }

  #notify() {
    for (const check of [...this.waiters]) check();
  }

  get baseUrl() {
    return `http://localhost:${this.port}`;
  }

  // The address of path on this server.
  url(pathAndQuery = '/') {
    return this.baseUrl + pathAndQuery;
  }

  // Every line printed on standard output so far.
  lines() {
    return [...this.output];
  }

  // Resolves with the first printed line that matches (a text it contains, or a RegExp); rejects
  // when the process ends or timeoutMs passes first.
  waitForLine(match, timeoutMs = START_TIMEOUT_MS) {
    const test = typeof match === 'string' ? (line) => line.includes(match) : (line) => match.test(line);
    return new Promise((resolve, reject) => {
      const check = () => {
        const line = this.output.find(test);
        if (line !== undefined) return finish(() => resolve(line));
        if (this.exited) return finish(() => reject(new Error(`murelin ended before printing ${match}\n${this.#log()}`)));
      };
      const timer = setTimeout(() => finish(() => reject(new Error(`no line ${match} within ${timeoutMs} ms\n${this.#log()}`))), timeoutMs);
      const finish = (settle) => {
        clearTimeout(timer);
        this.waiters = this.waiters.filter((waiter) => waiter !== check);
        settle();
      };
      this.waiters.push(check);
      check();
    });
  }

  #log() {
    return `stdout:\n${this.output.join('\n')}\nstderr:\n${this.errors.join('\n')}`;
  }

  get databasePath() {
    return path.join(this.home, '.murelin', 'index.db');
  }

  // Rows of a query on the program's database, as objects keyed by column name.
  query(sql) {
    const out = execFileSync('sqlite3', ['-cmd', '.timeout 10000', '-json', this.databasePath, sql], { encoding: 'utf8' });
    return out.trim() === '' ? [] : JSON.parse(out);
  }

  // Runs statements on the program's database (seeding pages, say).
  exec(sql) {
    execFileSync('sqlite3', ['-cmd', '.timeout 10000', this.databasePath], { input: sql });
  }

  // The stored value of a setting, or undefined when it has no row.
  setting(key) {
    const rows = this.query(`SELECT value FROM settings WHERE key = ${sqlText(key)}`);
    return rows.length ? rows[0].value : undefined;
  }

  // Kills the process and removes its home.
  async stop() {
    if (!this.exited) {
      const exited = once(this.child, 'exit');
      this.child.kill('SIGKILL');
      await exited;
    }
    fs.rmSync(this.home, { recursive: true, force: true });
  }
}

// Starts build/murelin with a fresh HOME (prepared by prepareHome with settings), on a free port
// unless args name one, and resolves once it has printed its start-up lines.
// Options: settings (object of setting texts), args (extra command-line arguments), models (true:
// the fixture embedder; 'reranker': the cross-encoder too), env (extra environment variables).
// Inside the suite's network namespace the program trusts the page server's certificate.
export async function startMurelin({ settings = {}, args = [], models = false, env = {} } = {}) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'murelin-e2e-home-'));
  prepareHome(home, settings);
  if (models) installFixtureModels(home, { reranker: models === 'reranker' });
  const portArgs = args.includes('--port') || args.includes('-p') ? [] : ['--port', String(await freePort())];
  const tls = PAGE_HOST ? { SSL_CERT_FILE: pageCertificateFiles().file } : {};
  const child = spawn(BINARY, [...portArgs, ...args], {
    // A program without its model downloads it at start: from a closed loopback port, never from
    // the internet, unless env names a model host.
    env: { ...process.env, HOME: home, RNS_CONFIG_DIR: path.join(home, '.reticulum'), HF_ENDPOINT: 'http://127.0.0.1:9', ...tls, ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  liveChildren.add(child);
  const murelin = new Murelin(child, home);
  try {
    const line = await murelin.waitForLine(STARTED_LINE);
    murelin.port = Number(STARTED_LINE.exec(line)[1]);
  } catch (error) {
    await murelin.stop();
    throw error;
  }
  return murelin;
}

// A headless Chromium with a fresh profile and one open page. close() ends it and removes the
// profile. It accepts the page server's self-signed certificate (certificate errors are ignored:
// every site the suite's browser reaches is one of its own), and it has granted local network
// access, as a user of the bookmarklet does when a page of another site first sends it to the
// server on localhost.
export async function openBrowser({ viewport = { width: 1100, height: 900 }, permissions = ['local-network-access'] } = {}) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'murelin-e2e-profile-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_ARGS,
    viewport,
    acceptDownloads: true,
    ignoreHTTPSErrors: true,
    permissions,
  });
  const page = context.pages()[0] ?? (await context.newPage());
  return {
    context,
    page,
    newPage: () => context.newPage(),
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// The unpacked browser extension that the build writes (build/extension).
export const EXTENSION_DIR = process.env.MURELIN_EXTENSION ?? path.join(path.dirname(BINARY), 'extension');

// A headless Chromium with a fresh profile and the unpacked extension loaded (the new headless
// mode runs extensions). Certificate errors are ignored only with ignoreHTTPSErrors (for tabs
// showing the page server's pages); without it the extension meets an untrusted certificate as
// a user's browser does. Resolves to { context,
// worker (the extension's service worker), id (the extension's id), url(file) (an address of the
// extension's own pages), newPage(), close() }.
export async function openExtensionBrowser({ ignoreHTTPSErrors = false } = {}) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'murelin-e2e-profile-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: [...CHROMIUM_ARGS, `--disable-extensions-except=${EXTENSION_DIR}`, `--load-extension=${EXTENSION_DIR}`,
      // Chromium keeps --load-extension behind this switch from version 137 on.
      '--disable-features=DisableLoadExtensionCommandLineSwitch'],
    viewport: { width: 1000, height: 800 },
    ignoreHTTPSErrors,
  });
  let [worker] = context.serviceWorkers();
  if (!worker) worker = await context.waitForEvent('serviceworker', { timeout: START_TIMEOUT_MS });
  const id = new URL(worker.url()).host;
  return {
    context,
    worker,
    id,
    url: (file) => `chrome-extension://${id}/${file}`,
    newPage: () => context.newPage(),
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Saves a full-page screenshot as ARTIFACTS_DIR/name.png and returns its path.
export async function screenshot(page, name) {
  fs.mkdirSync(ARTIFACTS_DIR, { recursive: true });
  const file = path.join(ARTIFACTS_DIR, `${name}.png`);
  await page.screenshot({ path: file, fullPage: true });
  return file;
}

let pageCertificate;
// The throw-away certificate authority of the suite's page servers, made once per test process
// by test_page_server: { key, cert, file } (its key and certificate as PEM, and the certificate's
// file). The program's fetcher asks for https (the canonical form of every URL), and
// startMurelin makes it trust this authority through SSL_CERT_FILE.
export function pageCertificateFiles() {
  if (!pageCertificate) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'murelin-e2e-tls-'));
    process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));
    execFileSync(PAGE_SERVER, ['--make-ca', dir], { stdio: 'ignore' });
    const file = path.join(dir, 'ca.pem');
    pageCertificate = { key: fs.readFileSync(path.join(dir, 'ca-key.pem')), cert: fs.readFileSync(file), file, dir };
  }
  return pageCertificate;
}

// Serves test pages over https on PAGE_HOST (a free port) for the program to fetch: pages maps a
// path to its HTML (or to { status, type, body, headers }); other paths answer 404. The server is
// test_page_server (the C++ test page server the other test programs use), with a certificate
// from pageCertificateFiles()'s authority, which each server started by startMurelin trusts.
// Resolves to null when the suite runs without its network namespace: such tests skip
// themselves.
export async function startPageServer(pages) {
  if (!PAGE_HOST) return null;
  const { dir } = pageCertificateFiles();
  const pagesFile = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'murelin-e2e-pages-')), 'pages.json');
  const entries = Object.fromEntries(Object.entries(pages).map(([pagePath, entry]) => {
    if (typeof entry === 'string') return [pagePath, entry];
    const { status = 200, type = 'text/html; charset=utf-8', body = '', headers = {} } = entry;
    return [pagePath, { status, type, body: String(body), headers }];
  }));
  fs.writeFileSync(pagesFile, JSON.stringify(entries));
  const child = spawn(PAGE_SERVER, ['--ca', dir, '--pages', pagesFile, `https://${PAGE_HOST}:0`],
    { stdio: ['ignore', 'pipe', 'pipe'] });
  liveChildren.add(child);
  const removePages = () => fs.rmSync(path.dirname(pagesFile), { recursive: true, force: true });
  const errors = [];
  readline.createInterface({ input: child.stderr }).on('line', (line) => errors.push(line));
  let port;
  try {
    port = await new Promise((resolve, reject) => {
      let found;
      readline.createInterface({ input: child.stdout }).on('line', (line) => {
        const listening = /^listening https:\/\/[^ ]*:(\d+)$/.exec(line);
        if (listening) found = Number(listening[1]);
        if (line === 'ready') resolve(found);
      });
      child.on('exit', () => reject(new Error(`test_page_server ended before it was ready\n${errors.join('\n')}`)));
      child.on('error', reject);
    });
  } catch (error) {
    liveChildren.delete(child);
    removePages();
    throw error;
  }
  return {
    url: (pagePath = '/') => `https://${PAGE_HOST}:${port}${pagePath}`,
    async close() {
      if (child.exitCode === null && child.signalCode === null) {
        const exited = once(child, 'exit');
        child.kill('SIGTERM');
        await exited;
      }
      liveChildren.delete(child);
      removePages();
    },
  };
}
