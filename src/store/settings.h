// The settings registry: every key of the settings table once, as each of its readers sees it.
//
// A reader never spells a key or its default itself: it names one SettingKey below, which
// carries the key and the default that reader uses when no row exists. Most keys have one
// default for every reader. Two keys have one constant per reader role, named for the role
// (semantic_search and use_reranker), so the default a reader gets follows from the name it
// picks.
//
// Every read either borrows a pooled connection for the call or runs on the caller's
// connection (which it never returns, closes or commits on). Writes borrow their own connection
// and commit (db::set_setting). Failures (SqliteError) go to the caller. Callable from any thread.
#pragma once

#include <string>
#include <string_view>

#include "store/sqlite.h"

namespace murelin::settings {

// A key as one reader sees it: its name in the settings table, and the value that reader takes
// when no row exists. A stored empty text is a value, not an absent row.
struct SettingKey {
  std::string_view name;
  std::string_view reader_default;
};

// A public Reticulum transport node that takes TCP clients on its port 4242 (a community entry
// point listed in the Reticulum manual).
inline constexpr const char* DEFAULT_TRANSPORT_HOST = "reticulum.betweentheborders.com";
inline constexpr int DEFAULT_TRANSPORT_PORT = 4242;

// The name of this search engine, for every reader (pages, template, site-list API).
inline constexpr SettingKey SITE_NAME{"site_name", "murelin"};
// The user's page template; empty means the default template, for every reader.
inline constexpr SettingKey CUSTOM_TEMPLATE{"custom_template", ""};
// Whether the site list is shared ("1"); off until the user turns it on, for every reader.
inline constexpr SettingKey SHARING_ENABLED{"sharing_enabled", "0"};
// Whether subscribers may search the text of the saved pages over the mesh ("1"); off until the
// user turns it on, for every reader.
inline constexpr SettingKey SHARE_SEARCH{"share_search", "0"};

// semantic_search: every reader counts an absent row as on, so that a new database embeds and
// ranks by meaning as soon as a model can be had, start-up loads the index of the pages saved
// before, and the settings page shows the box ticked (saving it unchanged keeps it on). The
// role names stay so that each reader still says which one it is.
// use_reranker: search counts an absent row as on; start-up and the settings page count it as
// off, since the reranker is a model the user places by hand.
inline constexpr SettingKey SEMANTIC_SEARCH{"semantic_search", "1"};
inline constexpr SettingKey SEMANTIC_SEARCH_AT_PRELOAD{"semantic_search", "1"};
inline constexpr SettingKey SEMANTIC_SEARCH_ON_SETTINGS_PAGE{"semantic_search", "1"};
inline constexpr SettingKey USE_RERANKER_IN_SEARCH{"use_reranker", "1"};
inline constexpr SettingKey USE_RERANKER_AT_PRELOAD{"use_reranker", "0"};
inline constexpr SettingKey USE_RERANKER_ON_SETTINGS_PAGE{"use_reranker", "0"};

// Half-precision embeddings; off for every reader (embedding output and settings page).
inline constexpr SettingKey COMPRESS_EMBEDDINGS{"compress_embeddings", "0"};
// The Reticulum transport node, for start-up, the configuration writer and the settings page.
// The port is the text as the user typed it; readers convert it.
inline constexpr SettingKey TRANSPORT_HOST{"transport_host", DEFAULT_TRANSPORT_HOST};
inline constexpr SettingKey TRANSPORT_PORT{"transport_port", "4242"};
// This node's own destination hash, written at every start; empty until then.
inline constexpr SettingKey DEST_HASH{"dest_hash", ""};
// The bookmarklet's token; empty until the bookmark-token getter makes one.
inline constexpr SettingKey BOOKMARK_TOKEN{"bookmark_token", ""};
// The identifier of this database that its vector index file carries; empty until the first
// start that uses semantic search makes one.
inline constexpr SettingKey DATABASE_ID{"database_id", ""};
// "current/total" of a running re-index, or empty.
inline constexpr SettingKey REINDEX_PROGRESS{"reindex_progress", ""};
// The fetch of missing readable copies (library/copy_runner.h): empty while none runs, else the
// largest page id the run has tried.
inline constexpr SettingKey READABLE_COPY_FETCH_AFTER{"readable_copy_fetch_after", ""};

// Network access from other devices (store/password.h, store/session_store.h): the address and
// port of the HTTPS listener ("" keeps it off), the user's own certificate and key files ("" for
// the generated ones), further host names the listener answers to (separated by commas or
// spaces), the argon2id string of the sign-in password ("" until one is set), and the SHA-256
// fingerprint of the certificate in use, written at every start ("" when network access is off).
inline constexpr SettingKey LISTEN_ADDRESS{"listen_address", ""};
inline constexpr SettingKey TLS_CERT{"tls_cert", ""};
inline constexpr SettingKey TLS_KEY{"tls_key", ""};
inline constexpr SettingKey ALLOWED_HOSTS{"allowed_hosts", ""};
inline constexpr SettingKey PASSWORD_HASH{"password_hash", ""};
inline constexpr SettingKey TLS_FINGERPRINT{"tls_fingerprint", ""};

// The stored value of the key, or its reader's default when no row exists.
std::string get(const SettingKey& key);
std::string get(const SettingKey& key, db::Connection& db);
// True when the stored value, or the reader's default, is "1"; any other value is off.
bool is_on(const SettingKey& key);
bool is_on(const SettingKey& key, db::Connection& db);
// Stores and commits value under the key's name (the reader's default plays no part).
void set(const SettingKey& key, const std::string& value);

}  // namespace murelin::settings
