// From another device: a browser in a second network namespace (a veth pair, 198.18.29.16/30)
// signs in to Murelin's HTTPS listener, searches, and saves a page through the share target
// (the phone's share sheet), which only fills the add form until the user confirms.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { chromium } from 'playwright-core';

import { CHROMIUM, PAGE_HOST, screenshot, startMurelin, startPageServer } from './lib/murelin.mjs';

const SERVER = '198.18.29.17';
const CLIENT = '198.18.29.18';
const PORT = 8443;
const PASSWORD = 'kites over the dunes';
const base = `https://${SERVER}:${PORT}`;

let holder;      // the process that keeps the client's namespace alive
let wrapper;     // runs Chromium inside that namespace
let murelin;
let context;
let pages;
let skip;
let profile;

const ip = (...args) => execFileSync('ip', args, { stdio: 'ignore' });
const inClient = (...args) => execFileSync('nsenter', [`--net=/proc/${holder.pid}/ns/net`, ...args], { stdio: 'ignore' });

// A cheap argon2id string of PASSWORD (1 pass, 8 KiB), so that the sign-in costs the test
// little; the real cost is the benchmark's to measure and the C++ tests' to check.
const PASSWORD_HASH = '$argon2id$v=19$m=8,t=1,p=1$/bGbVKEy810E2EWFcM1AJw$UsCQiaPddQ4PG5DYZmqgu+gWhB6iMpvmrrRPUq1b8bM';

before(async () => {
  if (!PAGE_HOST || process.getuid?.() !== 0) {
    skip = 'needs the suite\'s network namespace (root)';
    return;
  }
  holder = spawn('unshare', ['--net', 'sleep', '3600'], { stdio: 'ignore' });
  await new Promise((resolve) => setTimeout(resolve, 200));
  ip('link', 'add', 'i29a-b0', 'type', 'veth', 'peer', 'name', 'i29a-b1');
  ip('link', 'set', 'i29a-b1', 'netns', String(holder.pid));
  ip('addr', 'add', `${SERVER}/30`, 'dev', 'i29a-b0');
  ip('link', 'set', 'i29a-b0', 'up');
  inClient('ip', 'link', 'set', 'lo', 'up');
  inClient('ip', 'addr', 'add', `${CLIENT}/30`, 'dev', 'i29a-b1');
  inClient('ip', 'link', 'set', 'i29a-b1', 'up');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'murelin-e2e-netns-'));
  wrapper = path.join(dir, 'chromium');
  fs.writeFileSync(wrapper, `#!/bin/sh\nexec nsenter --net=/proc/${holder.pid}/ns/net ${CHROMIUM} "$@"\n`, { mode: 0o755 });

  murelin = await startMurelin({
    settings: { semantic_search: '0', site_name: 'Dune Library', password_hash: PASSWORD_HASH },
    args: ['--listen', `${SERVER}:${PORT}`],
  });
  murelin.exec("INSERT INTO pages (url, title, body) VALUES ('https://kites.example/', 'Kite flying on the beach', 'wind and string');");
  pages = await startPageServer({
    '/sails': '<html><head><title>Sand yacht sails</title></head><body><p>Sails for the beach.</p></body></html>',
  });
  profile = fs.mkdtempSync(path.join(os.tmpdir(), 'murelin-e2e-profile-'));
  context = await chromium.launchPersistentContext(profile, {
    executablePath: wrapper,
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    ignoreHTTPSErrors: true,
  });
});

after(async () => {
  await context?.close();
  if (profile) fs.rmSync(profile, { recursive: true, force: true });
  await pages?.close();
  await murelin?.stop();
  holder?.kill('SIGKILL');  // the namespace and the veth pair go with it
  if (wrapper) fs.rmSync(path.dirname(wrapper), { recursive: true, force: true });
});

test('a browser on another device signs in over HTTPS, searches and saves a shared page', async (t) => {
  if (skip) return t.skip(skip);
  const page = context.pages()[0] ?? (await context.newPage());

  await page.goto(`${base}/?q=kite`);
  assert.equal(new URL(page.url()).pathname, '/login');
  assert.equal(await page.locator('body').textContent().then((text) => text.includes('Dune Library')), false);
  await screenshot(page, 'network-login');
  await page.locator('input[name="password"]').fill(PASSWORD);
  await Promise.all([page.waitForURL(`${base}/?q=kite`).catch(async (error) => {
    throw new Error(`${error.message}\nat ${page.url()}:\n${await page.content()}\n${murelin.lines().join('\n')}`);
  }), page.getByRole('button', { name: 'sign in' }).click()]);
  assert.match(await page.locator('body').textContent(), /Kite flying on the beach/);
  const cookies = await context.cookies(base);
  const session = cookies.find((cookie) => cookie.name === '__Host-murelin_session');
  assert.ok(session, 'the session cookie is set');
  assert.equal(session.secure, true);
  assert.equal(session.httpOnly, true);
  assert.equal(session.sameSite, 'Lax');

  // The share sheet opens the add form filled in; nothing is saved until the user confirms.
  const shared = pages ? pages.url('/sails') : 'https://sails.example/';
  await page.goto(`${base}/add?title=${encodeURIComponent('Sand yachts')}&text=${encodeURIComponent(`Look at this ${shared}`)}`);
  assert.equal(await page.locator('input[name="url"]').inputValue(), shared);
  assert.equal(await page.locator('input[name="note"]').inputValue(), 'Look at this');
  assert.equal(await page.locator('input[name="manual_title"]').inputValue(), 'Sand yachts');
  assert.deepEqual(murelin.query(`SELECT count(*) AS n FROM pages WHERE url = '${shared}'`), [{ n: 0 }]);
  if (!pages) return;
  await page.getByRole('button', { name: 'index' }).click();
  await page.waitForLoadState();
  assert.equal(await page.locator('form + p').textContent(), `Indexed: ${shared}`);
  assert.deepEqual(murelin.query(`SELECT title, note FROM pages WHERE url = '${shared}'`), [{ title: 'Sand yacht sails', note: 'Look at this' }]);
  assert.equal(murelin.query('SELECT address FROM sessions')[0].address, CLIENT);
});
