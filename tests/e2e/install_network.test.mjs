// Installing the app from another device: a browser in a second network namespace (a veth
// pair, 198.18.37.0/30) that trusts Murelin's own certificate authority, imported into its
// certificate store as a user does, opens the network address without a warning, signs in, and
// Chromium finds nothing that stops installing the app. A browser that does not trust the
// authority is told the origin is not secure.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { chromium } from 'playwright-core';

import { CHROMIUM, PAGE_HOST, startMurelin } from './lib/murelin.mjs';

const SERVER = '198.18.37.1';
const CLIENT = '198.18.37.2';
const PORT = 8443;
const PASSWORD = 'kites over the dunes';
const base = `https://${SERVER}:${PORT}`;
// A cheap argon2id string of PASSWORD (1 pass, 8 KiB), as in the other network test.
const PASSWORD_HASH = '$argon2id$v=19$m=8,t=1,p=1$/bGbVKEy810E2EWFcM1AJw$UsCQiaPddQ4PG5DYZmqgu+gWhB6iMpvmrrRPUq1b8bM';
const ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

let holder;      // keeps the client's namespace alive
let scratch;     // the wrapper script and the browsers' homes
let murelin;
let skip;

const ip = (...args) => execFileSync('ip', args, { stdio: 'ignore' });
const inClient = (...args) => execFileSync('nsenter', [`--net=/proc/${holder.pid}/ns/net`, ...args], { stdio: 'ignore' });

before(async () => {
  if (!PAGE_HOST || process.getuid?.() !== 0) {
    skip = 'needs the suite\'s network namespace (root)';
    return;
  }
  try {
    execFileSync('certutil', ['-H'], { stdio: 'ignore' });
  } catch (error) {
    if (error.code === 'ENOENT') {
      skip = 'certutil (libnss3-tools) is missing: run scripts/setup.sh';
      if (process.env.CI === 'true') throw new Error(skip);
      return;
    }
  }
  holder = spawn('unshare', ['--net', 'sleep', '3600'], { stdio: 'ignore' });
  await new Promise((resolve) => setTimeout(resolve, 200));
  ip('link', 'add', 'i37-b0', 'type', 'veth', 'peer', 'name', 'i37-b1');
  ip('link', 'set', 'i37-b1', 'netns', String(holder.pid));
  ip('addr', 'add', `${SERVER}/30`, 'dev', 'i37-b0');
  ip('link', 'set', 'i37-b0', 'up');
  inClient('ip', 'link', 'set', 'lo', 'up');
  inClient('ip', 'addr', 'add', `${CLIENT}/30`, 'dev', 'i37-b1');
  inClient('ip', 'link', 'set', 'i37-b1', 'up');
  scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'murelin-e2e-install-'));
  fs.writeFileSync(path.join(scratch, 'chromium'),
    `#!/bin/sh\nexec nsenter --net=/proc/${holder.pid}/ns/net ${CHROMIUM} "$@"\n`, { mode: 0o755 });

  murelin = await startMurelin({
    settings: { semantic_search: '0', site_name: 'Dune Library', password_hash: PASSWORD_HASH },
    args: ['--listen', `${SERVER}:${PORT}`],
  });
});

after(async () => {
  await murelin?.stop();
  holder?.kill('SIGKILL');  // the namespace and the veth pair go with it
  if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
});

// A browser in the client's namespace whose certificate store (NSS, in its home) trusts
// authority (PEM) when given.
async function clientBrowser(name, authority) {
  const home = path.join(scratch, name);
  const nssdb = path.join(home, '.pki', 'nssdb');
  fs.mkdirSync(nssdb, { recursive: true });
  execFileSync('certutil', ['-d', `sql:${nssdb}`, '-N', '--empty-password']);
  if (authority) {
    const file = path.join(home, 'authority.crt');
    fs.writeFileSync(file, authority);
    execFileSync('certutil', ['-d', `sql:${nssdb}`, '-A', '-t', 'C,,', '-n', 'Murelin', '-i', file]);
  }
  const context = await chromium.launchPersistentContext(path.join(home, 'profile'), {
    executablePath: path.join(scratch, 'chromium'),
    headless: true,
    args: ARGS,
    env: { ...process.env, HOME: home },
    ignoreHTTPSErrors: !authority,
    viewport: { width: 390, height: 844 },
  });
  return context;
}

async function signInAndAskForInstallability(context) {
  const page = context.pages()[0] ?? (await context.newPage());
  await page.goto(`${base}/`);
  await page.locator('input[name="password"]').fill(PASSWORD);
  await Promise.all([page.waitForURL(`${base}/`), page.getByRole('button', { name: 'sign in' }).click()]);
  const cdp = await context.newCDPSession(page);
  let errors;
  for (let attempt = 0; attempt < 20; attempt++) {
    ({ installabilityErrors: errors } = await cdp.send('Page.getInstallabilityErrors'));
    if (errors.length === 0) break;
    await new Promise((resolve) => setTimeout(resolve, 250));
  }
  return errors.map((error) => error.errorId);
}

test('a phone that trusts the downloaded authority can install the app over the network address', async (t) => {
  if (skip) return t.skip(skip);
  // Downloaded as a user does, from the about page's link (here on loopback).
  const download = await fetch(murelin.url('/certificate-authority.crt'));
  assert.equal(download.status, 200);
  assert.equal(download.headers.get('content-type'), 'application/x-x509-ca-cert');
  const authority = await download.text();

  const trusting = await clientBrowser('trusting', authority);
  try {
    assert.deepEqual(await signInAndAskForInstallability(trusting), []);
  } finally {
    await trusting.close();
  }
  const doubting = await clientBrowser('doubting', null);
  try {
    assert.ok((await signInAndAskForInstallability(doubting)).includes('not-from-secure-origin'));
  } finally {
    await doubting.close();
  }
});
