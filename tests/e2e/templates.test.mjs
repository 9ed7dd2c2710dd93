// The built-in templates of the customize page: each is chosen by name, fills the template box,
// is saved, and then shapes the search page, which is photographed at phone width and checked
// for its navigation, search box and first result (visible, apart), its text contrast (WCAG AA,
// in the light and the dark scheme; the subscriptions page's too) and, for the readable ones,
// focus outlines and no sideways scrolling.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { openBrowser, screenshot, sqlText, startMurelin } from './lib/murelin.mjs';

const PHONE = { width: 390, height: 844 };
const NAVIGATION = ['/', '/', '/pages', '/tags', '/subscriptions', '/style', '/about'];

let murelin;
let browser;
before(async () => {
  murelin = await startMurelin({ settings: { semantic_search: '0', site_name: 'Slow Shelf' } });
  browser = await openBrowser({ viewport: PHONE });
  murelin.exec([
    `INSERT INTO pages (url, title, body, note, summary) VALUES ('https://garden.test/raised-beds', 'Garden notes: raised beds', ` +
      `'raised beds and compost for the garden', 'the best one', 'How to build raised beds that last.');`,
    `INSERT INTO pages (url, title, body) VALUES (${sqlText('https://garden.test/' + 'a-very-long-path-segment/'.repeat(6))}, ` +
      `'Garden tools', 'spades and forks for the garden');`,
    "INSERT INTO pages (url, title, body) VALUES ('https://garden.test/seeds', 'Garden seeds', 'seeds to sow in the garden');",
    "INSERT INTO tags (name) VALUES ('soil');",
    "INSERT INTO subscriptions (dest_hash, name) VALUES ('0123456789abcdef0123456789abcdef', 'Friend');",
    'INSERT INTO page_tags (page_id, tag_id) VALUES (1, 1);',
  ].join('\n'));
});
after(async () => {
  await browser?.close();
  await murelin?.stop();
});

// Texts whose colour is below the WCAG AA contrast with the colour behind them: 4.5:1, or 3:1
// for large text (24 px, or 18.66 px bold). Backgrounds are composited up the ancestors onto
// white, the canvas of a page that sets none.
function contrastFailures(page) {
  return page.evaluate(() => {
    const parse = (text) => {
      const parts = text.match(/[\d.]+/g)?.map(Number) ?? [0, 0, 0, 0];
      return { r: parts[0], g: parts[1], b: parts[2], a: parts.length > 3 ? parts[3] : 1 };
    };
    const over = (top, bottom) => ({
      r: top.r * top.a + bottom.r * (1 - top.a), g: top.g * top.a + bottom.g * (1 - top.a),
      b: top.b * top.a + bottom.b * (1 - top.a), a: 1,
    });
    const background = (element) => {
      const layers = [];
      for (let at = element; at; at = at.parentElement) {
        const colour = parse(getComputedStyle(at).backgroundColor);
        if (colour.a > 0) layers.push(colour);
        if (colour.a >= 1) break;
      }
      return layers.reverse().reduce((below, layer) => over(layer, below), { r: 255, g: 255, b: 255, a: 1 });
    };
    const luminance = ({ r, g, b }) => {
      const channel = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
      return 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b);
    };
    const failures = [];
    for (const element of document.body.querySelectorAll('*')) {
      const ownText = [...element.childNodes].some((node) => node.nodeType === Node.TEXT_NODE && node.textContent.trim());
      const field = element.matches('input:not([type=hidden]):not([type=checkbox]):not([type=radio]), textarea');
      if (!(ownText || field) || element.getClientRects().length === 0) continue;
      const style = getComputedStyle(element);
      if (style.visibility === 'hidden') continue;
      const back = background(element);
      const fore = over(parse(style.color), back);
      const [light, dark] = [luminance(fore), luminance(back)].sort((x, y) => y - x);
      const ratio = (light + 0.05) / (dark + 0.05);
      const size = parseFloat(style.fontSize);
      const large = size >= 24 || (size >= 18.66 && Number(style.fontWeight) >= 700);
      if (ratio < (large ? 3 : 4.5)) {
        failures.push(`${element.tagName} "${(element.textContent || element.value).trim().slice(0, 30)}": ` +
          `${ratio.toFixed(2)} (${style.color} on ${JSON.stringify(back)})`);
      }
    }
    return failures;
  });
}

