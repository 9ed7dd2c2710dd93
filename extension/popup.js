// The popup on the current tab: whether its page is saved, its title, note and tags, and Save,
// Update and Delete. Every outcome, good or bad, ends as a line in the popup.
'use strict';

const { ext, MurelinError, loadSettings, findPage, savePage, updatePage, deletePage, splitTags, isSavable } = globalThis.MurelinApi;

const $ = (id) => document.getElementById(id);

let tab = null;
let page = null;       // the saved page, or null
let manual = false;    // the manual-entry fields are showing
let knownTags = [];
// The title the form offered for an unsaved page (the tab's): a different one was typed by the
// user and wins over the title Murelin fetches.
let offeredTitle = '';
// Delete asks for a second click; this is the pending first one's timer, or null.
let deleteArmed = null;
const DELETE_CONFIRM_MS = 5000;

function say(text, { error = false } = {}) {
  const line = $('message');
  line.textContent = text;
  line.classList.toggle('error', error);
}

function disarmDelete() {
  clearTimeout(deleteArmed);
  deleteArmed = null;
  $('delete').textContent = 'Delete';
}

function showState() {
  disarmDelete();
  const state = $('state');
  state.textContent = page ? 'Saved in Murelin' : 'Not saved yet';
  state.classList.toggle('saved', Boolean(page));
  $('save').hidden = Boolean(page);
  $('update').hidden = !page;
  $('delete').hidden = !page;
  $('manual').hidden = !manual;
  $('manual-text').required = manual;
  $('save').textContent = manual ? 'Save by hand' : 'Save';
}

function fillForm() {
  $('page-form').hidden = false;
  $('url').textContent = page ? page.url : tab.url;
  offeredTitle = page ? '' : (tab.title || '').trim();
  $('title').value = page ? (page.title || '') : offeredTitle;
  $('note').value = page ? (page.note || '') : '';
  $('tags').value = page && Array.isArray(page.tags) ? page.tags.join(', ') : '';
  showState();
}

// The tab the popup is about: the one named in the address (?tab=ID, when the popup is opened as
// a page of its own), else the active tab of the last focused window.
async function currentTab() {
  const named = Number(new URLSearchParams(location.search).get('tab'));
  if (Number.isInteger(named) && named > 0) return ext.tabs.get(named);
  const [active] = await ext.tabs.query({ active: true, lastFocusedWindow: true });
  return active;
}

// Completion of the tag being typed (after the last comma) from the library's tags.
function offerTags() {
  const text = $('tags').value;
  const cut = text.lastIndexOf(',');
  const before = cut === -1 ? '' : text.slice(0, cut + 1) + ' ';
  const typed = (cut === -1 ? text : text.slice(cut + 1)).trim().toLowerCase();
  const already = new Set(splitTags(text.slice(0, cut === -1 ? 0 : cut)).map((tag) => tag.toLowerCase()));
  const list = $('tag-list');
  list.replaceChildren();
  for (const tag of knownTags) {
    if (already.has(tag) || !tag.startsWith(typed)) continue;
    const option = document.createElement('option');
    option.value = before + tag;
    list.append(option);
    if (list.childElementCount >= 20) break;
  }
}

async function loadTags() {
  try {
    const tags = await globalThis.MurelinApi.murelinFetch('/api/tags');
    knownTags = Array.isArray(tags) ? tags.map((tag) => tag.name).filter((name) => typeof name === 'string') : [];
    offerTags();
  } catch {
    // Completion is a help only; the page's own state reports a server that cannot be reached.
  }
}

async function tellBackground(url, savedPage) {
  try {
    await ext.runtime.sendMessage({ type: 'page-changed', url, page: savedPage });
  } catch {
    // The mark is refreshed the next time the tab changes.
  }
}

function busy(on) {
  for (const id of ['save', 'update', 'delete']) $(id).disabled = on;
}

function failureLine(failure) {
  return failure instanceof MurelinError ? failure.message : `Error: ${failure.message || failure}`;
}

