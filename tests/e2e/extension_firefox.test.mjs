// The browser extension in Firefox (Debian's firefox-esr, installed as a temporary add-on) against a
// running Murelin: the options page and its connection test, and saving, updating and deleting
// from the popup. The rest of the extension's behaviour is the same code and is tested in
// Chromium (extension.test.mjs); these are the flows a Firefox user goes through first, where
// the two browsers' extension APIs differ most. Skipped, with a line saying so, where no Firefox
// is installed.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { after, before, test } from 'node:test';

import { FIREFOX, HAVE_FIREFOX, openFirefoxWithExtension } from './lib/firefox.mjs';
import { BINARY, sqlText, startMurelin, startPageServer } from './lib/murelin.mjs';

const NO_FIREFOX = HAVE_FIREFOX ? false : `no Firefox at ${FIREFOX}`;

let murelin;
let firefox;
let pages;
let token;

// The popup's and options page's extension API, as they see it.
function extensionCall(page, fn, arg) {
  return page.evaluate(fn, arg);
}

// The id of the tab showing url, asked from one of the extension's pages (Firefox's match patterns
// take no port, so the tabs are compared by address).
function tabId(page, url) {
  return extensionCall(page, async (u) => (await browser.tabs.query({})).find((tab) => tab.url === u)?.id, url);
}

