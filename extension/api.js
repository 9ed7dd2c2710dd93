// Talking to the Murelin server: the saved settings, one request function that turns every way a
// request can fail into a sentence the user can act on, and the few API calls the extension
// makes. Loaded by the background script, the popup and the options page alike.
(() => {
'use strict';

// Chromium names the API chrome, Firefox browser (and chrome too); both return promises here.
const ext = globalThis.browser ?? globalThis.chrome;

const DEFAULT_SERVER = 'http://localhost:8080';

// A failed request: kind is one of "setup" (nothing configured yet), "network" (no answer),
// "certificate" (the server's certificate is not trusted), "token" (refused token), "read-only"
// (a read-only token asked to write), "scheme" (an https address where Murelin speaks plain
// http), "not-found", "blocked" (the site refuses automated access: a manual entry is possible)
// or "server" (any other answer); message is the line to show.
class MurelinError extends Error {
  constructor(kind, message, status = 0) {
    super(message);
    this.kind = kind;
    this.status = status;
  }
}

// The server address without a trailing slash, and the token ('' when none is set).
async function loadSettings() {
  const stored = await ext.storage.local.get({ server: DEFAULT_SERVER, token: '' });
  return { server: normaliseServer(stored.server) || DEFAULT_SERVER, token: (stored.token || '').trim() };
}

// "http://host:port" from what the user typed (a trailing slash or path is dropped); '' when the
// text is not an http(s) address.
function normaliseServer(text) {
  let value = String(text || '').trim();
  if (value === '') return '';
  if (!/^[a-z][a-z0-9+.-]*:\/\//i.test(value)) value = 'http://' + value;
  try {
    const url = new URL(value);
    if (url.protocol !== 'http:' && url.protocol !== 'https:') return '';
    return url.origin;
  } catch {
    return '';
  }
}

// The host permission pattern for a server address ("https://host/*"; ports are not part of a
// match pattern).
function originPattern(server) {
  const url = new URL(server);
  return `${url.protocol}//${url.hostname}/*`;
}

// True for the servers the extension may reach from its install on (this computer, on any port).
function isBuiltInServer(server) {
  const host = new URL(server).hostname;
  return host === 'localhost' || host === '127.0.0.1';
}

// What the background script saw go wrong with the last request to the server, as the browser
// names it (net::ERR_CERT_AUTHORITY_INVALID, SEC_ERROR_UNKNOWN_ISSUER, ...), or ''.
async function lastNetworkError(server) {
  // The background script keeps the record itself; other pages ask it.
  if (typeof globalThis.localNetworkError === 'function') return globalThis.localNetworkError(server);
  try {
    const answer = await ext.runtime.sendMessage({ type: 'last-network-error', server });
    return (answer && answer.error) || '';
  } catch {
    return '';
  }
}

function isCertificateError(name) {
  return /CERT|SEC_ERROR|SSL_ERROR|MOZILLA_PKIX|INSECURE|TLS/i.test(name);
}

// True when an https server that failed with reason answers plain http on the same port: the
// user typed https:// for a Murelin that speaks http there. The handshake then fails as a
// protocol error (net::ERR_SSL_PROTOCOL_ERROR, SSL_ERROR_RX_RECORD_TOO_LONG), never as an
// untrusted certificate, which rules out a real https server. An opaque answer is enough: the
// question is only whether anything speaks http there.
async function answersPlainHttp(server, reason) {
  const url = new URL(server);
  if (url.protocol !== 'https:' || /CERT|SEC_ERROR|MOZILLA_PKIX/i.test(reason)) return false;
  url.protocol = 'http:';
  try {
    await fetch(url.origin + '/', { mode: 'no-cors', credentials: 'omit', cache: 'no-store', signal: AbortSignal.timeout(5000) });
    return true;
  } catch {
    return false;
  }
}

// One request to the server: path is absolute ("/api/pages"); body, when given, is sent as JSON.
// Resolves with the parsed JSON answer (or null for an empty one); rejects with MurelinError.
async function murelinFetch(path, { method = 'GET', body, settings, networkErrorLookup = lastNetworkError } = {}) {
  const { server, token } = settings ?? (await loadSettings());
  const headers = { Accept: 'application/json' };
  if (token) headers.Authorization = `Bearer ${token}`;
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  let response;
  try {
    response = await fetch(server + path, {
      method,
      headers,
      body: body === undefined ? undefined : JSON.stringify(body),
      credentials: 'omit',
      cache: 'no-store',
      redirect: 'manual',
    });
  } catch {
    const reason = await networkErrorLookup(server);
    if (await answersPlainHttp(server, reason)) {
      const plain = server.replace(/^https:/i, 'http:');
      throw new MurelinError('scheme',
        `Murelin answers on http://, not https://. Change the server address to ${plain} in the extension's options.`);
    }
    if (isCertificateError(reason)) {
      throw new MurelinError('certificate',
        `The certificate of ${server} is not trusted (${reason}). Import Murelin's certificate into ` +
        'this browser\'s trusted certificates (check its fingerprint against the one on Murelin\'s ' +
        'about page), or give Murelin a certificate from an authority the browser trusts.');
    }
    throw new MurelinError('network',
      `No answer from ${server}${reason ? ` (${reason})` : ''}. Is Murelin running there? ` +
      'Check the address in the extension\'s options.');
  }
  let data = null;
  const text = await response.text();
  if (text !== '') {
    try {
      data = JSON.parse(text);
    } catch {
      data = null;
    }
  }
  if (response.ok) return data;
  const reason = data && typeof data.error === 'string' ? data.error : '';
  if (response.type === 'opaqueredirect' || (response.status >= 300 && response.status < 400)) {
    throw new MurelinError('token',
      `${server} asked to sign in: the API token is missing or refused. ` +
      'Create a token on Murelin\'s customize page and paste it in the extension\'s options.', response.status);
  }
  if (response.status === 401) {
    throw new MurelinError('token', token
      ? 'Token refused. It may have been revoked: create a new token on Murelin\'s customize page and paste it in the extension\'s options.'
      : 'No API token set: create a token on Murelin\'s customize page and paste it in the extension\'s options.',
    401);
  }
  if (response.status === 403 && /read-only|only search and read/i.test(reason)) {
    throw new MurelinError('read-only',
      'This token is read-only: it can search but not save. Create a token without "read-only" on ' +
      'Murelin\'s customize page and paste it in the extension\'s options.', 403);
  }
  if (response.status === 404) throw new MurelinError('not-found', reason || 'Not found.', 404);
  if (data && data.manual_entry) throw new MurelinError('blocked', reason, response.status);
  // The add form's reasons begin with "Error: " already; others get it here.
  const line = reason === '' ? `Murelin answered ${response.status}.` : /^Error:/.test(reason) ? reason : `Error: ${reason}`;
  throw new MurelinError('server', line, response.status);
}

// The saved page for a URL, or null when it is not saved. Asked with missing=null, the server
// answers an unsaved URL with null rather than 404, which browsers would log as a failed load on
// every tab the extension asks about; an older server's 404 means the same.
async function findPage(url, options) {
  try {
    return await murelinFetch(`/api/pages?url=${encodeURIComponent(url)}&missing=null`, options);
  } catch (failure) {
    if (failure.kind === 'not-found') return null;
    throw failure;
  }
}

// Saves a URL (fetched and indexed by the server), or a manual entry when title and text are
// given. Resolves with the saved page.
function savePage(fields, options) {
  const body = { url: fields.url };
  if (fields.note) body.note = fields.note;
  if (fields.tags !== undefined && fields.tags !== '') body.tags = fields.tags;
  if (fields.title !== undefined && fields.text !== undefined) {
    body.title = fields.title;
    body.text = fields.text;
  }
  return murelinFetch('/api/pages', { method: 'POST', body, ...options });
}

function updatePage(id, fields, options) {
  return murelinFetch(`/api/pages/${id}`, { method: 'PATCH', body: fields, ...options });
}

function deletePage(id, options) {
  return murelinFetch(`/api/pages/${id}`, { method: 'DELETE', ...options });
}

// Tags as a list of trimmed, non-empty names from "a, b ,c".
function splitTags(text) {
  return String(text || '').split(',').map((tag) => tag.trim()).filter((tag) => tag !== '');
}

// True for the addresses Murelin can save.
function isSavable(url) {
  return typeof url === 'string' && /^https?:\/\//i.test(url);
}

globalThis.MurelinApi = {
  ext, DEFAULT_SERVER, MurelinError, loadSettings, normaliseServer, originPattern, isBuiltInServer,
  isCertificateError, murelinFetch, findPage, savePage, updatePage, deletePage, splitTags, isSavable,
};
})();
