// Adding pages in a browser: the add form with its checks, adding by URL with tags, the manual
// entry for a site that refuses automated access, and the bookmarklet from the settings page.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { openBrowser, screenshot, startMurelin, startPageServer } from './lib/murelin.mjs';

let murelin;
let browser;
let pages;
before(async () => {
  murelin = await startMurelin({ settings: { semantic_search: '0' } });
  browser = await openBrowser();
  pages = await startPageServer({
    '/kites': '<html><head><title>Kite making</title><meta name="description" content="Paper, sticks, string and patience."></head>' +
      '<body><p>How to make a kite.</p></body></html>',
    '/wall': '<html><head><title>Just a moment...</title></head><body>Checking your browser before accessing.</body></html>',
  });
});
after(async () => {
  await pages?.close();
  await browser?.close();
  await murelin?.stop();
});

const message = (page) => page.locator('form + p').textContent();

async function submitAdd(page, { url, note = '', tags = '' }) {
  await page.goto(murelin.url('/add'));
  await page.locator('input[name="url"]').fill(url);
  await page.locator('input[name="note"]').fill(note);
  await page.locator('input[name="tags"]').fill(tags);
  await page.getByRole('button', { name: 'index' }).click();
  await page.waitForLoadState();
}

test('the add form refuses an address without http or https', async () => {
  const { page } = browser;
  await page.goto(murelin.url('/add'));
  await screenshot(page, 'add');
  await submitAdd(page, { url: 'example.com' });
  assert.equal(await message(page), 'URL must start with http:// or https://');
  await submitAdd(page, { url: 'http://127.0.0.1:1/' });
  assert.equal(await message(page), 'Error: URL resolves to blocked address: 127.0.0.1');
  assert.deepEqual(murelin.query('SELECT count(*) AS n FROM pages'), [{ n: 0 }]);
});

test('adding by URL fetches the page and stores note and tags', async (t) => {
  if (!pages) return t.skip('needs the suite\'s network namespace');
  const { page } = browser;
  const url = pages.url('/kites');
  await submitAdd(page, { url, note: 'for the beach', tags: 'Outdoors, , Craft ' });
  assert.equal(await message(page), `Indexed: ${url}`);
  assert.deepEqual(murelin.query(`SELECT title, note, summary FROM pages WHERE url = '${url}'`),
    [{ title: 'Kite making', note: 'for the beach', summary: 'Paper, sticks, string and patience.' }]);
  await page.goto(murelin.url('/?q=kite'));
  assert.deepEqual(await page.locator('div.result a.tag').allTextContents(), ['[craft]', '[outdoors]']);
});

test('a site that blocks automated access can be saved by hand', async (t) => {
  if (!pages) return t.skip('needs the suite\'s network namespace');
  const { page } = browser;
  const url = pages.url('/wall');
  await submitAdd(page, { url, note: 'blocked but good', tags: 'hand' });
  assert.equal(await page.locator('h1').textContent(), 'add url (manual entry)');
  assert.equal(await page.locator('p').filter({ hasText: 'blocks automated access' }).textContent(),
    `${url} blocks automated access. You can still save it manually:`);
  await page.locator('input[name="manual_title"]').fill('The walled garden');
  await page.locator('textarea[name="manual_description"]').fill('A site that hides behind a challenge page.');
  await screenshot(page, 'add-manual');
  await page.getByRole('button', { name: 'save manually' }).click();
  await page.waitForLoadState();
  assert.equal(await message(page), 'Added manually: The walled garden');
  assert.equal(await page.locator('form + p a').getAttribute('href'), url);
  assert.deepEqual(murelin.query(`SELECT title, body, note FROM pages WHERE url = '${url}'`),
    [{ title: 'The walled garden', body: 'A site that hides behind a challenge page.', note: 'blocked but good' }]);
  assert.deepEqual(murelin.query(`SELECT t.name FROM tags t JOIN page_tags pt ON pt.tag_id = t.id JOIN pages p ON p.id = pt.page_id WHERE p.url = '${url}'`),
    [{ name: 'hand' }]);
});

test('the bookmarklet of the settings page addresses this server on its own port', async () => {
  const { page } = browser;
  await page.goto(murelin.url('/style'));
  const href = await page.locator('a', { hasText: '+ save to murelin' }).getAttribute('href');
  assert.ok(href.startsWith(`javascript:void(fetch('http://localhost:${murelin.port}/bookmark?url=`), href);
  const token = murelin.setting('bookmark_token');
  assert.match(token, /^[0-9a-f]{32}$/);
  assert.ok(href.includes(`&token=${token}'`));
});

test('the bookmarklet saves the page it is clicked on', async (t) => {
  if (!pages) return t.skip('needs the suite\'s network namespace');
  const { page } = browser;
  await page.goto(murelin.url('/style'));
  const href = await page.locator('a', { hasText: '+ save to murelin' }).getAttribute('href');

  // Run on a page of another site, it sends that page's address and shows the answer in an
  // alert. (The suite's browser has granted local network access, which Chromium asks the user
  // for before a public site may reach this machine's loopback address.)
  const other = await browser.newPage();
  await other.goto(pages.url('/kites'));
  const alerted = new Promise((resolve) => other.once('dialog', async (dialog) => {
    resolve(dialog.message());
    await dialog.dismiss();
  }));
  await other.evaluate(href.slice('javascript:'.length));
  assert.equal(await alerted, 'ok: Kite making');
  await other.close();
  // The page was saved before with a note; the bookmarklet sends none, and the note stays.
  assert.deepEqual(murelin.query(`SELECT note FROM pages WHERE url = '${pages.url('/kites')}'`), [{ note: 'for the beach' }]);

  const refused = await page.request.get(murelin.url('/bookmark?url=x&token=wrong'));
  assert.equal(refused.status(), 403);
  assert.equal(await refused.text(), 'error: invalid or missing token');
  assert.equal(refused.headers()['access-control-allow-origin'], '*');
});
