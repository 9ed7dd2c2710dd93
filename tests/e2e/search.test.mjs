// The search page in a browser: the empty form, a search with results, pagination, the
// trusted-sites section and subscription results.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { openBrowser, screenshot, sqlText, startMurelin } from './lib/murelin.mjs';

let murelin;
let browser;
before(async () => {
  murelin = await startMurelin({ settings: { semantic_search: '0' } });
  browser = await openBrowser();
  const statements = [];
  for (let i = 1; i <= 25; i++) {
    statements.push(`INSERT INTO pages (url, title, body, note, summary) VALUES (${sqlText(`https://garden.test/${i}`)}, ` +
      `${sqlText(`Garden notes ${i}`)}, 'raised beds and compost', ${sqlText(i === 1 ? 'the best one' : '')}, ` +
      `${sqlText(i === 1 ? 'How to build raised beds.' : '')});`);
  }
  statements.push("INSERT INTO pages (url, title, body) VALUES ('https://other.test', 'Kites', 'paper and string');");
  statements.push("INSERT INTO tags (name) VALUES ('soil');");
  statements.push("INSERT INTO page_tags (page_id, tag_id) VALUES (1, 1);");
  statements.push("INSERT INTO links (page_id, url, label) VALUES (26, 'https://tools.test/spade', 'Garden spades & forks');");
  statements.push("INSERT INTO subscriptions (dest_hash, name) VALUES ('0123456789abcdef0123456789abcdef', 'Friend');");
  statements.push("INSERT INTO remote_pages (subscription_id, url, title, note) VALUES (1, 'https://friend.test/g', 'Garden diary', 'weekly');");
  murelin.exec(statements.join('\n'));
});
after(async () => {
  await browser?.close();
  await murelin?.stop();
});

test('without a query the page shows the form and the page count', async () => {
  const { page } = browser;
  await page.goto(murelin.url('/'));
  assert.equal(await page.locator('p.meta').textContent(), '26 pages indexed · + add url');
  assert.equal(await page.locator('input[name="q"]').inputValue(), '');
  assert.equal(await page.locator('div.result').count(), 0);
});

test('a search lists ten results a page and pages through them', async () => {
  const { page } = browser;
  await page.goto(murelin.url('/'));
  await page.locator('input[name="q"]').fill('garden');
  await page.getByRole('button', { name: 'search' }).click();
  await page.waitForURL(/\?q=garden$/);
  await screenshot(page, 'search');

  assert.equal(await page.locator('div.result').count(), 10);
  assert.equal(await page.locator('p.pagination').textContent(), 'page 1 of 3 | next »');

  // Trusted sites: the link label matches, folded by default; subscription results: open.
  const trusted = page.locator('details.trusted');
  assert.equal(await trusted.locator('summary').textContent(), 'from your trusted sites (1)');
  assert.equal(await trusted.getAttribute('open'), null);
  await trusted.locator('summary').click();
  assert.equal(await trusted.locator('li').textContent(), 'Garden spades & forks — from Kites');
  const remote = page.locator('details.remote');
  assert.equal(await remote.locator('summary').textContent(), 'from Friend (1)');
  assert.equal(await remote.locator('li').textContent(), 'Garden diary — weekly (https://friend.test/g)');

  await page.getByRole('link', { name: 'next »' }).click();
  await page.waitForURL(/p=2$/);
  await screenshot(page, 'search-page-2');
  assert.equal(await page.locator('div.result').count(), 10);
  assert.equal(await page.locator('p.pagination').textContent(), '« prev | page 2 of 3 | next »');
  await page.getByRole('link', { name: 'next »' }).click();
  await page.waitForURL(/p=3$/);
  assert.equal(await page.locator('div.result').count(), 5);
  assert.equal(await page.locator('p.pagination').textContent(), '« prev | page 3 of 3');

  // Every result of the three pages is a different saved page.
  const seen = new Set();
  for (const p of [1, 2, 3]) {
    await page.goto(murelin.url(`/?q=garden&p=${p}`));
    for (const href of await page.locator('div.result > a').evaluateAll((links) => links.map((a) => a.href))) seen.add(href);
  }
  assert.equal(seen.size, 25);

  // The page with a summary, a note and a tag shows all three.
  const best = page.locator('div.result', { has: page.getByRole('link', { name: 'Garden notes 1', exact: true }) });
  await page.goto(murelin.url('/?q=best'));
  assert.equal(await best.locator('div.note em').textContent(), 'the best one');
  assert.equal(await best.locator('a.tag').textContent(), '[soil]');
  assert.ok((await best.textContent()).includes('How to build raised beds.'));
});

test('a query matching nothing says so', async () => {
  const { page } = browser;
  await page.goto(murelin.url('/?q=' + encodeURIComponent('zeppelin')));
  assert.equal(await page.locator('p', { hasText: 'No results in your index.' }).count(), 1);
  assert.equal(await page.locator('p.pagination').count(), 0);
  assert.equal(await page.locator('input[name="q"]').inputValue(), 'zeppelin');
});

test('with semantic search on, a search finds pages by meaning', async () => {
  const semantic = await startMurelin({ settings: { semantic_search: '1', use_reranker: '0' }, models: true });
  try {
    const bodies = [
      'The telescope shows the planets and the moon in their orbit.',
      'Cats and kittens are the loveliest pets to keep at home.',
      'Bread rises in the oven when the dough has rested long enough.',
    ];
    semantic.exec(bodies.map((body, i) =>
      `INSERT INTO pages (url, title, body) VALUES (${sqlText(`https://meaning.test/${i}`)}, ${sqlText(`Page ${i}`)}, ${sqlText(body)});`).join('\n'));
    const { page } = browser;
    await page.goto(semantic.url('/reindex'));
    await page.getByRole('button', { name: 'reindex all pages' }).click();
    const deadline = Date.now() + 60000;
    while (semantic.query('SELECT count(DISTINCT page_id) AS n FROM chunks')[0].n < 3 || semantic.setting('reindex_progress')) {
      assert.ok(Date.now() < deadline, 'the reindex did not finish');
      await new Promise((resolve) => setTimeout(resolve, 200));
    }

    // No page holds the word; the one about cats is nearest in meaning.
    await page.goto(semantic.url('/?q=feline'));
    await screenshot(page, 'search-semantic');
    const titles = await page.locator('div.result > a').allTextContents();
    assert.equal(titles[0], 'Page 1');
    assert.equal(titles.length, 3);
  } finally {
    await semantic.stop();
  }
});