async function onSave() {
  busy(true);
  say(manual ? 'Saving…' : 'Fetching and indexing…');
  const fields = { url: tab.url, note: $('note').value.trim(), tags: $('tags').value.trim() };
  if (manual) {
    fields.title = $('title').value.trim();
    fields.text = $('manual-text').value.trim();
  }
  const typedTitle = $('title').value.trim();
  try {
    page = await savePage(fields);
    const wasManual = manual;
    manual = false;
    // Murelin saves the title it fetched; one the user typed over the offered one replaces it.
    let titleFailure = null;
    if (!wasManual && typedTitle !== '' && typedTitle !== offeredTitle && typedTitle !== page.title) {
      try {
        page = await updatePage(page.id, { title: typedTitle });
      } catch (failure) {
        titleFailure = failure;
      }
    }
    await tellBackground(tab.url, page);
    fillForm();
    if (titleFailure) {
      $('title').value = typedTitle;
      say(`Indexed: ${page.url}, but the title you typed was not kept: ${failureLine(titleFailure)}`, { error: true });
    } else {
      say(wasManual ? `Added manually: ${page.title || page.url}` : `Indexed: ${page.url}`);
    }
  } catch (failure) {
    if (failure.kind === 'blocked' && !manual) {
      manual = true;
      showState();
      say(failure.message || 'This site blocks automated access.', { error: true });
    } else {
      say(failureLine(failure), { error: true });
    }
  } finally {
    busy(false);
  }
}

async function onUpdate() {
  busy(true);
  say('Saving…');
  try {
    page = await updatePage(page.id, { title: $('title').value.trim(), note: $('note').value.trim(), tags: splitTags($('tags').value) });
    await tellBackground(tab.url, page);
    fillForm();
    say('Updated.');
  } catch (failure) {
    say(failureLine(failure), { error: true });
  } finally {
    busy(false);
  }
}

// The first click asks for a second one within a few seconds; the second removes the page with
// its note and tags.
async function onDelete() {
  if (deleteArmed === null) {
    $('delete').textContent = 'Delete? click again';
    deleteArmed = setTimeout(disarmDelete, DELETE_CONFIRM_MS);
    return;
  }
  disarmDelete();
  busy(true);
  try {
    await deletePage(page.id);
    page = null;
    await tellBackground(tab.url, null);
    fillForm();
    say('Deleted.');
  } catch (failure) {
    say(failureLine(failure), { error: true });
  } finally {
    busy(false);
  }
}

async function showLastFailure() {
  try {
    const { lastFailure } = await ext.runtime.sendMessage({ type: 'last-failure' });
    if (!lastFailure) return;
    const line = $('failure');
    line.textContent = `Last save${lastFailure.url ? ` of ${lastFailure.url}` : ''} failed: ${lastFailure.message}`;
    line.hidden = false;
    await ext.runtime.sendMessage({ type: 'clear-failure' });
  } catch {
    // Nothing recorded.
  }
}

async function start() {
  const { server } = await loadSettings();
  $('open-murelin').href = server + '/';
  $('open-options').addEventListener('click', (event) => {
    event.preventDefault();
    ext.runtime.openOptionsPage();
  });
  $('tags').addEventListener('input', offerTags);
  $('page-form').addEventListener('submit', (event) => {
    event.preventDefault();
    if (page) onUpdate(); else onSave();
  });
  $('delete').addEventListener('click', onDelete);
  await showLastFailure();

  tab = await currentTab();
  if (!tab || !isSavable(tab.url)) {
    $('state').textContent = 'Only http and https pages can be saved.';
    return;
  }
  loadTags();
  try {
    page = await findPage(tab.url);
    fillForm();
    // What the popup just learnt is fresher than the mark on the icon: correct it now.
    tellBackground(tab.url, page);
  } catch (failure) {
    $('state').textContent = 'Could not ask Murelin';
    say(failureLine(failure), { error: true });
  }
}

start();
