// The settings page in a browser: the semantic-search box drives the reranker box and the dimming
// of the semantic options; saving, the transport port check, reset and vacuum.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { openBrowser, screenshot, startMurelin } from './lib/murelin.mjs';

let murelin;
let browser;
before(async () => {
  // Rendered with semantic search off (a new user has it on: tests/pages/settings_test.cpp).
  murelin = await startMurelin({ settings: { semantic_search: '0' } });
  browser = await openBrowser();
});
after(async () => {
  await browser?.close();
  await murelin?.stop();
});

const opacity = (page) => page.locator('#ai-extras').evaluate((element) => getComputedStyle(element).opacity);
const message = (page) => page.locator('form[action="/style/vacuum"] ~ p').first().textContent();

test('semantic search box enables the reranker box and lifts the dimming', async () => {
  const { page } = browser;
  await page.goto(murelin.url('/style'));
  await screenshot(page, 'settings');
  const semantic = page.locator('input[name="semantic_search"]');
  const reranker = page.locator('#reranker');
  const compress = page.locator('input[name="compress_embeddings"]');

  assert.equal(await semantic.isChecked(), false);
  assert.equal(await reranker.isDisabled(), true);
  assert.equal(await compress.isDisabled(), true);
  assert.equal(await opacity(page), '0.4');

  await semantic.check();
  assert.equal(await reranker.isDisabled(), false);
  assert.equal(await opacity(page), '1');
  assert.equal(await compress.isDisabled(), true, 'the compression box keeps the state it was rendered in');

  await semantic.uncheck();
  assert.equal(await reranker.isDisabled(), true);
  assert.equal(await opacity(page), '0.4');
});

test('save stores the form, and the page follows the stored settings', async () => {
  const { page } = browser;
  await page.goto(murelin.url('/style'));
  await page.locator('input[name="site_name"]').fill('Slow Shelf');
  await page.locator('input[name="sharing_enabled"]').check();
  await page.locator('input[name="semantic_search"]').check();
  await page.locator('#reranker').check();
  await page.locator('input[name="transport_port"]').fill('4965');
  await page.getByRole('button', { name: 'save' }).click();

  assert.equal(await message(page), 'Saved. Restart Murelin for mesh network changes to take effect.');
  assert.equal(murelin.setting('site_name'), 'Slow Shelf');
  assert.equal(murelin.setting('sharing_enabled'), '1');
  assert.equal(murelin.setting('semantic_search'), '1');
  assert.equal(murelin.setting('use_reranker'), '1');
  assert.equal(murelin.setting('compress_embeddings'), '0', 'the compression box was rendered disabled');
  assert.equal(murelin.setting('transport_port'), '4965');
  assert.equal(murelin.setting('custom_template'), '', 'the untouched template is stored as none');

  // Rendered again with semantic search on: nothing is dimmed or disabled.
  assert.equal(await opacity(page), '1');
  assert.equal(await page.locator('input[name="compress_embeddings"]').isDisabled(), false);
  assert.equal(await page.locator('p b a').first().textContent(), 'Slow Shelf');
  assert.equal(await page.locator('a', { hasText: '+ save to Slow Shelf' }).count(), 1);
  const bookmarklet = await page.locator('a', { hasText: '+ save to' }).getAttribute('href');
  assert.ok(bookmarklet.includes(`'http://localhost:${murelin.port}/bookmark?url='`), bookmarklet);
  assert.ok(bookmarklet.includes(`&token=${murelin.setting('bookmark_token')}'`), bookmarklet);
});

test('a transport port out of range is refused and the stored one kept', async () => {
  const { page } = browser;
  await page.goto(murelin.url('/style'));
  await page.locator('input[name="transport_port"]').fill('70000');
  await page.getByRole('button', { name: 'save' }).click();
  assert.match(await message(page), /The transport port was not saved: it must be a whole number from 1 to 65535\./);
  assert.equal(murelin.setting('transport_port'), '4965');
  assert.equal(await page.locator('input[name="transport_port"]').inputValue(), '4965');
});

test('a saved template wraps the pages; reset brings the default back', async () => {
  const { page } = browser;
  await page.goto(murelin.url('/style'));
  await page.locator('textarea[name="template"]').fill('<html><body><p id="mine">my own frame</p>{{content}}</body></html>');
  await page.getByRole('button', { name: 'save' }).click();
  assert.match(murelin.setting('custom_template'), /my own frame/);
  await page.goto(murelin.url('/about'));
  assert.equal(await page.locator('#mine').count(), 1);

  await page.goto(murelin.url('/style'));
  assert.equal(await page.locator('#mine').count(), 0, 'the settings page keeps the navigation template');
  await page.getByRole('button', { name: 'reset template to default' }).click();
  assert.equal(await message(page), 'Template reset to default.');
  assert.equal(murelin.setting('custom_template'), '');
  await page.goto(murelin.url('/about'));
  assert.equal(await page.locator('#mine').count(), 0);
});

test('vacuum', async () => {
  const { page } = browser;
  await page.goto(murelin.url('/style'));
  await page.getByRole('button', { name: 'vacuum database' }).click();
  assert.equal(await message(page), 'Database vacuumed.');
  assert.equal(page.url(), murelin.url('/style/vacuum'));
});
