// Export as a download and import from pasted JSON, in a browser.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, test } from 'node:test';

import { openBrowser, screenshot, sqlText, startMurelin, startPageServer } from './lib/murelin.mjs';

let murelin;
let browser;
let pages;
before(async () => {
  murelin = await startMurelin({ settings: { semantic_search: '0' } });
  browser = await openBrowser();
  pages = await startPageServer({
    '/solar': '<html><head><title>Solar ovens</title></head><body><p>Cooking with the sun, slowly.</p></body></html>',
    '/kites': '<html><head><title>Kite making</title></head><body><p>Paper, sticks and string.</p></body></html>',
  });
});
after(async () => {
  await pages?.close();
  await browser?.close();
  await murelin?.stop();
});

test('export downloads the saved pages as a JSON file', async () => {
  murelin.exec(['https://a.test/1', 'https://b.test/2', 'https://c.test/3']
    .map((url, i) => `INSERT INTO pages (url, title, body, note) VALUES (${sqlText(url)}, ${sqlText(`Page ${i}`)}, 'body', ${sqlText(i ? '' : 'café')});`)
    .join('\n'));
  const { page } = browser;
  // The browser follows a link to /export as the list page offers it, and saves the answer.
  await page.goto(murelin.url('/import'));
  await page.evaluate(() => {
    const link = Object.assign(document.createElement('a'), { href: '/export', textContent: 'export' });
    document.body.append(link);
  });
  const [download] = await Promise.all([page.waitForEvent('download'), page.locator('a[href="/export"]').click()]);
  assert.equal(download.suggestedFilename(), 'murelin-export.json');
  const saved = JSON.parse(fs.readFileSync(await download.path(), 'utf8'));
  assert.deepEqual(saved, [
    { url: 'https://a.test/1', title: 'Page 0', note: 'café' },
    { url: 'https://b.test/2', title: 'Page 1', note: '' },
    { url: 'https://c.test/3', title: 'Page 2', note: '' },
  ]);
});

test('import refuses what is not a JSON array', async () => {
  const { page } = browser;
  await page.goto(murelin.url('/import'));
  await page.locator('textarea[name="data"]').fill('{"url": "https://a.test/1"}');
  await page.getByRole('button', { name: 'import' }).click();
  assert.equal(await page.locator('form + p').textContent(), 'Expected a JSON array.');
});

test('import fetches every listed page and counts the errors', async (t) => {
  if (!pages) return t.skip('needs the suite\'s network namespace');
  const { page } = browser;
  await page.goto(murelin.url('/import'));
  const data = JSON.stringify([
    { url: pages.url('/solar'), title: 'not this title', note: 'for winter' },
    { url: pages.url('/kites'), note: '' },
    { url: '', note: 'no address: skipped' },
    'not an object',
    { url: pages.url('/missing') },
  ]);
  await page.locator('textarea[name="data"]').fill(data);
  await page.getByRole('button', { name: 'import' }).click();
  await screenshot(page, 'import');
  assert.equal(await page.locator('form + p').textContent(), 'Imported 2 pages. 2 errors.');
  const rows = murelin.query('SELECT title, note FROM pages WHERE url LIKE \'%198.18.%\' ORDER BY id');
  assert.deepEqual(rows, [{ title: 'Solar ovens', note: 'for winter' }, { title: 'Kite making', note: '' }]);
});
