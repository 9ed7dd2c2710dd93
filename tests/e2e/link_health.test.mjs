// Keeping what was saved, as a user does it from the page list: a check of every saved page's
// link run in the background and its results (a page that moved, one that is gone, read from
// its stored copy), and the backup of the whole database downloaded and opened as a database.
//
// The tests run in order on one program.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { openBrowser, sqlText, startMurelin, startPageServer } from './lib/murelin.mjs';

let murelin;
let browser;
let pages;
before(async () => {
  murelin = await startMurelin({ settings: { semantic_search: '0' } });
  browser = await openBrowser();
  pages = await startPageServer({
    '/here': '<title>Still here</title><p>text</p>',
    '/old': { status: 301, body: '', headers: { Location: '/new' } },
    '/new': '<title>New home</title><p>text</p>',
  });
  const rows = [['/here', 'Still here'], ['/old', 'Moved on'], ['/missing', 'Lost <page>']];
  const url = (pagePath) => (pages ? pages.url(pagePath) : `https://example.test${pagePath}`);
  murelin.exec(rows.map(([pagePath, title]) => 'INSERT INTO pages (url, title, body) VALUES (' +
    `${sqlText(url(pagePath))}, ${sqlText(title)}, ${sqlText(`The saved text of ${title}`)});`).join('\n'));
});
after(async () => {
  await pages?.close();
  await browser?.close();
  await murelin?.stop();
});

test('a link check started from the page list shows the moved and gone pages, and a gone page reads from its copy', async (t) => {
  if (!pages) return t.skip('needs the suite\'s network namespace');
  const { page } = browser;
  await page.goto(murelin.url('/pages'));
  await page.getByRole('link', { name: 'link health' }).click();
  await page.waitForURL(murelin.url('/links/status'));
  assert.match(await page.locator('h1 + p').textContent(), /No link check has run yet/);
  await page.getByRole('button', { name: 'check all links' }).click();
  await page.locator('p.success', { hasText: 'The check ended' }).waitFor({ timeout: 30000 });
  assert.equal(await page.locator('h1 + p').textContent(),
    '3 of 3 pages checked: 1 ok, 1 moved, 1 gone, 0 blocked, 0 failed.');

  const moved = page.locator('li', { hasText: 'Moved on' });
  assert.equal(await moved.getByRole('link', { name: pages.url('/new') }).getAttribute('href'), pages.url('/new'));
  const gone = page.locator('li', { hasText: 'Lost <page>' });
  assert.match(await gone.textContent(), /HTTP error 404/);
  await gone.getByRole('link', { name: 'read' }).click();
  assert.equal(await page.locator('h1').textContent(), 'Lost <page>');
  assert.match(await page.locator('article').textContent(), /The saved text of Lost <page>/);

  await page.goto(murelin.url('/pages?health=gone'));
  assert.equal(await page.locator('h1').textContent(), 'indexed pages: gone (1)');
  assert.equal(await page.locator('li').count(), 1);
});

test('the backup downloaded from the page list is the whole database', async () => {
  const { page } = browser;
  await page.goto(murelin.url('/pages'));
  const [download] = await Promise.all([page.waitForEvent('download'),
    page.getByRole('link', { name: 'download a backup' }).click()]);
  assert.match(download.suggestedFilename(), /^murelin-backup-\d{4}-\d{2}-\d{2}\.db$/);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'murelin-e2e-backup-'));
  try {
    const file = path.join(dir, 'backup.db');
    await download.saveAs(file);
    const sql = (query) => execFileSync('sqlite3', [file, query], { encoding: 'utf8' }).trim();
    assert.equal(sql('PRAGMA integrity_check'), 'ok');
    assert.equal(sql('SELECT count(*) FROM pages'), '3');
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
