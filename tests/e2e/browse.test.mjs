// Looking after saved pages in a browser: the list with select-all, bulk deletion behind its
// confirmation dialog, bulk retagging, editing with tags, the tag pages and single deletion.
import assert from 'node:assert/strict';
import { after, before, beforeEach, test } from 'node:test';

import { openBrowser, screenshot, sqlText, startMurelin } from './lib/murelin.mjs';

let murelin;
let browser;
before(async () => {
  murelin = await startMurelin({ settings: { semantic_search: '0' } });
  browser = await openBrowser();
});
after(async () => {
  await browser?.close();
  await murelin?.stop();
});
beforeEach(() => {
  murelin.exec('DELETE FROM pages; DELETE FROM tags;');
  murelin.exec(['Alpha', 'Beta', 'Gamma', 'Delta']
    .map((title) => `INSERT INTO pages (url, title, body) VALUES (${sqlText(`https://${title.toLowerCase()}.test/`)}, ${sqlText(title)}, 'text');`)
    .join('\n'));
});

const titles = () => murelin.query('SELECT title FROM pages ORDER BY id').map((row) => row.title);
const tagsOf = (title) => murelin.query(`SELECT t.name FROM tags t JOIN page_tags pt ON pt.tag_id = t.id JOIN pages p ON p.id = pt.page_id WHERE p.title = ${sqlText(title)} ORDER BY t.name`).map((row) => row.name);
const box = (page, title) => page.locator('li', { hasText: title }).locator('input[name="ids"]');

test('select all ticks every page and unticks them again', async () => {
  const { page } = browser;
  await page.goto(murelin.url('/pages'));
  assert.equal(await page.locator('h1').textContent(), 'indexed pages (4)');
  // Newest first.
  assert.deepEqual(await page.locator('ul > li > label').allTextContents(), [' Delta', ' Gamma', ' Beta', ' Alpha']);
  await page.locator('#select-all').check();
  assert.deepEqual(await page.locator('input[name="ids"]').evaluateAll((boxes) => boxes.map((b) => b.checked)), [true, true, true, true]);
  await page.locator('#select-all').uncheck();
  assert.deepEqual(await page.locator('input[name="ids"]').evaluateAll((boxes) => boxes.map((b) => b.checked)), [false, false, false, false]);
  await page.locator('summary', { hasText: 'bulk actions' }).click();
  await screenshot(page, 'pages');
});

test('bulk delete asks first: dismissed keeps the pages, accepted deletes them', async () => {
  const { page } = browser;
  await page.goto(murelin.url('/pages'));
  await page.locator('summary', { hasText: 'bulk actions' }).click();

  // Nothing ticked: no question, no submission.
  let asked = 0;
  const count = () => asked++;
  page.on('dialog', count);
  await page.locator('#bulk-delete').click();
  await page.waitForTimeout(300);
  page.off('dialog', count);
  assert.equal(asked, 0);
  assert.equal(page.url(), murelin.url('/pages'));

  await box(page, 'Beta').check();
  await box(page, 'Gamma').check();
  let question;
  page.once('dialog', async (dialog) => {
    question = dialog.message();
    await dialog.dismiss();
  });
  await page.locator('#bulk-delete').click();
  await page.waitForTimeout(300);
  assert.equal(question, 'Delete 2 selected pages?');
  assert.deepEqual(titles(), ['Alpha', 'Beta', 'Gamma', 'Delta']);

  await box(page, 'Gamma').uncheck();
  page.once('dialog', async (dialog) => {
    question = dialog.message();
    await dialog.accept();
  });
  await Promise.all([page.waitForURL(murelin.url('/pages')), page.locator('#bulk-delete').click()]);
  await page.waitForLoadState();
  assert.equal(question, 'Delete 1 selected page?');
  assert.deepEqual(titles(), ['Alpha', 'Gamma', 'Delta']);
  assert.equal(await page.locator('h1').textContent(), 'indexed pages (3)');
});

test('bulk retag adds to or replaces the tags of the ticked pages', async () => {
  const { page } = browser;
  await page.goto(murelin.url('/pages'));
  await page.locator('summary', { hasText: 'bulk actions' }).click();
  await box(page, 'Alpha').check();
  await box(page, 'Beta').check();
  await page.locator('input[name="bulk_tags"]').fill('Solar, mesh');
  await page.getByRole('button', { name: 'retag selected' }).click();
  await page.waitForURL(murelin.url('/pages'));
  assert.deepEqual(tagsOf('Alpha'), ['mesh', 'solar']);

  await page.locator('summary', { hasText: 'bulk actions' }).click();
  await box(page, 'Alpha').check();
  await page.locator('input[name="bulk_tags"]').fill('kites');
  await page.locator('select[name="tag_mode"]').selectOption('replace');
  await page.getByRole('button', { name: 'retag selected' }).click();
  await page.waitForURL(murelin.url('/pages'));
  assert.deepEqual(tagsOf('Alpha'), ['kites']);
  assert.deepEqual(tagsOf('Beta'), ['mesh', 'solar']);
  assert.deepEqual(await page.locator('li', { hasText: 'Beta' }).locator('a[href^="/tags/"]').allTextContents(), ['[mesh]', '[solar]']);
});

test('editing a page changes its fields and tags, and the tag pages follow', async () => {
  const { page } = browser;
  await page.goto(murelin.url('/pages'));
  await page.locator('li', { hasText: 'Gamma' }).getByRole('link', { name: 'edit' }).click();
  assert.equal(await page.locator('h1').textContent(), 'edit page');
  await page.locator('input[name="title"]').fill('Gamma rays & more');
  await page.locator('textarea[name="summary"]').fill('Shown under the result.');
  await page.locator('input[name="note"]').fill('for the physics shelf');
  await page.locator('input[name="tags"]').fill('Physics, solar punk');
  await screenshot(page, 'edit');
  await page.getByRole('button', { name: 'save' }).click();
  await page.waitForURL(murelin.url('/pages'));
  assert.deepEqual(murelin.query("SELECT title, summary, note FROM pages WHERE url = 'https://gamma.test/'"),
    [{ title: 'Gamma rays & more', summary: 'Shown under the result.', note: 'for the physics shelf' }]);
  assert.equal(await page.locator('li', { hasText: 'Gamma rays & more' }).locator('em').textContent(), 'for the physics shelf');

  await page.getByRole('link', { name: 'tags', exact: true }).first().click();
  await page.waitForURL(murelin.url('/tags'));
  assert.deepEqual(await page.locator('ul > li').allTextContents(), ['physics (1)', 'solar punk (1)']);
  await screenshot(page, 'tags');
  await page.getByRole('link', { name: 'solar punk' }).click();
  assert.equal(await page.locator('h1').textContent(), 'tag: solar punk');
  assert.equal(await page.locator('h1 + p').textContent(), '1 page');
  assert.ok((await page.locator('ul > li').textContent()).startsWith('Gamma rays & more — for the physics shelf [physics] [solar punk]'));
  await screenshot(page, 'tag-page');

  // Emptying the tags removes them, and the tag list with them.
  await page.goto(murelin.url('/pages'));
  await page.locator('li', { hasText: 'Gamma rays' }).getByRole('link', { name: 'edit' }).click();
  assert.equal(await page.locator('input[name="tags"]').inputValue(), 'physics, solar punk');
  await page.locator('input[name="tags"]').fill('');
  await page.getByRole('button', { name: 'save' }).click();
  await page.waitForURL(murelin.url('/pages'));
  await page.goto(murelin.url('/tags'));
  assert.equal(await page.locator('p').last().textContent(), 'No tags yet. Add tags when saving or editing pages.');
});

test('remove asks for confirmation, then deletes the page', async () => {
  const { page } = browser;
  await page.goto(murelin.url('/pages'));
  await page.locator('li', { hasText: 'Delta' }).getByRole('link', { name: 'remove' }).click();
  assert.equal(await page.locator('h1').textContent(), 'confirm delete');
  await page.getByRole('link', { name: 'cancel' }).click();
  await page.waitForURL(murelin.url('/pages'));
  assert.equal(titles().length, 4);
  await page.locator('li', { hasText: 'Delta' }).getByRole('link', { name: 'remove' }).click();
  await page.getByRole('button', { name: 'yes, delete' }).click();
  await page.waitForURL(murelin.url('/pages'));
  assert.deepEqual(titles(), ['Alpha', 'Beta', 'Gamma']);
});
