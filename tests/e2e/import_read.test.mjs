// A browser's bookmark file brought in through the import page's file form and followed on the
// progress page, the reading view of what was saved (from a search result and from the page
// list), and the bookmark file that the page list offers for download.
//
// The tests run in order on one program: the import saves what the later tests read and export.
import assert from 'node:assert/strict';
import { once } from 'node:events';
import fs from 'node:fs';
import net from 'node:net';
import { after, before, test } from 'node:test';

import { PAGE_HOST, openBrowser, screenshot, sqlText, startMurelin, startPageServer } from './lib/murelin.mjs';

// A port on host that nothing listens on (one that was free a moment ago): a bookmark there is a
// site that has gone.
async function closedPort(host) {
  const server = net.createServer();
  server.listen(0, host);
  await once(server, 'listening');
  const { port } = server.address();
  server.close();
  await once(server, 'close');
  return port;
}

// The reachable page: a title and twelve paragraphs of one sentence of 100 bytes each, with
// markup characters in them. The program stores a page's visible text (its title first) as one
// line, and keeps a readable copy of its markup: the reading view shows the copy, so the page's
// own twelve paragraphs.
const TITLE = 'Pots & pans <a guide>';
const SENTENCES = Array.from({ length: 12 }, (_, i) => {
  const start = `Step ${String(i + 1).padStart(2, '0')}: warm the <pan> & stir "gently"`;
  return `${start} ${'o'.repeat(100 - start.length - 3)}k.`;
});
const TEXT = [TITLE, ...SENTENCES].join(' ');
const htmlText = (text) => text.replaceAll('&', '&amp;').replaceAll('<', '&lt;').replaceAll('>', '&gt;').replaceAll('"', '&quot;');

let murelin;
let browser;
let pages;
// The two bookmarks of the uploaded file, as the program should keep them.
let reachable;
let gone;
before(async () => {
  murelin = await startMurelin({ settings: { semantic_search: '0' } });
  browser = await openBrowser();
  pages = await startPageServer({
    '/pans': `<html><head><title>${htmlText(TITLE)}</title></head><body>` +
      SENTENCES.map((sentence) => `<p>${htmlText(sentence)}</p>`).join('') + '</body></html>',
  });
  if (!pages) return;
  reachable = {
    url: pages.url('/pans'),
    title: TITLE,
    note: 'Read before cooking & baking',
    tags: ['how-to', 'kitchen'],
    paragraphs: SENTENCES,
  };
  gone = {
    url: `https://${PAGE_HOST}:${await closedPort(PAGE_HOST)}/forge`,
    title: 'Gone forge <tools>',
    note: 'The smith\'s old site, kept for its <pictures>',
    tags: ['archive', 'lost'],
    // Saved by hand: the note stands in for the text, and there is no readable copy.
    paragraphs: ['The smith\'s old site, kept for its <pictures>'],
  };
});
after(async () => {
  await pages?.close();
  await browser?.close();
  await murelin?.stop();
});

test('a bookmark file uploaded on the import page is imported in the background, keeping the bookmark whose site is gone', async (t) => {
  if (!pages) return t.skip('needs the suite\'s network namespace');
  // As a browser writes it: a folder, TAGS in mixed case, entities, a <DD> note after a link.
  const file = [
    '<!DOCTYPE NETSCAPE-Bookmark-file-1>',
    '<META HTTP-EQUIV="Content-Type" CONTENT="text/html; charset=UTF-8">',
    '<TITLE>Bookmarks</TITLE>',
    '<H1>Bookmarks</H1>',
    '<DL><p>',
    '    <DT><H3 ADD_DATE="1600000000">Workshop</H3>',
    '    <DL><p>',
    `        <DT><A HREF="${reachable.url}" ADD_DATE="1700000000" TAGS="Kitchen,how-to">An old title</A>`,
    '        <DD>Read before cooking &amp; baking',
    `        <DT><A HREF="${gone.url}" ADD_DATE="1600000000" TAGS="lost, Archive">Gone forge &lt;tools&gt;</A>`,
    '        <DD>The smith&#39;s old site, kept for its &lt;pictures&gt;',
    '    </DL><p>',
    '</DL><p>',
    '',
  ].join('\n');

  const { page } = browser;
  await page.goto(murelin.url('/import'));
  await page.locator('input[type="file"][name="file"]')
    .setInputFiles({ name: 'bookmarks.html', mimeType: 'text/html', buffer: Buffer.from(file) });
  await page.getByRole('button', { name: 'upload' }).click();
  await page.waitForURL(murelin.url('/import/status'));
  // The page reloads itself while the job runs.
  await page.locator('p.success', { hasText: 'The import has ended.' }).waitFor({ timeout: 30000 });
  await screenshot(page, 'import-status');
  assert.equal(await page.locator('h1 + p').textContent(), '2 of 2 done, 2 pages saved (1 of them by title only: their site could not be fetched), 0 failures.');
  assert.deepEqual(await page.locator('ul > li').allTextContents(),
    [`${gone.url} \u2014 Fetch failed: Couldn't connect to server (kept by its title)`]);

  await page.getByRole('link', { name: 'back' }).click();
  await page.waitForURL(murelin.url('/pages'));
  assert.equal(await page.locator('h1').textContent(), 'indexed pages (2)');
  for (const bookmark of [reachable, gone]) {
    const item = page.locator('li', { has: page.locator(`a[href="${bookmark.url}"]`) });
    assert.equal(await item.locator('label').textContent(), ` ${bookmark.title}`);
    assert.equal(await item.locator('em').textContent(), bookmark.note);
    assert.deepEqual(await item.locator('a[href^="/tags/"]').allTextContents(), bookmark.tags.map((tag) => `[${tag}]`));
  }
  // The site that has gone was saved by hand, with its note as its text; the other one was fetched.
  assert.deepEqual(murelin.query(`SELECT url, body FROM pages ORDER BY url = ${sqlText(gone.url)}`),
    [{ url: reachable.url, body: TEXT }, { url: gone.url, body: gone.note }]);
});

