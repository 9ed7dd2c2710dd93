// Murelin in the browser's search box, and the passages under search results: the search
// page's link to the OpenSearch description, the description itself read by the browser's own
// XML parser, the completions, and a marked passage under a result.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { openBrowser, screenshot, sqlText, startMurelin } from './lib/murelin.mjs';

let murelin;
let browser;
before(async () => {
  murelin = await startMurelin({ settings: { semantic_search: '0', site_name: 'My <index>' } });
  browser = await openBrowser();
  murelin.exec(`INSERT INTO pages (url, title, body) VALUES ('https://garden.test/1', 'Compost heaps', ` +
    `${sqlText('How a compost heap turns kitchen scraps into soil.')});`);
});
after(async () => {
  await browser?.close();
  await murelin?.stop();
});

test('the search page links to an OpenSearch description that names the listening port', async () => {
  const { page } = browser;
  await page.goto(murelin.url('/'));
  const link = page.locator('head link[rel="search"]');
  assert.equal(await link.count(), 1);
  assert.equal(await link.getAttribute('type'), 'application/opensearchdescription+xml');
  assert.equal(await link.getAttribute('title'), 'My <index>');
  const href = await link.getAttribute('href');

  const description = await page.evaluate(async (url) => {
    const response = await fetch(url);
    const doc = new DOMParser().parseFromString(await response.text(), 'application/xml');
    const ns = 'http://a9.com/-/spec/opensearch/1.1/';
    return {
      type: response.headers.get('content-type'),
      parseError: doc.getElementsByTagName('parsererror').length,
      shortName: doc.getElementsByTagNameNS(ns, 'ShortName')[0]?.textContent,
      encoding: doc.getElementsByTagNameNS(ns, 'InputEncoding')[0]?.textContent,
      urls: [...doc.getElementsByTagNameNS(ns, 'Url')].map((u) => [u.getAttribute('type'), u.getAttribute('template')]),
    };
  }, href);
  assert.equal(description.type, 'application/opensearchdescription+xml');
  assert.equal(description.parseError, 0);
  assert.equal(description.shortName, 'My <index>');
  assert.equal(description.encoding, 'UTF-8');
  const base = `http://localhost:${murelin.port}`;
  assert.deepEqual(description.urls.slice(0, 2), [
    ['text/html', `${base}/?q={searchTerms}`],
    ['application/x-suggestions+json', `${base}/suggest?q={searchTerms}`],
  ]);
});

test('the suggestions and the search API answer JSON', async () => {
  const { page } = browser;
  await page.goto(murelin.url('/'));
  const answers = await page.evaluate(async () => {
    const suggest = await (await fetch('/suggest?q=comp')).json();
    const api = await (await fetch('/api/search?q=compost')).json();
    return { suggest, api };
  });
  assert.deepEqual(answers.suggest, ['comp', ['Compost heaps']]);
  assert.equal(answers.api.total, 1);
  assert.equal(answers.api.results[0].snippet, 'How a compost heap turns kitchen scraps into soil.');
});

test('a result shows the passage that matched, with the matched word marked', async () => {
  const { page } = browser;
  await page.goto(murelin.url('/?q=compost'));
  await screenshot(page, 'search-snippet');
  assert.equal(await page.locator('div.result div.snippet').textContent(), 'How a compost heap turns kitchen scraps into soil.');
  assert.deepEqual(await page.locator('div.snippet mark').allTextContents(), ['compost']);
});
