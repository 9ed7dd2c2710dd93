// The options page: the server address and the API token, and a test that says how many pages
// the library holds or exactly what is wrong.
'use strict';

const { ext, DEFAULT_SERVER, loadSettings, normaliseServer, originPattern, isBuiltInServer, murelinFetch } = globalThis.MurelinApi;

const $ = (id) => document.getElementById(id);

// tone: 'error' for a failure, 'ok' for a connection that can do everything, '' otherwise.
function say(text, { tone = '' } = {}) {
  $('result').textContent = text;
  $('result').classList.toggle('error', tone === 'error');
  $('result').classList.toggle('ok', tone === 'ok');
}

function countText(total) {
  return `${total} ${total === 1 ? 'page' : 'pages'}`;
}

// What the connection gives: the page count, and whether the token may save; full is true when
// it may.
async function testConnection(settings) {
  const listing = await murelinFetch('/api/pages?limit=1', { settings });
  const total = listing && Number.isInteger(listing.total) ? listing.total : 0;
  const connected = `Connected: ${countText(total)}`;
  if (!settings.token) {
    return { full: false, text: `${connected}. No API token set: searching works, but saving pages needs a token ` +
      'from Murelin\'s customize page.' };
  }
  // A change that names no page tells a read-only token (refused before any page is looked
  // for) from one that may save (no such page), and changes nothing either way.
  let readOnly = false;
  try {
    await murelinFetch('/api/pages/0', { method: 'PATCH', body: {}, settings });
  } catch (failure) {
    readOnly = failure.kind === 'read-only';
  }
  if (readOnly) {
    return { full: false, text: `${connected}. This token is read-only: it can search but not save. Create a token ` +
      'without "read-only" on Murelin\'s customize page to save pages.' };
  }
  return { full: true, text: connected };
}

function onSubmit(event) {
  event.preventDefault();
  const server = normaliseServer($('server').value) || ($('server').value.trim() === '' ? DEFAULT_SERVER : '');
  const token = $('token').value.trim();
  if (!server) {
    say('The server address must start with http:// or https://, such as http://localhost:8080.', { tone: 'error' });
    return;
  }
  // The browser asks the user for a server beyond this computer now, while the click counts as
  // the user's own gesture: requested later, the request would be refused.
  const granted = isBuiltInServer(server)
    ? Promise.resolve(true)
    : ext.permissions.request({ origins: [originPattern(server)] });
  $('test').disabled = true;
  say('Testing…');
  granted.then(async (allowed) => {
    if (!allowed) {
      say(`Without permission to reach ${server} the extension cannot talk to Murelin there.`, { tone: 'error' });
      return;
    }
    const settings = { server, token };
    await ext.storage.local.set(settings);
    $('server').value = server;
    try {
      const { full, text } = await testConnection(settings);
      say(text, { tone: full ? 'ok' : '' });
    } catch (failure) {
      say(failure.message, { tone: 'error' });
    }
  }).catch((failure) => {
    say(`Could not ask for permission to reach ${server}: ${failure.message || failure}`, { tone: 'error' });
  }).finally(() => {
    $('test').disabled = false;
  });
}

loadSettings().then(({ server, token }) => {
  $('server').value = server;
  $('token').value = token;
});
$('options-form').addEventListener('submit', onSubmit);
