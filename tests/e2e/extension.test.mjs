// The browser extension, loaded unpacked into Chromium, against a running Murelin: the options
// page and its connection test, saving from the popup with note and tags, the saved mark on the
// toolbar icon, the shortcut and link-menu saves, the address-bar keyword, and each error a user
// meets (no answer, an untrusted certificate, a refused, read-only or revoked token, a page the
// server cannot fetch). Browser shortcuts and menus cannot be driven headless, so those tests
// call the functions the extension's listeners call.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { after, before, test } from 'node:test';

import {
  BINARY, PAGE_SERVER, freePort, openExtensionBrowser, pageCertificateFiles, screenshot, sqlText, startMurelin,
  startPageServer,
} from './lib/murelin.mjs';

let murelin;
let browser;
let pages;
let token;

// A token made the way a user makes one from the command line, while Murelin runs.
function newToken(name, { readOnly = false } = {}) {
  const args = ['--new-token', name, ...(readOnly ? ['--read-only'] : [])];
  return execFileSync(BINARY, args, { env: { ...process.env, HOME: murelin.home }, encoding: 'utf8' }).trim();
}

async function useServer(server, serverToken) {
  await browser.worker.evaluate(({ server: s, token: t }) => chrome.storage.local.set({ server: s, token: t }),
    { server, token: serverToken });
}

// The id of the tab showing url.
async function tabId(url) {
  return browser.worker.evaluate(async (u) => (await chrome.tabs.query({ url: u }))[0]?.id, url);
}

async function badge(id) {
  return browser.worker.evaluate((tab) => chrome.action.getBadgeText({ tabId: tab }), id);
}

