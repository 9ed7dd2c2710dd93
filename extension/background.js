// The background script (Chromium's service worker, Firefox's event page): the saved mark on the
// toolbar icon, the keyboard shortcut, the "Save link to Murelin" menu entry and the address-bar
// keyword. It asks the server nothing until a tab or the user needs an answer, so it starts
// cleanly when no server is set up yet.
'use strict';

// Chromium's worker loads the shared code itself; Firefox's event page lists it in the manifest.
if (typeof importScripts === 'function' && typeof globalThis.MurelinApi === 'undefined') {
  importScripts('api.js');
}

const { ext, loadSettings, findPage, savePage, isSavable } = globalThis.MurelinApi;

const MENU_SAVE_LINK = 'murelin-save-link';
// How long an answer about a URL is trusted before a tab showing it asks again; a save or delete
// made through the extension, and every answer the popup gets, update it at once.
const KNOWN_FOR_MS = 10 * 60 * 1000;
// A tab the user switches to asks again once its answer is this old: the page may have been
// saved or deleted elsewhere (the add form, a script, another device) meanwhile.
const ACTIVE_TAB_KNOWN_FOR_MS = 60 * 1000;
// After a failed look-up the server is not asked again for this long, so a server that is down
// costs one request per URL rather than one per tab switch.
const RETRY_AFTER_FAILURE_MS = 60 * 1000;
const MAX_KNOWN = 2000;

// ---- What the browser saw go wrong with requests to the server --------------------------------

const networkErrors = new Map();  // origin -> { error, at }

ext.webRequest.onErrorOccurred.addListener((details) => {
  try {
    networkErrors.set(new URL(details.url).origin, { error: details.error, at: Date.now() });
  } catch {
    // An address without an origin says nothing about the server.
  }
}, { urls: ['<all_urls>'] });

globalThis.localNetworkError = async (server) => {
  // The error event and the failed fetch arrive in either order: give the event a moment.
  await new Promise((resolve) => setTimeout(resolve, 50));
  const seen = networkErrors.get(server);
  return seen && Date.now() - seen.at < 10000 ? seen.error : '';
};

ext.runtime.onMessage.addListener((message, sender, sendResponse) => {
  if (!message || typeof message !== 'object') return false;
  if (message.type === 'last-network-error') {
    globalThis.localNetworkError(message.server).then((error) => sendResponse({ error }));
    return true;
  }
  if (message.type === 'page-changed') {
    // The popup saved, updated or deleted a page.
    remember(message.url, message.page ?? null).then(() => sendResponse({ ok: true }));
    return true;
  }
  if (message.type === 'last-failure') {
    ext.storage.session.get({ lastFailure: null }).then(({ lastFailure }) => sendResponse({ lastFailure }));
    return true;
  }
  if (message.type === 'clear-failure') {
    clearFailure().then(() => sendResponse({ ok: true }));
    return true;
  }
  return false;
});

// ---- What is known about each URL ---------------------------------------------------------------

// url -> { saved: bool, id, at } or { failed: true, at }. Kept in session storage too, so a
// restarted service worker does not ask again about the URLs it already knows.
let known = null;

async function knownUrls() {
  if (known === null) {
    const { knownUrls: stored } = await ext.storage.session.get({ knownUrls: {} });
    known = new Map(Object.entries(stored || {}));
  }
  return known;
}

async function persistKnown() {
  const map = await knownUrls();
  while (map.size > MAX_KNOWN) map.delete(map.keys().next().value);
  await ext.storage.session.set({ knownUrls: Object.fromEntries(map) });
}

// Records what a save, update or delete left: page is the saved page, or null when deleted.
// Both the tab's URL and the page's canonical URL are recorded, and every tab showing either is
// marked again.
async function remember(url, page) {
  const map = await knownUrls();
  const entry = page ? { saved: true, id: page.id, at: Date.now() } : { saved: false, at: Date.now() };
  const urls = new Set([url]);
  if (page && page.url) urls.add(page.url);
  for (const each of urls) {
    map.delete(each);
    map.set(each, entry);
  }
  await persistKnown();
  const tabs = await ext.tabs.query({});
  for (const tab of tabs) {
    if (urls.has(tab.url)) showMark(tab.id, entry);
  }
}

