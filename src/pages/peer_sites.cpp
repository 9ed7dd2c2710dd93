// Reading a peer's site list and storing it as the remote entries of a subscription.
#include <algorithm>
#include <exception>
#include <unordered_set>

#include "pages/sharing.h"
#include "semantic/embeddings.h"
#include "store/db.h"
#include "store/settings.h"
#include "store/subscription_store.h"
#include "store/time_text.h"

namespace murelin::handlers {

namespace {

// False for a null pointer, so a key that is absent fails here while one that is present with a
// null value passes.
bool text_or_null(const Value* value) { return value && (value->is_text() || value->is_null()); }

bool http_url(const std::string& url) { return url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0; }

std::string join_tags(const std::vector<std::string>& tags) {
  std::string text;
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (i) text += ",";
    text += tags[i];
  }
  return text;
}

struct WrittenEntry {
  std::int64_t id;
  std::string title;
  std::string note;
};

}  // namespace

// Rejects the whole site on the first member of a wrong type, so a caller gets a complete entry or
// nothing. url and title must be present, though title may be null; note and tags may be absent.
std::optional<PeerSite> _read_peer_site(const Value& site) {
  if (!site.is_map()) return std::nullopt;
  const Value* url = site.get("url");
  const Value* title = site.get("title");
  if (!url || !url->is_text() || !text_or_null(title)) return std::nullopt;
  PeerSite read;
  read.url = url->as_text();
  if (title->is_text()) read.title = title->as_text();
  if (const Value* note = site.get("note")) {
    if (!text_or_null(note)) return std::nullopt;
    if (note->is_text()) read.note = note->as_text();
  }
  if (const Value* tags = site.get("tags")) {
    // Unlike a null note, a null tags value is no list and rejects the site.
    if (!tags->is_list()) return std::nullopt;
    for (const Value& tag : tags->as_list()) {
      if (!tag.is_text()) return std::nullopt;
      read.tags.push_back(tag.as_text());
    }
  }
  return read;
}

// Returns a borrowed pointer, so answer must outlive its use. nullptr (absent or no list) differs
// from an empty list: _store_site_list skips its deletion for the first and runs it with nothing
// listed for the second.
const List* _peer_list(const Value& answer, const char* key) {
  const Value* member = answer.get(key);
  return member && member->is_list() ? &member->as_list() : nullptr;
}

std::optional<std::string> _peer_name(const Value& answer) {
  const Value* name = answer.get("name");
  if (name && name->is_text()) return name->as_text();
  return std::nullopt;
}

bool _peer_shares_search(const Value& answer) {
  const Value* search = answer.get("search");
  // Text such as "true" does not count; only a real boolean does.
  return search && search->is_bool() && search->as_bool();
}

// Returns how many sites were saved. The deletion, the saves and the sync record share one
// transaction, so an exception that escapes the block leaves before the commit.
std::int64_t _store_site_list(db::Connection& db, std::int64_t sub_id, const List* sites, const List* all_urls,
                              const std::string& remote_name, bool shares_search) {
  std::int64_t synced = 0;
  std::vector<WrittenEntry> written;
  {
    db::Transaction transaction(db);
    if (all_urls) {
      std::unordered_set<std::string> listed;
      for (const Value& url : *all_urls) {
        if (url.is_text()) listed.insert(url.as_text());
      }
      // Runs before the saves, so a site found in sites but not in all_urls is still stored by
      // this sync.
      db::delete_remote_entries_not_in(db, sub_id, listed);
    }
    if (sites) {
      // The limit applies to positions, not successes: a site skipped below uses up its place and
      // no later one replaces it.
      const std::size_t count = std::min<std::size_t>(sites->size(), static_cast<std::size_t>(MAX_API_SITES));
      db::RemoteEntryWriter writer(db);
      for (std::size_t i = 0; i < count; ++i) {
        auto site = _read_peer_site((*sites)[i]);
        if (!site || !http_url(site->url)) continue;
        try {
          const std::optional<std::int64_t> id = writer.save(sub_id, site->url, site->title, site->note, join_tags(site->tags));
          // Without an id there is nothing to attach a vector to, and the site is not counted.
          if (!id) continue;
          written.push_back({*id, site->title.value_or(""), site->note});
        } catch (const db::SqliteError&) {
          continue;  // this site is skipped; the others are still stored
        }
        ++synced;
      }
    }
    db::save_subscription_sync(db, sub_id, db::local_timestamp(), remote_name);
    // Only ever switches the permission on; a peer that does not share search leaves the stored
    // value as it was.
    if (shares_search) db::set_search_allowed(db, sub_id, true);
    transaction.commit();
  }
  // Vectors come after the entries are safely stored: each run of them commits on its own, and
  // a failure only leaves the entries it hits without a vector. The setting is read once per
  // sync.
  if (!written.empty() && settings::is_on(settings::SEMANTIC_SEARCH, db)) {
    std::vector<embeddings::RemoteEntryText> texts;
    texts.reserve(written.size());
    // Empties the strings in written, which is not read again; the result comes from synced.
    for (auto& entry : written) texts.push_back({entry.id, std::move(entry.title), std::move(entry.note)});
    try {
      embeddings::store_remote_embeddings_batch(texts, db);
    } catch (const std::exception&) {
    }
  }
  return synced;
}

}  // namespace murelin::handlers