// Waits until the badge of the tab reads text.
async function waitForBadge(id, text) {
  const deadline = Date.now() + 10000;
  let seen;
  while (Date.now() < deadline) {
    seen = await badge(id);
    if (seen === text) return;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  assert.equal(seen, text, 'badge');
}

// The popup for a tab, opened as a page of its own; popup.consoleErrors collects what its
// console reports as errors from the start.
async function openPopup(id) {
  const popup = await browser.newPage();
  popup.consoleErrors = [];
  popup.on('console', (message) => {
    if (message.type() === 'error') popup.consoleErrors.push(message.text());
  });
  await popup.goto(browser.url(`popup.html?tab=${id}`));
  return popup;
}

// Saves url through the API, as a script or another device would, and returns the page.
function saveElsewhere(url) {
  return JSON.parse(execFileSync('curl', ['-s', '-H', `Authorization: Bearer ${token}`, '-H', 'Content-Type: application/json',
    '--data', JSON.stringify({ url }), murelin.url('/api/pages')], { encoding: 'utf8' }));
}

function deleteElsewhere(id) {
  execFileSync('curl', ['-s', '-o', '/dev/null', '-X', 'DELETE', '-H', `Authorization: Bearer ${token}`, murelin.url(`/api/pages/${id}`)]);
}

function lookups(url) {
  const asked = `GET /api/pages?url=${encodeURIComponent(url)}&missing=null `;
  return murelin.lines().filter((line) => line.includes(asked)).length;
}

before(async () => {
  murelin = await startMurelin({ settings: { semantic_search: '0' } });
  token = newToken('extension');
  browser = await openExtensionBrowser({ ignoreHTTPSErrors: true });
  pages = await startPageServer({
    '/kites': '<html><head><title>Kite making</title></head><body><p>How to make a kite from paper and sticks.</p></body></html>',
    '/tides': '<html><head><title>Tide tables</title></head><body><p>When the sea comes in.</p>' +
      '<a href="/gardens">gardens</a></body></html>',
    '/gardens': '<html><head><title>Rain gardens</title></head><body><p>Planting for wet ground.</p></body></html>',
    '/boats': '<html><head><title>Boat building</title></head><body><p>Planks, ribs and a keel.</p></body></html>',
    '/lanterns': '<html><head><title>Paper lanterns</title></head><body><p>Folding and lighting.</p></body></html>',
    '/wall': { status: 403, body: 'Forbidden by the firewall' },
    '/gone': { status: 404, body: 'Not here' },
  });
});

after(async () => {
  await pages?.close();
  await browser?.close();
  await murelin?.stop();
});

test('the service worker starts cleanly with no server set up', async () => {
  const stored = await browser.worker.evaluate(() => chrome.storage.local.get(null));
  assert.deepEqual(stored, {});
  assert.equal(await browser.worker.evaluate(() => typeof globalThis.murelinBackground), 'object');
  assert.deepEqual(murelin.lines().filter((line) => line.includes('/api/')), []);
});

test('options: the connection test counts the pages or says what is wrong', async () => {
  murelin.exec(['a', 'b', 'c'].map((name) =>
    `INSERT INTO pages (url, title, body) VALUES (${sqlText(`https://${name}.test/`)}, ${sqlText(name)}, 'text');`).join('\n'));
  const options = await browser.newPage();
  await options.goto(browser.url('options.html'));
  assert.equal(await options.locator('#server').inputValue(), 'http://localhost:8080');
  const result = options.locator('#result');
  const tryWith = async (server, tokenText) => {
    await options.locator('#server').fill(server);
    await options.locator('#token').fill(tokenText);
    await options.getByRole('button', { name: 'Save and test connection' }).click();
    await options.waitForFunction(() => !['', 'Testing…'].includes(document.querySelector('#result').textContent));
    return result.textContent();
  };

  assert.equal(await tryWith(murelin.baseUrl, token), 'Connected: 3 pages');
  assert.equal(await result.getAttribute('class'), 'message ok');
  assert.deepEqual(await browser.worker.evaluate(() => chrome.storage.local.get(null)), { server: murelin.baseUrl, token });
  await screenshot(options, 'extension-options');

  assert.match(await tryWith(murelin.baseUrl, 'not-a-token'), /^Token refused\./);
  assert.equal(await result.getAttribute('class'), 'message error');
  assert.match(await tryWith(murelin.baseUrl, newToken('reader', { readOnly: true })), /^Connected: 3 pages\. This token is read-only/);
  assert.equal(await result.getAttribute('class'), 'message');
  // Murelin on this computer speaks plain http: an https address for it says so.
  const secure = murelin.baseUrl.replace(/^http:/, 'https:');
  assert.equal(await tryWith(secure, token),
    `Murelin answers on http://, not https://. Change the server address to ${murelin.baseUrl} in the extension's options.`);
  const closed = await freePort();
  assert.match(await tryWith(`http://127.0.0.1:${closed}`, token), new RegExp(`^No answer from http://127\\.0\\.0\\.1:${closed} \\(net::ERR_CONNECTION_REFUSED\\)`));
  assert.match(await tryWith('ftp://example.test', token), /must start with http:\/\/ or https:\/\//);
  await tryWith(murelin.baseUrl, token);
  await options.close();
});

test('options: a server whose certificate the browser does not trust is named as such', async () => {
  // A browser of its own that checks certificates as a user's does, against an https server on
  // this computer whose authority it has never seen.
  const { dir } = pageCertificateFiles();
  const pagesFile = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'murelin-e2e-pages-')), 'pages.json');
  fs.writeFileSync(pagesFile, JSON.stringify({ '/api/pages': '{"total": 0, "pages": []}' }));
  const server = spawn(PAGE_SERVER, ['--ca', dir, '--pages', pagesFile, 'https://127.0.0.1:0'], { stdio: ['ignore', 'pipe', 'ignore'] });
  const strict = await openExtensionBrowser();
  try {
    const port = await new Promise((resolve, reject) => {
      readline.createInterface({ input: server.stdout }).on('line', (line) => {
        const listening = /^listening https:\/\/[^ ]*:(\d+)$/.exec(line);
        if (listening) resolve(Number(listening[1]));
      });
      server.on('exit', () => reject(new Error('test_page_server ended')));
    });
    const options = await strict.newPage();
    await options.goto(strict.url('options.html'));
    await options.locator('#server').fill(`https://127.0.0.1:${port}`);
    await options.locator('#token').fill('any');
    await options.getByRole('button', { name: 'Save and test connection' }).click();
    await options.waitForFunction(() => !['', 'Testing…'].includes(document.querySelector('#result').textContent));
    assert.match(await options.locator('#result').textContent(),
      new RegExp(`^The certificate of https://127\\.0\\.0\\.1:${port} is not trusted \\(net::ERR_CERT_AUTHORITY_INVALID\\)`));
  } finally {
    await strict.close();
    server.kill('SIGTERM');
    fs.rmSync(path.dirname(pagesFile), { recursive: true, force: true });
  }
});

test('the popup saves the tab with note and tags, then shows it saved with its mark', async (t) => {
  if (!pages) return t.skip('needs the suite\'s network namespace');
  await useServer(murelin.baseUrl, token);
  murelin.exec("INSERT INTO tags (name) VALUES ('outdoors'), ('ocean');\n" +
    "INSERT INTO page_tags (page_id, tag_id) SELECT p.id, t.id FROM pages p, tags t WHERE p.url = 'https://a.test/';");
  const url = pages.url('/kites');
  const tab = await browser.newPage();
  await tab.goto(url);
  const id = await tabId(url);
  await waitForBadge(id, '');

  const popup = await openPopup(id);
  await popup.locator('#page-form').waitFor();
  assert.equal(await popup.locator('#state').textContent(), 'Not saved yet');
  assert.equal(await popup.locator('#title').inputValue(), 'Kite making');
  // Asking about a page that is not saved is an answer, not a failed load.
  assert.deepEqual(popup.consoleErrors, []);
  await popup.locator('#note').fill('for the beach');
  // The library's tags complete the one being typed.
  await popup.locator('#tag-list option').first().waitFor({ state: 'attached' });
  await popup.locator('#tags').fill('craft, ou');
  assert.deepEqual(await popup.locator('#tag-list option').evaluateAll((options) => options.map((o) => o.value)),
    ['craft, outdoors']);
  await popup.locator('#tags').fill('Craft, outdoors');
  await popup.getByRole('button', { name: 'Save', exact: true }).click();
  await popup.locator('#message').filter({ hasText: /^Indexed: / }).waitFor();
  assert.equal(await popup.locator('#message').textContent(), `Indexed: ${url}`);
  assert.equal(await popup.locator('#state').textContent(), 'Saved in Murelin');
  await screenshot(popup, 'extension-popup-saved');
  assert.deepEqual(murelin.query(`SELECT title, note FROM pages WHERE url = ${sqlText(url)}`), [{ title: 'Kite making', note: 'for the beach' }]);
  assert.deepEqual(murelin.query(`SELECT t.name FROM tags t JOIN page_tags pt ON pt.tag_id = t.id JOIN pages p ON p.id = pt.page_id
    WHERE p.url = ${sqlText(url)} ORDER BY t.name`).map((row) => row.name), ['craft', 'outdoors']);
  await waitForBadge(id, '✓');

  // Opened again, the popup shows what is saved; an update and a delete go through it too.
  await popup.reload();
  await popup.locator('#page-form').waitFor();
  assert.equal(await popup.locator('#note').inputValue(), 'for the beach');
  assert.equal(await popup.locator('#tags').inputValue(), 'craft, outdoors');
  await popup.locator('#note').fill('for the windy beach');
  await popup.getByRole('button', { name: 'Update' }).click();
  await popup.locator('#message').filter({ hasText: 'Updated.' }).waitFor();
  assert.deepEqual(murelin.query(`SELECT note FROM pages WHERE url = ${sqlText(url)}`), [{ note: 'for the windy beach' }]);
  // Delete asks for a second click before it removes anything.
  await popup.locator('#delete').click();
  assert.equal(await popup.locator('#delete').textContent(), 'Delete? click again');
  assert.deepEqual(murelin.query(`SELECT count(*) AS n FROM pages WHERE url = ${sqlText(url)}`), [{ n: 1 }]);
  await popup.locator('#delete').click();
  await popup.locator('#message').filter({ hasText: 'Deleted.' }).waitFor();
  assert.deepEqual(murelin.query(`SELECT count(*) AS n FROM pages WHERE url = ${sqlText(url)}`), [{ n: 0 }]);
  await waitForBadge(id, '');
  await popup.close();
  await tab.close();
});

test('a title typed in the popup is kept, on first save and on update', async (t) => {
  if (!pages) return t.skip('needs the suite\'s network namespace');
  await useServer(murelin.baseUrl, token);
  const url = pages.url('/boats');
  const tab = await browser.newPage();
  await tab.goto(url);
  const popup = await openPopup(await tabId(url));
  await popup.locator('#page-form').waitFor();
  assert.equal(await popup.locator('#title').inputValue(), 'Boat building');
  await popup.locator('#title').fill('Wooden boats, by hand');
  await popup.getByRole('button', { name: 'Save', exact: true }).click();
  await popup.locator('#message').filter({ hasText: /^Indexed: / }).waitFor();
  assert.equal(await popup.locator('#title').inputValue(), 'Wooden boats, by hand');
  assert.deepEqual(murelin.query(`SELECT title FROM pages WHERE url = ${sqlText(url)}`), [{ title: 'Wooden boats, by hand' }]);

  await popup.locator('#title').fill('Wooden boats');
  await popup.getByRole('button', { name: 'Update' }).click();
  await popup.locator('#message').filter({ hasText: 'Updated.' }).waitFor();
  assert.equal(await popup.locator('#title').inputValue(), 'Wooden boats');
  assert.deepEqual(murelin.query(`SELECT title FROM pages WHERE url = ${sqlText(url)}`), [{ title: 'Wooden boats' }]);
  await popup.close();
  await tab.close();
});

test('the mark follows what the popup learns, and a tab switched to asks again after a minute', async (t) => {
  if (!pages) return t.skip('needs the suite\'s network namespace');
  await useServer(murelin.baseUrl, token);
  const url = pages.url('/lanterns');
  const tab = await browser.newPage();
  await tab.goto(url);
  const id = await tabId(url);
  await waitForBadge(id, '');

  // Saved elsewhere: the popup finds it saved, and the mark shows it at once.
  const saved = saveElsewhere(url);
  const popup = await openPopup(id);
  await popup.locator('#state').filter({ hasText: 'Saved in Murelin' }).waitFor();
  await waitForBadge(id, '✓');
  await popup.close();

  // Deleted elsewhere: a tab switched to within a minute keeps its answer, an older one asks.
  deleteElsewhere(saved.id);
  const other = await browser.newPage();
  await other.bringToFront();
  await tab.bringToFront();
  await new Promise((resolve) => setTimeout(resolve, 300));
  assert.equal(await badge(id), '✓');
  await browser.worker.evaluate(async () => {
    for (const entry of (await globalThis.murelinBackground.knownUrls()).values()) entry.at = Date.now() - 61 * 1000;
  });
  await other.bringToFront();
  await tab.bringToFront();
  await waitForBadge(id, '');
  await other.close();
  await tab.close();
});

test('a site that blocks automated access is saved by hand from the popup', async (t) => {
  if (!pages) return t.skip('needs the suite\'s network namespace');
  await useServer(murelin.baseUrl, token);
  const url = pages.url('/wall');
  const tab = await browser.newPage();
  await tab.goto(url);
  const popup = await openPopup(await tabId(url));
  await popup.locator('#page-form').waitFor();
  await popup.getByRole('button', { name: 'Save', exact: true }).click();
  await popup.locator('#manual').waitFor({ state: 'visible' });
  await popup.locator('#title').fill('The walled site');
  await popup.locator('#manual-text').fill('A site behind a firewall, kept by hand.');
  await popup.getByRole('button', { name: 'Save by hand' }).click();
  await popup.locator('#message').filter({ hasText: /^Added manually: / }).waitFor();
  assert.equal(await popup.locator('#message').textContent(), 'Added manually: The walled site');
  assert.deepEqual(murelin.query(`SELECT title, body FROM pages WHERE url = ${sqlText(url)}`),
    [{ title: 'The walled site', body: 'A site behind a firewall, kept by hand.' }]);
  await popup.close();
  await tab.close();
});

test('the mark follows tab changes without asking again about a known address', async (t) => {
  if (!pages) return t.skip('needs the suite\'s network namespace');
  await useServer(murelin.baseUrl, token);
  const saved = pages.url('/tides');
  const unsaved = pages.url('/gardens');
  execFileSync('curl', ['-s', '-o', '/dev/null', '-H', `Authorization: Bearer ${token}`, '-H', 'Content-Type: application/json',
    '--data', JSON.stringify({ url: saved }), murelin.url('/api/pages')]);
  const first = await browser.newPage();
  await first.goto(saved);
  const second = await browser.newPage();
  await second.goto(unsaved);
  const firstId = await tabId(saved);
  const secondId = await tabId(unsaved);
  await waitForBadge(firstId, '✓');
  await waitForBadge(secondId, '');
  const asked = [lookups(saved), lookups(unsaved)];
  assert.deepEqual(asked, [1, 1]);
  for (let i = 0; i < 3; i += 1) {
    await first.bringToFront();
    await second.bringToFront();
  }
  await first.reload();
  await waitForBadge(firstId, '✓');
  assert.deepEqual([lookups(saved), lookups(unsaved)], asked);
  await first.close();
  await second.close();
});

test('the shortcut saves the current tab and the link menu saves a link, without the popup', async (t) => {
  if (!pages) return t.skip('needs the suite\'s network namespace');
  await useServer(murelin.baseUrl, token);
  const url = pages.url('/gardens');
  const tab = await browser.newPage();
  await tab.goto(url);
  await tab.bringToFront();
  const id = await tabId(url);
  const shortcut = await browser.worker.evaluate(() => globalThis.murelinBackground.saveCurrentTab());
  assert.equal(shortcut.ok, true);
  assert.deepEqual(murelin.query(`SELECT title FROM pages WHERE url = ${sqlText(url)}`), [{ title: 'Rain gardens' }]);
  await waitForBadge(id, '✓');

  const link = pages.url('/kites');
  const menu = await browser.worker.evaluate(({ linkUrl, tab: tabIdValue }) =>
    globalThis.murelinBackground.onMenuClick({ menuItemId: 'murelin-save-link', linkUrl }, { id: tabIdValue }), { linkUrl: link, tab: id });
  assert.equal(menu.ok, true);
  assert.deepEqual(murelin.query(`SELECT title FROM pages WHERE url = ${sqlText(link)}`), [{ title: 'Kite making' }]);
  await tab.close();
});

test('the address-bar keyword suggests saved pages, opens the one chosen, and searches what is typed', async () => {
  await useServer(murelin.baseUrl, token);
  // A saved page this browser can open without leaving the machine: Murelin's own about page.
  const saved = murelin.url('/about');
  murelin.exec(`INSERT INTO pages (url, title, body) VALUES (${sqlText(saved)}, 'Windmill restoration', 'text');`);
  const suggestions = await browser.worker.evaluate(() => globalThis.murelinBackground.suggestionsFor('windm'));
  assert.deepEqual(suggestions.map((s) => s.content), [saved]);
  assert.match(suggestions[0].description, /^Windmill restoration /);
  const tab = await browser.newPage();
  await tab.goto(browser.url('options.html'));
  await tab.bringToFront();
  await browser.worker.evaluate((url) => globalThis.murelinBackground.onInputEntered(url, 'currentTab'), saved);
  await tab.waitForURL(saved);
  await browser.worker.evaluate(() => globalThis.murelinBackground.onInputEntered('windmill', 'currentTab'));
  await tab.waitForURL(murelin.url('/?q=windmill'));
  assert.match(await tab.content(), /Windmill restoration/);
  await tab.close();
});

test('errors reach the user: a page the server cannot fetch, a revoked token, a server that is down', async (t) => {
  if (!pages) return t.skip('needs the suite\'s network namespace');
  const revoked = newToken('soon revoked');
  await useServer(murelin.baseUrl, revoked);
  const url = pages.url('/gone');
  const tab = await browser.newPage();
  await tab.goto(url);
  const id = await tabId(url);

  // The popup shows the reason the add form would show.
  const popup = await openPopup(id);
  await popup.locator('#page-form').waitFor();
  await popup.getByRole('button', { name: 'Save', exact: true }).click();
  await popup.locator('#message.error').waitFor();
  assert.match(await popup.locator('#message').textContent(), /^Error: .*404/);

  // A save from the shortcut that fails leaves a red mark, whose title and the next popup say why.
  await tab.bringToFront();
  const failed = await browser.worker.evaluate(() => globalThis.murelinBackground.saveCurrentTab());
  assert.equal(failed.ok, false);
  await waitForBadge(id, '!');
  await popup.reload();
  await popup.locator('#failure').waitFor();
  assert.match(await popup.locator('#failure').textContent(), new RegExp(`^Last save of ${url.replaceAll('.', '\\.')} failed: Error: .*404`));

  // Revoked on the customize page, the token is refused with a line that says what to do.
  const style = await browser.newPage();
  await style.goto(murelin.url('/style'));
  await style.locator('tr', { hasText: 'soon revoked' }).getByRole('button', { name: 'revoke' }).click();
  await style.waitForLoadState();
  await style.close();
  await popup.reload();
  await popup.locator('#message.error').waitFor();
  assert.match(await popup.locator('#message').textContent(), /^Token refused\. It may have been revoked/);

  // A server that is down.
  await useServer(`http://127.0.0.1:${await freePort()}`, token);
  await popup.reload();
  await popup.locator('#message.error').waitFor();
  assert.match(await popup.locator('#message').textContent(), /^No answer from http:\/\/127\.0\.0\.1:\d+ \(net::ERR_CONNECTION_REFUSED\)\. Is Murelin running there\?/);
  await screenshot(popup, 'extension-popup-server-down');
  await popup.close();
  await tab.close();
});