// Look-ups under way, by URL: a navigation reports a new URL and then its completion, and both
// share one request.
const asking = new Map();

// The state of a URL: from what is known when it is younger than knownFor (and, after a failure,
// than RETRY_AFTER_FAILURE_MS), else asked of the server once.
async function stateOf(url, { force = false, knownFor = KNOWN_FOR_MS } = {}) {
  const map = await knownUrls();
  const entry = map.get(url);
  const age = entry ? Date.now() - entry.at : Infinity;
  if (!force && entry && age < Math.min(knownFor, entry.failed ? RETRY_AFTER_FAILURE_MS : KNOWN_FOR_MS)) return entry;
  if (asking.has(url)) return asking.get(url);
  const question = askServer(url, map).finally(() => asking.delete(url));
  asking.set(url, question);
  return question;
}

async function askServer(url, map) {
  let fresh;
  try {
    const page = await findPage(url);
    fresh = page ? { saved: true, id: page.id, at: Date.now() } : { saved: false, at: Date.now() };
  } catch {
    fresh = { failed: true, at: Date.now() };
  }
  map.delete(url);
  map.set(url, fresh);
  await persistKnown();
  return fresh;
}

// ---- The mark on the toolbar icon -----------------------------------------------------------------

function showMark(tabId, entry) {
  const saved = Boolean(entry && entry.saved);
  ext.action.setBadgeText({ tabId, text: saved ? '✓' : '' }).catch(() => {});
  if (saved) ext.action.setBadgeBackgroundColor({ tabId, color: '#1a7f37' }).catch(() => {});
  ext.action.setTitle({ tabId, title: saved ? 'Murelin: saved' : 'Murelin' }).catch(() => {});
}

function showFailureMark(tabId, message) {
  ext.action.setBadgeText({ tabId, text: '!' }).catch(() => {});
  ext.action.setBadgeBackgroundColor({ tabId, color: '#b42318' }).catch(() => {});
  ext.action.setTitle({ tabId, title: `Murelin: ${message}` }).catch(() => {});
}

async function markTab(tab, options) {
  if (!tab || tab.id === undefined || !isSavable(tab.url)) {
    if (tab && tab.id !== undefined) showMark(tab.id, null);
    return;
  }
  const entry = await stateOf(tab.url, options);
  showMark(tab.id, entry);
}

ext.tabs.onUpdated.addListener((tabId, changeInfo, tab) => {
  // A navigation clears the tab's own badge in Chromium: set it again from what is known, and
  // ask the server only about a URL not seen before.
  if (changeInfo.url !== undefined || changeInfo.status === 'complete') markTab(tab).catch(() => {});
});

ext.tabs.onActivated.addListener(({ tabId }) => {
  ext.tabs.get(tabId).then((tab) => markTab(tab, { knownFor: ACTIVE_TAB_KNOWN_FOR_MS })).catch(() => {});
});

// ---- Saving without the popup -----------------------------------------------------------------------

async function recordFailure(url, message) {
  await ext.storage.session.set({ lastFailure: { url, message, at: Date.now() } });
}

async function clearFailure() {
  await ext.storage.session.remove('lastFailure');
}

// Saves url and marks the tab; a failure leaves a red mark whose title says why, and the popup
// shows the same line the next time it opens.
async function saveWithoutPopup(url, tab) {
  const tabId = tab && tab.id !== undefined ? tab.id : undefined;
  if (!isSavable(url)) {
    const message = 'Only http and https pages can be saved.';
    await recordFailure(url || '', message);
    if (tabId !== undefined) showFailureMark(tabId, message);
    return { ok: false, message };
  }
  try {
    const page = await savePage({ url });
    await clearFailure();
    await remember(url, page);
    return { ok: true, page };
  } catch (failure) {
    const message = failure.kind === 'blocked'
      ? `${failure.message} Open the Murelin button to save it by hand.`
      : failure.message;
    await recordFailure(url, message);
    if (tabId !== undefined) showFailureMark(tabId, message);
    return { ok: false, message };
  }
}

