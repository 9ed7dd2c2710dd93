// The about page, and a reindex with the fixture embedding model, in a browser.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { openBrowser, screenshot, sqlText, startMurelin } from './lib/murelin.mjs';

let murelin;
let browser;
before(async () => {
  murelin = await startMurelin({ settings: { semantic_search: '1' }, models: true });
  browser = await openBrowser();
  const bodies = [
    'Cats and kittens are the loveliest pets to keep at home.',
    'Bread rises in the oven when the dough has rested long enough.',
    'The telescope shows the planets and the moon in their orbit.',
  ];
  murelin.exec(bodies.map((body, i) =>
    `INSERT INTO pages (url, title, body) VALUES (${sqlText(`https://site.test/${i}`)}, ${sqlText(`Page ${i}`)}, ${sqlText(body)});`).join('\n'));
  murelin.exec("INSERT INTO tags (name) VALUES ('pets'); INSERT INTO page_tags (page_id, tag_id) VALUES (1, 1);");
});
after(async () => {
  await browser?.close();
  await murelin?.stop();
});

test('about shows the counts and the privacy of the instance', async () => {
  const { page } = browser;
  await page.goto(murelin.url('/about'));
  await screenshot(page, 'about');
  assert.equal(await page.locator('h1').textContent(), 'murelin');
  const counts = await page.locator('ul').first().locator('li').allTextContents();
  assert.deepEqual(counts, ['3 pages indexed', '1 tag', '0 subscriptions']);
  assert.equal(await page.getByText('This instance is private.').count(), 1);
  const hash = murelin.setting('dest_hash');
  assert.equal(await page.locator('pre').count(), hash ? 1 : 0);
  if (hash) assert.equal(await page.locator('pre').textContent(), hash);
});

test('reindex embeds every saved page in the background', async () => {
  const { page } = browser;
  await page.goto(murelin.url('/reindex'));
  assert.equal(await page.locator('h2 + p').textContent(), '0 of 3 pages have embeddings.');
  // The form posts and is redirected back to /reindex: wait for that navigation to finish
  // before reloading, or the reload races it.
  await Promise.all([
    page.waitForResponse((r) => r.request().method() === 'GET' && r.url() === murelin.url('/reindex')),
    page.getByRole('button', { name: 'reindex all pages' }).click(),
  ]);
  await page.waitForLoadState('load');
  assert.equal(page.url(), murelin.url('/reindex'));

  const deadline = Date.now() + 60000;
  let summary;
  do {
    await page.goto(murelin.url('/reindex'));
    summary = await page.locator('h2 + p').textContent();
    if (summary === '3 of 3 pages have embeddings.' && (await page.locator('p.meta').count()) === 0) break;
    await new Promise((resolve) => setTimeout(resolve, 200));
  } while (Date.now() < deadline);
  await screenshot(page, 'reindex');
  assert.equal(summary, '3 of 3 pages have embeddings.');
  assert.equal(await page.locator('p.meta').count(), 0);
  assert.equal(murelin.setting('reindex_progress'), '');
});