const overlap = (a, b) => a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;

for (const { name, shot, readable, dark } of [
  { name: 'Default', shot: 'template-default', readable: false, dark: true },
  { name: 'Readable', shot: 'template-readable', readable: true, dark: false },
  { name: 'Readable, dark when the system is', shot: 'template-readable-dark', readable: true, dark: true },
]) {
  test(`the "${name}" template: chosen, saved, and the search page in it`, async () => {
    const { page } = browser;
    await page.emulateMedia({ colorScheme: 'light' });
    await page.goto(murelin.url('/style'));
    const box = page.locator('textarea[name="template"]');
    const offered = await box.inputValue();
    await box.fill('');
    const button = page.getByRole('button', { name, exact: true });
    await button.click();
    const chosen = await box.inputValue();
    assert.equal(chosen, await button.getAttribute('data-template'));
    assert.equal(chosen.split('{{content}}').length, 2, 'the content marker once');
    if (readable) {
      assert.match(chosen, /<meta name="viewport" content="width=device-width, initial-scale=1">/);
      for (const href of new Set(NAVIGATION)) assert.ok(chosen.includes(`<a href="${href}">`), href);
      assert.ok(chosen.includes('<link rel="search" type="application/opensearchdescription+xml" title="Slow Shelf" href="/opensearch.xml">'));
      assert.equal(chosen.includes('prefers-color-scheme:dark'), dark);
    } else {
      // The specified default: the text offered when no template is stored.
      await page.getByRole('button', { name: 'reset template to default' }).click();
      assert.equal(await box.inputValue(), offered);
      await page.getByRole('button', { name, exact: true }).click();
      assert.equal(await box.inputValue(), offered);
    }
    await page.getByRole('button', { name: 'save' }).click();
    // Saved as any template is: the default as none (pages keep their navigation bar).
    assert.equal(murelin.setting('custom_template'), readable ? chosen : '');

    await page.goto(murelin.url('/?q=garden'));
    if (dark) await page.emulateMedia({ colorScheme: 'dark' });
    await screenshot(page, shot);

    const navigation = page.locator('p', { has: page.locator('a[href="/pages"]') }).first();
    assert.deepEqual(await navigation.locator('a').evaluateAll((links) => links.map((a) => a.getAttribute('href'))), NAVIGATION);
    const parts = [navigation, page.locator('input[name="q"]'), page.locator('div.result').first()];
    const boxes = [];
    for (const part of parts) {
      assert.ok(await part.isVisible());
      const bounds = await part.boundingBox();
      assert.ok(bounds.width > 0 && bounds.height > 0 && bounds.x >= 0 && bounds.x + bounds.width <= PHONE.width + 0.5,
        JSON.stringify(bounds));
      boxes.push(bounds);
    }
    for (let i = 0; i < boxes.length; i++) {
      for (let j = i + 1; j < boxes.length; j++) assert.ok(!overlap(boxes[i], boxes[j]), `parts ${i} and ${j} overlap`);
    }

    const background = () => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    await page.emulateMedia({ colorScheme: 'dark' });
    const darkBackground = await background();
    await page.emulateMedia({ colorScheme: 'light' });
    assert.equal(darkBackground !== (await background()), dark, 'dark only where the name says');

    if (readable) {
      assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), 'no sideways scrolling');
      await page.locator('body').click({ position: { x: 1, y: 1 } });
      await page.keyboard.press('Tab');
      const outline = await page.evaluate(() => {
        const style = getComputedStyle(document.activeElement);
        return { tag: document.activeElement.tagName, style: style.outlineStyle, width: parseFloat(style.outlineWidth) };
      });
      assert.equal(outline.tag, 'A');
      assert.ok(outline.style !== 'none' && outline.width >= 2, JSON.stringify(outline));
    }

    // The search page, and the subscriptions page, which colours a line of its own.
    for (const address of ['/?q=garden', '/subscriptions']) {
      await page.goto(murelin.url(address));
      for (const colorScheme of ['light', 'dark']) {
        await page.emulateMedia({ colorScheme });
        assert.deepEqual(await contrastFailures(page), [], `contrast of ${address} in the ${colorScheme} scheme`);
      }
    }
  });
}
