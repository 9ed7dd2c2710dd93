// The readable copy of a saved page in a browser: a page with headings and a code block is saved
// through the add form and read back from the page list, with its structure, without its script,
// its site's header or anything loaded from its site, under the reading view's own policy, in a
// reading width and in the browser's light or dark scheme.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { openBrowser, screenshot, startMurelin, startPageServer } from './lib/murelin.mjs';

const CODE = 'int main(void) {\n    return puts("<ok> & done") < 0;\n}';
const htmlText = (text) => text.replaceAll('&', '&amp;').replaceAll('<', '&lt;').replaceAll('>', '&gt;');

let murelin;
let browser;
let pages;
before(async () => {
  murelin = await startMurelin({ settings: { semantic_search: '0' } });
  browser = await openBrowser();
  pages = await startPageServer({
    '/guide': '<!DOCTYPE html><html><head><title>Building from source</title>' +
      '<style>body { color: red }</style><script>window.ranScript = true;</script></head>' +
      '<body onload="window.ranOnload = true"><header><h1>Site banner</h1></header>' +
      '<nav><a href="/">home</a></nav>' +
      '<h1 class="title" style="font-size: 9px">Building from source</h1>' +
      '<p>First install the compiler, then <a href="/next" onclick="evil()">read on</a>.</p>' +
      '<h2>Compiling</h2>' +
      `<pre class="highlight"><code class="language-c">${htmlText(CODE)}</code></pre>` +
      '<img src="/diagram.png" alt="Build diagram" onerror="window.ranImage = true">' +
      '<h2>Testing</h2><ul><li>unit tests</li><li>browser tests</li></ul>' +
      '<iframe src="/frame"></iframe><script>document.write("<p>written</p>")</script>' +
      '<footer>Copyright</footer></body></html>',
  });
});
after(async () => {
  await pages?.close();
  await browser?.close();
  await murelin?.stop();
});

test('a saved page with headings and a code block reads back as its structure', async (t) => {
  if (!pages) return t.skip('needs the suite\'s network namespace');
  const { page } = browser;
  await page.goto(murelin.url('/add'));
  await page.locator('input[name="url"]').fill(pages.url('/guide'));
  await page.getByRole('button', { name: 'index' }).click();
  await page.waitForLoadState();
  assert.match(await page.locator('form + p').textContent(), /^Indexed: /);

  // Every request while reading stays on the program's own server.
  const requested = [];
  page.on('request', (request) => requested.push(request.url()));
  await page.goto(murelin.url('/pages'));
  const [response] = await Promise.all([
    page.waitForResponse((r) => r.url().includes('/read?id=')),
    page.locator('li', { hasText: 'Building from source' }).getByRole('link', { name: 'read', exact: true }).click(),
  ]);
  await page.waitForLoadState();
  assert.match(response.headers()['content-security-policy'], /default-src 'none'/);

  const article = page.locator('article');
  assert.deepEqual(await article.locator('h1, h2').allTextContents(), ['Building from source', 'Compiling', 'Testing']);
  assert.equal(await article.locator('pre > code').textContent(), CODE);
  assert.deepEqual(await article.locator('li').allTextContents(), ['unit tests', 'browser tests']);
  // Nothing of the site's banner, navigation, footer, frame or scripts; no attribute of its own.
  const text = await article.textContent();
  for (const left of ['Site banner', 'home', 'Copyright', 'written']) assert.ok(!text.includes(left), left);
  assert.equal(await article.locator('script, style, iframe, img, header, nav, footer, [class], [style], [onclick]').count(), 0);
  assert.equal(await page.evaluate(() => Boolean(window.ranScript || window.ranOnload || window.ranImage)), false);

  // Links open the original site, without referrer or opener; the image is a link to itself.
  const links = await article.locator('a').evaluateAll((found) => found.map((a) => [a.textContent, a.href, a.rel]));
  assert.deepEqual(links, [
    ['read on', pages.url('/next'), 'noreferrer noopener'],
    ['Build diagram', pages.url('/diagram.png'), 'noreferrer noopener'],
  ]);
  assert.deepEqual(requested.filter((url) => !url.startsWith(murelin.baseUrl)), []);

  // A reading width, and the browser's colour scheme.
  const width = await page.locator('main.reading').evaluate((main) => main.getBoundingClientRect().width);
  assert.ok(width < 800, `reading width ${width}`);
  await page.emulateMedia({ colorScheme: 'light' });
  assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(255, 255, 255)');
  await screenshot(page, 'read-copy-light');
  await page.emulateMedia({ colorScheme: 'dark' });
  assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(23, 25, 28)');
  await screenshot(page, 'read-copy-dark');
});