async function saveCurrentTab() {
  const [tab] = await ext.tabs.query({ active: true, lastFocusedWindow: true });
  if (!tab) return { ok: false, message: 'No tab to save.' };
  return saveWithoutPopup(tab.url, tab);
}

ext.commands.onCommand.addListener((command) => {
  if (command === 'save-page') saveCurrentTab().catch(() => {});
});

function createMenu() {
  ext.contextMenus.removeAll(() => {
    ext.contextMenus.create({ id: MENU_SAVE_LINK, title: 'Save link to Murelin', contexts: ['link'] }, () => {
      // Read the error so that a duplicate from a race does not show as unchecked.
      void ext.runtime.lastError;
    });
  });
}

ext.runtime.onInstalled.addListener(createMenu);
ext.runtime.onStartup.addListener(createMenu);

async function onMenuClick(info, tab) {
  if (info.menuItemId !== MENU_SAVE_LINK) return null;
  return saveWithoutPopup(info.linkUrl, tab);
}

ext.contextMenus.onClicked.addListener((info, tab) => {
  onMenuClick(info, tab).catch(() => {});
});

// ---- The address-bar keyword ----------------------------------------------------------------------

function escapeMarkup(text) {
  return String(text).replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&apos;' })[c]);
}

// Chromium reads suggestion descriptions as markup, Firefox as plain text.
const descriptionsAreMarkup = typeof globalThis.browser === 'undefined';

ext.omnibox.setDefaultSuggestion({ description: 'Search Murelin for %s' });

let suggestTimer = null;
let suggestRound = 0;

const MAX_SUGGESTIONS = 6;

// The saved pages that match what is typed, best first: each suggestion's content is the page's
// address, so choosing it opens the page; Enter on the text itself searches for it.
async function suggestionsFor(text) {
  if (text.trim() === '') return [];
  const { server, token } = await loadSettings();
  const headers = token ? { Authorization: `Bearer ${token}` } : {};
  const response = await fetch(`${server}/api/search?q=${encodeURIComponent(text)}`, { headers, credentials: 'omit' });
  if (!response.ok) return [];
  const answer = await response.json();
  const results = answer && Array.isArray(answer.results) ? answer.results : [];
  return results.filter((result) => result && isSavable(result.url)).slice(0, MAX_SUGGESTIONS).map((result) => {
    const title = typeof result.title === 'string' && result.title !== '' ? result.title : result.url;
    const description = descriptionsAreMarkup
      ? `${escapeMarkup(title)} <url>${escapeMarkup(result.url)}</url>`
      : `${title} (${result.url})`;
    return { content: result.url, description };
  });
}

ext.omnibox.onInputChanged.addListener((text, suggest) => {
  // One request once typing pauses, not one per key; only the newest answer is shown.
  clearTimeout(suggestTimer);
  const round = ++suggestRound;
  suggestTimer = setTimeout(() => {
    suggestionsFor(text).then((list) => {
      if (round === suggestRound) suggest(list);
    }).catch(() => {});
  }, 150);
});

async function openSearch(text, disposition) {
  const { server } = await loadSettings();
  return openIn(`${server}/?q=${encodeURIComponent(text)}`, disposition);
}

// Opens url where the address bar's disposition says.
function openIn(url, disposition) {
  if (disposition === 'newForegroundTab') return ext.tabs.create({ url });
  if (disposition === 'newBackgroundTab') return ext.tabs.create({ url, active: false });
  return ext.tabs.update({ url });
}

// A chosen suggestion arrives as its content, a page's address: that page opens. Anything else
// is what the user typed, and is searched for.
function onInputEntered(text, disposition) {
  const typed = text.trim();
  if (isSavable(typed) && !/\s/.test(typed)) return openIn(typed, disposition);
  return openSearch(text, disposition);
}

ext.omnibox.onInputEntered.addListener((text, disposition) => {
  onInputEntered(text, disposition).catch(() => {});
});

// For the browser suite, which cannot press browser shortcuts or open menus headless: the same
// functions the listeners call.
globalThis.murelinBackground = {
  saveCurrentTab, onMenuClick, suggestionsFor, openSearch, onInputEntered, stateOf, markTab, knownUrls,
};