async function waitForBadge(page, id, text) {
  const deadline = Date.now() + 10000;
  let seen;
  while (Date.now() < deadline) {
    seen = await extensionCall(page, (tab) => browser.action.getBadgeText({ tabId: tab }), id);
    if (seen === text) return;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  assert.equal(seen, text, 'badge');
}

// Resolves once the element's text matches (a RegExp) and returns the text.
async function waitForText(page, selector, pattern) {
  const handle = await page.waitForFunction((s, source) => {
    const text = document.querySelector(s)?.textContent ?? '';
    return new RegExp(source).test(text) ? text : false;
  }, { timeout: 10000 }, selector, pattern.source);
  return handle.jsonValue();
}

before(async () => {
  if (NO_FIREFOX) return;
  murelin = await startMurelin({ settings: { semantic_search: '0' } });
  token = execFileSync(BINARY, ['--new-token', 'firefox'], { env: { ...process.env, HOME: murelin.home }, encoding: 'utf8' }).trim();
  firefox = await openFirefoxWithExtension();
  pages = await startPageServer({
    '/kites': '<html><head><title>Kite making</title></head><body><p>How to make a kite from paper and sticks.</p></body></html>',
  });
});

after(async () => {
  await pages?.close();
  await firefox?.close();
  await murelin?.stop();
});

test('Firefox: the options page saves the settings and the connection test answers', { skip: NO_FIREFOX }, async () => {
  murelin.exec(['a', 'b'].map((name) =>
    `INSERT INTO pages (url, title, body) VALUES (${sqlText(`https://${name}.test/`)}, ${sqlText(name)}, 'text');`).join('\n'));
  const options = await firefox.newPage();
  await firefox.open(options, firefox.url('options.html'));
  assert.equal(await options.$eval('#server', (input) => input.value), 'http://localhost:8080');
  const tryWith = async (server, tokenText) => {
    await options.$eval('#result', (line) => { line.textContent = ''; });
    await options.$eval('#server', (input, value) => { input.value = value; }, server);
    await options.$eval('#token', (input, value) => { input.value = value; }, tokenText);
    await options.locator('#test').click();
    return waitForText(options, '#result', /^(?!Testing…$)./);
  };

  assert.equal(await tryWith(murelin.baseUrl, token), 'Connected: 2 pages');
  assert.equal(await options.$eval('#result', (line) => line.className), 'message ok');
  assert.deepEqual(await extensionCall(options, () => browser.storage.local.get(null)), { server: murelin.baseUrl, token });
  await firefox.reload(options);
  assert.equal(await options.$eval('#server', (input) => input.value), murelin.baseUrl);

  assert.match(await tryWith(murelin.baseUrl, 'not-a-token'), /^Token refused\./);
  assert.equal(await tryWith(murelin.baseUrl.replace(/^http:/, 'https:'), token),
    `Murelin answers on http://, not https://. Change the server address to ${murelin.baseUrl} in the extension's options.`);
  assert.equal(await options.$eval('#result', (line) => line.className), 'message error');
  assert.equal(await tryWith(murelin.baseUrl, token), 'Connected: 2 pages');
  await options.close();
});

test('Firefox: the popup saves the tab with a typed title, updates it and deletes it on a second click',
  { skip: NO_FIREFOX }, async (t) => {
    if (!pages) return t.skip('needs the suite\'s network namespace');
    const helper = await firefox.newPage();
    await firefox.open(helper, firefox.url('options.html'));
    await extensionCall(helper, (settings) => browser.storage.local.set(settings), { server: murelin.baseUrl, token });
    const url = pages.url('/kites');
    const tab = await firefox.newPage();
    await tab.goto(url);
    const id = await tabId(helper, url);
    assert.ok(Number.isInteger(id), `a tab showing ${url}`);

    const popup = await firefox.newPage();
    await firefox.open(popup, firefox.url(`popup.html?tab=${id}`));
    await waitForText(popup, '#state', /^Not saved yet$/);
    assert.equal(await popup.$eval('#title', (input) => input.value), 'Kite making');
    await popup.$eval('#title', (input) => { input.value = 'Paper kites'; });
    await popup.$eval('#note', (input) => { input.value = 'for the beach'; });
    await popup.$eval('#tags', (input) => { input.value = 'craft, outdoors'; });
    await popup.locator('#save').click();
    assert.equal(await waitForText(popup, '#message', /^Indexed: /), `Indexed: ${url}`);
    assert.equal(await popup.$eval('#state', (line) => line.textContent), 'Saved in Murelin');
    assert.equal(await popup.$eval('#title', (input) => input.value), 'Paper kites');
    assert.deepEqual(murelin.query(`SELECT title, note FROM pages WHERE url = ${sqlText(url)}`), [{ title: 'Paper kites', note: 'for the beach' }]);
    assert.deepEqual(murelin.query(`SELECT t.name FROM tags t JOIN page_tags pt ON pt.tag_id = t.id JOIN pages p ON p.id = pt.page_id
      WHERE p.url = ${sqlText(url)} ORDER BY t.name`).map((row) => row.name), ['craft', 'outdoors']);
    await waitForBadge(helper, id, '✓');

    // Opened again, the popup shows what is saved, and updates it.
    await firefox.reload(popup);
    await waitForText(popup, '#state', /^Saved in Murelin$/);
    assert.equal(await popup.$eval('#note', (input) => input.value), 'for the beach');
    await popup.$eval('#title', (input) => { input.value = 'Paper kites, flown'; });
    await popup.$eval('#note', (input) => { input.value = 'for the windy beach'; });
    await popup.locator('#update').click();
    await waitForText(popup, '#message', /^Updated\.$/);
    assert.deepEqual(murelin.query(`SELECT title, note FROM pages WHERE url = ${sqlText(url)}`),
      [{ title: 'Paper kites, flown', note: 'for the windy beach' }]);

    // Delete takes a second click.
    await popup.locator('#delete').click();
    assert.equal(await popup.$eval('#delete', (button) => button.textContent), 'Delete? click again');
    assert.deepEqual(murelin.query(`SELECT count(*) AS n FROM pages WHERE url = ${sqlText(url)}`), [{ n: 1 }]);
    await popup.locator('#delete').click();
    await waitForText(popup, '#message', /^Deleted\.$/);
    assert.deepEqual(murelin.query(`SELECT count(*) AS n FROM pages WHERE url = ${sqlText(url)}`), [{ n: 0 }]);
    await waitForBadge(helper, id, '');
    await popup.close();
    await tab.close();
    await helper.close();
  });