// What the reading view shows: heading, address, note, tags, saved time and text.
async function readingView(page) {
  return {
    title: await page.locator('h1').textContent(),
    url: await page.locator('h1 + p small a').getAttribute('href'),
    urlText: await page.locator('h1 + p small a').textContent(),
    note: await page.locator('div.note').textContent(),
    tags: await page.locator('div.tags a.tag').allTextContents(),
    saved: await page.locator('p.meta').textContent(),
    paragraphs: await page.locator('article > p').allTextContents(),
    // Markup characters in the stored texts stay text: no element comes from them.
    elements: await page.locator('h1 *, div.note em *, article *').evaluateAll((found) => found.map((e) => e.tagName)),
  };
}

test('the reading view of a saved page opens from a search result and from the page list', async (t) => {
  if (!pages) return t.skip('needs the suite\'s network namespace');
  const { page } = browser;
  for (const [bookmark, words] of [[reachable, 'pans'], [gone, 'forge']]) {
    const expected = {
      title: bookmark.title,
      url: bookmark.url,
      urlText: bookmark.url,
      note: bookmark.note,
      tags: bookmark.tags.map((tag) => `[${tag}]`),
      paragraphs: bookmark.paragraphs,
      elements: bookmark.paragraphs.map(() => 'P'),
    };

    await page.goto(murelin.url(`/?q=${words}`));
    await page.locator('div.result', { hasText: bookmark.title }).getByRole('link', { name: 'read', exact: true }).click();
    await page.waitForURL(/\/read\?id=\d+$/);
    const fromSearch = await readingView(page);
    assert.match(fromSearch.saved, /^saved \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d$/);
    delete fromSearch.saved;
    assert.deepEqual(fromSearch, expected);
    if (bookmark === reachable) await screenshot(page, 'read');

    await page.goto(murelin.url('/pages'));
    await page.locator('li', { has: page.locator(`a[href="${bookmark.url}"]`) }).getByRole('link', { name: 'read', exact: true }).click();
    await page.waitForURL(/\/read\?id=\d+$/);
    const fromList = await readingView(page);
    delete fromList.saved;
    assert.deepEqual(fromList, expected);
  }
});

test('the page list\'s bookmark export downloads a bookmark file with the saved entries', async (t) => {
  if (!pages) return t.skip('needs the suite\'s network namespace');
  const { page } = browser;
  await page.goto(murelin.url('/pages'));
  const [download] = await Promise.all([page.waitForEvent('download'), page.getByRole('link', { name: 'export as bookmarks' }).click()]);
  assert.equal(download.suggestedFilename(), 'murelin-bookmarks.html');
  const saved = fs.readFileSync(await download.path(), 'utf8');
  assert.ok(saved.startsWith('<!DOCTYPE NETSCAPE-Bookmark-file-1>\n'), saved);

  // Each saved page once, in any order, with its escaped title, its tags, its note as <DD>, and
  // the time it was saved here (not the file's ADD_DATE) within a day, whatever the time zone.
  const entries = [...saved.matchAll(/<DT><A HREF="([^"]*)" ADD_DATE="(\d+)" TAGS="([^"]*)">([^<]*)<\/A>\n\s*<DD>([^\n]*)\n/g)]
    .map(([, url, addDate, tags, title, note]) => {
      assert.ok(Math.abs(Number(addDate) - Date.now() / 1000) < 86400, `ADD_DATE ${addDate}`);
      return { url, tags, title, note };
    })
    .sort((a, b) => a.url.localeCompare(b.url));
  const expected = [reachable, gone]
    .map((bookmark) => ({ url: bookmark.url, tags: bookmark.tags.join(','), title: htmlText(bookmark.title), note: htmlText(bookmark.note).replaceAll('\'', '&#39;') }))
    .sort((a, b) => a.url.localeCompare(b.url));
  assert.deepEqual(entries, expected);
  assert.equal(saved.match(/<DT>/g).length, 2);
});
