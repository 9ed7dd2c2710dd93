// Murelin's own pages on a phone: Chromium emulating a 390 x 844 screen opens every page of
// the navigation, the search results, the read view, the import and status pages, and pages
// that hold a 300-character address and a 90-letter word. None may scroll sideways (at 360 px
// neither), show text under 12 px, or have a button or field under 24 px. Every page is in
// standards mode, has a title naming it, links the manifest, and Chromium finds nothing that
// stops installing the app on loopback.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { openBrowser, screenshot, sqlText, startMurelin } from './lib/murelin.mjs';

const PHONE = { width: 390, height: 844 };
const LONG_URL = 'https://shore.test/' + 'tide-pools-and-kelp-forests/'.repeat(11).slice(0, 281);
const LONG_WORD = 'kelp'.repeat(22) + 'ab';

let murelin;
let browser;
before(async () => {
  murelin = await startMurelin({ settings: { semantic_search: '0', site_name: 'Tide Shelf' } });
  browser = await openBrowser({ viewport: PHONE });
  browser.context.setDefaultTimeout(15000);
  murelin.exec([
    `INSERT INTO pages (url, title, body, note, summary) VALUES (${sqlText(LONG_URL)}, ${sqlText('Kelp ' + LONG_WORD)}, ` +
      `${sqlText('kelp forests ' + LONG_WORD)}, ${sqlText('note ' + LONG_WORD)}, ${sqlText('Summary ' + LONG_WORD)});`,
    "INSERT INTO pages (url, title, body) VALUES ('https://shore.test/pools', 'Tide pools', 'kelp and crabs in the pools');",
    "INSERT INTO tags (name) VALUES ('shore');",
    'INSERT INTO page_tags (page_id, tag_id) VALUES (1, 1);',
    "INSERT INTO subscriptions (dest_hash, name) VALUES ('0123456789abcdef0123456789abcdef', 'Friend');",
  ].join('\n'));
});
after(async () => {
  await browser?.close();
  await murelin?.stop();
});

const PAGES = [
  ['/', 'search'],
  ['/?q=kelp', 'kelp \u2014 search'],
  ['/pages', 'indexed pages (2)'],
  ['/tags', 'tags'],
  ['/tags/shore', 'tag: shore'],
  ['/subscriptions', 'subscriptions'],
  ['/style', 'customize'],
  ['/about', 'about'],
  ['/add', 'add url'],
  ['/edit/1', 'edit page'],
  ['/read?id=1', null],
  ['/import', null],
  ['/import/status', null],
  ['/links/status', null],
  ['/reindex', 'semantic search index'],
];

// What breaks a page on a phone: sideways scrolling, text under 12 px, small controls.
function phoneProblems(page) {
  return page.evaluate(() => {
    const problems = [];
    if (document.documentElement.scrollWidth > window.innerWidth) {
      problems.push(`page ${document.documentElement.scrollWidth} px wide`);
    }
    for (const element of document.body.querySelectorAll('*')) {
      if (element.getClientRects().length === 0) continue;
      const style = getComputedStyle(element);
      if (style.visibility === 'hidden' || style.display === 'none') continue;
      const ownText = [...element.childNodes].some((node) => node.nodeType === Node.TEXT_NODE && node.textContent.trim());
      if (ownText && parseFloat(style.fontSize) < 12) {
        problems.push(`${element.tagName} "${element.textContent.trim().slice(0, 30)}" at ${style.fontSize}`);
      }
      if (element.matches('button, select, textarea, input:not([type=hidden])')) {
        const box = element.getBoundingClientRect();
        if (box.height < 24 || box.width < 24) {
          problems.push(`${element.tagName} ${element.getAttribute('name') ?? element.textContent.trim().slice(0, 20)} ` +
            `${box.width.toFixed(0)}x${box.height.toFixed(0)}`);
        }
      }
      const box = element.getBoundingClientRect();
      if (box.right > window.innerWidth + 0.5 && style.position !== 'fixed') {
        // Inside a box that scrolls by itself (a table, a code block) is fine.
        let scrolls = false;
        for (let at = element.parentElement; at && at !== document.body; at = at.parentElement) {
          const overflow = getComputedStyle(at).overflowX;
          if ((overflow === 'auto' || overflow === 'scroll') && at.getBoundingClientRect().right <= window.innerWidth + 0.5) {
            scrolls = true;
            break;
          }
        }
        if (!scrolls) problems.push(`${element.tagName} "${(element.textContent || '').trim().slice(0, 30)}" ends at ${box.right.toFixed(0)}`);
      }
    }
    return problems;
  });
}

test('every page fits a phone, in the light and the dark scheme', async () => {
  const { page } = browser;
  for (const [address, name] of PAGES) {
    await page.goto(murelin.url(address));
    for (const colorScheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme });
      assert.deepEqual(await phoneProblems(page), [], `${address} in the ${colorScheme} scheme`);
    }
    assert.equal(await page.evaluate(() => document.compatMode), 'CSS1Compat', `${address} in standards mode`);
    const title = await page.title();
    if (name) assert.equal(title, `${name} \u2014 Tide Shelf`, address);
    else assert.match(title, / \u2014 Tide Shelf$/, address);
    assert.equal(await page.locator('link[rel="manifest"]').getAttribute('href'), '/manifest.webmanifest', address);
    assert.equal(await page.locator('meta[name="viewport"]').count(), 1, address);
  }
  await page.emulateMedia({ colorScheme: 'light' });
  await page.goto(murelin.url('/?q=kelp'));
  await screenshot(page, 'phone-search');
  // A smaller phone still: nothing wider than 360 px.
  await page.setViewportSize({ width: 360, height: 740 });
  try {
    for (const [address] of PAGES) {
      await page.goto(murelin.url(address));
      assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= 360), `${address} at 360 px`);
    }
  } finally {
    await page.setViewportSize(PHONE);
  }
});

test('Chromium finds nothing that stops installing the app on loopback', async () => {
  const { page, context } = browser;
  const icon = await page.request.get(murelin.url('/favicon.ico'));
  assert.equal(icon.status(), 200);
  assert.equal(icon.headers()['content-type'], 'image/x-icon');
  for (const address of ['/', '/style', '/about']) {
    await page.goto(murelin.url(address));
    const cdp = await context.newCDPSession(page);
    // The manifest and its icons are fetched after the page: ask until they are in.
    let errors;
    for (let attempt = 0; attempt < 20; attempt++) {
      ({ installabilityErrors: errors } = await cdp.send('Page.getInstallabilityErrors'));
      if (errors.length === 0) break;
      await new Promise((resolve) => setTimeout(resolve, 250));
    }
    assert.deepEqual(errors, [], address);
    await cdp.detach();
  }
});
