// The subscriptions page and the actions behind its buttons: subscribe by destination hash,
// browse a peer's sites, import chosen ones, switch auto-sync, remove.
#include <algorithm>
#include <exception>
#include <unordered_map>
#include <unordered_set>

#include "base/errors.h"
#include "base/hex.h"
#include "base/text.h"
#include "library/index.h"
#include "mesh/mesh_node.h"
#include "mesh/rns_client.h"
#include "pages/handlers.h"
#include "pages/page_text.h"
#include "pages/sharing.h"
#include "store/db.h"
#include "store/page_store.h"
#include "store/subscription_store.h"
#include "store/tag_store.h"
#include "web/csrf.h"
#include "web/responses.h"
#include "web/templates.h"

namespace murelin::handlers {

using templates::esc;

namespace {

constexpr const char* CARD_STYLE = "border:1px solid #ddd;border-radius:4px;padding:0.9rem 1rem;margin-bottom:0.75rem";
constexpr const char* ACTIONS_STYLE =
    "display:flex;gap:0.5rem;align-items:center;flex-wrap:wrap;margin-top:0.7rem";

// action and button go into the markup as they are, so callers pass only fixed text and numeric
// ids. Changes are sent as POST with the CSRF field and not as plain links.
std::string inline_form(const std::string& action, const std::string& button) {
  return "<form method=\"post\" action=\"" + action + "\" style=\"display:inline\">" + _csrf_field() + "<button>" +
         button + "</button></form>";
}

// Name, hash and time are escaped here; the id is printed from an integer and needs no escaping.
// Browsing is a plain link, while the actions that change something are forms.
std::string subscription_card(const db::Subscription& row) {
  const std::string id = std::to_string(row.id);
  const std::string& name = row.name;
  const std::string& last_sync = row.last_sync;
  std::string html = std::string("<div style=\"") + CARD_STYLE + "\">";
  html += "<div style=\"margin-bottom:0.4rem\"><b>" + (name.empty() ? std::string("unknown") : esc(name)) + "</b></div>";
  html += "<div><small>" + esc(row.dest_hash) + "</small></div>";
  html += "<div style=\"margin-top:0.4rem;font-size:0.85rem;color:#606060\">last sync: " +
          (last_sync.empty() ? std::string("never") : esc(last_sync)) + "</div>";
  html += std::string("<div style=\"") + ACTIONS_STYLE + "\">";
  html += "<a href=\"/subscriptions/browse/" + id + "\">browse</a>";
  html += inline_form("/subscriptions/sync/" + id, "sync now");
  // The label shows the present state, not what a press will do: "auto-sync: on" turns it off.
  html += inline_form("/subscriptions/autosync/" + id,
                      std::string("auto-sync: ") + (row.auto_sync ? "on" : "off"));
  html += inline_form("/subscriptions/delete/" + id, "remove");
  html += "</div></div>";
  return html;
}

// The common shape for stored entries and for a peer's fresh answer, so that the browse page lists
// both with the same code.
struct ListedSite {
  std::string url;
  std::string title;
  std::string note;
  std::vector<std::string> tags;
};

// Splits at commas and drops empty pieces, without trimming blanks: "a,,b," gives "a" and "b", and
// "" gives nothing.
std::vector<std::string> split_tags(const std::string& text) {
  std::vector<std::string> tags;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    // The last piece has no comma after it. Taking the end of the text instead moves start to size
    // + 1, which ends the loop.
    if (comma == std::string::npos) comma = text.size();
    if (comma > start) tags.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return tags;
}

// The checkbox carries the url itself under the name "urls", repeated for each item;
// handle_subscription_pick reads the ticked ones back with body.all("urls"). All text from the
// peer is escaped.
std::string new_item(const ListedSite& site) {
  std::string html = "<li><label><input type=\"checkbox\" name=\"urls\" value=\"" + esc(site.url) + "\"> " +
                     esc(site.title);
  if (!site.note.empty()) html += " — <em>" + esc(site.note) + "</em>";
  if (!site.tags.empty()) {
    html += " ";
    for (std::size_t i = 0; i < site.tags.size(); ++i) {
      if (i) html += " ";
      html += "[" + esc(site.tags[i]) + "]";
    }
  }
  html += " <small>(" + esc(site.url) + ")</small></label></li>";
  return html;
}

// Has no checkbox, so a page that is already saved cannot be picked again from the list.
std::string saved_item(const ListedSite& site) {
  return "<li style=\"opacity:0.5\">" + esc(site.title) + " <small>(" + esc(site.url) + ")</small> — already indexed</li>";
}

// Both the browse page and "import all new" use this set, so they agree on what is new. It holds
// at most MAX_BROWSE urls; a saved page beyond those counts as new.
std::unordered_set<std::string> local_urls(db::Connection& db) {
  std::vector<std::string> urls = db::list_page_urls(db, MAX_BROWSE);
  return {std::make_move_iterator(urls.begin()), std::make_move_iterator(urls.end())};
}

}  // namespace

// Also the landing page of the other handlers, which pass their outcome as msg. msg is inserted as
// HTML, so a caller must escape any text from a peer or a user before passing it.
Response handle_subscriptions(const std::string& msg) {
  std::string html = "<h1>subscriptions</h1>";
  html += "<form method=\"post\" action=\"/subscriptions/add\">" + _csrf_field() +
          "<input type=\"text\" name=\"dest_hash\" placeholder=\"destination hash\" size=\"40\"> "
          "<button>subscribe</button></form>";
  html += "<p><small>or <a href=\"/add?type=subscribe\">subscribe to an instance</a></small></p>";
  html += "<p>" + msg + "</p>";
  html += "<hr>";
  // Collected before anything is written, so that "sync all" appears only when there is at least
  // one subscription.
  std::string cards;
  {
    auto conn = db::get_db();
    for (const db::Subscription& subscription : db::list_subscriptions(*conn)) cards += subscription_card(subscription);
  }
  if (!cards.empty()) {
    html += cards;
    html += "<form method=\"post\" action=\"/subscriptions/syncall\">" + _csrf_field() + "<button>sync all</button></form>";
  }
  html += "<br><a href=\"/\">back</a>";
  return _respond(html);
}

Response handle_subscription_add(const FormFields& body) {
  std::string dest_hash = std::string(trim(body.first("dest_hash", "")));
  // Hashes are often written in angle brackets. "<", 32 digits and ">" make 34 characters, and the
  // length check below expects the 32 that remain.
  std::erase(dest_hash, '<');
  std::erase(dest_hash, '>');
  if (dest_hash.empty() || dest_hash.size() != 32) {
    return handle_subscriptions("Enter a valid 32-character destination hash.");
  }
  if (!is_hex(dest_hash)) return handle_subscriptions("Invalid destination hash (must be hex).");

  std::string name;
  try {
    // The peer is asked before anything is stored, so a subscription is saved only after a usable
    // answer. No database connection is held during the slow mesh request.
    Value answer = rns_client::fetch_remote_sites(app::mesh_stack(), dest_hash);
    if (!answer.is_map()) return handle_subscriptions("Could not reach that instance.");
    name = _peer_name(answer).value_or("");
  } catch (const PermissionDenied&) {
    return handle_subscriptions("That instance has sharing disabled.");
  } catch (const std::exception&) {
    return handle_subscriptions("Could not reach that instance.");
  }

  {
    auto conn = db::get_db();
    // Only the hash and the name are kept; the sites in the answer are not stored. Until a
    // synchronisation fills the remote entries, the browse page asks the peer again.
    db::save_subscription(*conn, dest_hash, name);
    conn->commit();
  }
  return handle_subscriptions("Subscribed to " + esc(name.empty() ? dest_hash : name) + ".");
}

// Lists the entries stored by earlier synchronisations and asks the peer only when there are none.
// What is fetched that way is shown but not stored. Everything needed from the database is copied
// out in the first block, so the connection is free before the mesh request.
Response handle_subscription_browse(std::int64_t sub_id) {
  std::string dest_hash;
  std::string name;
  std::unordered_set<std::string> local;
  std::vector<ListedSite> listed;
  {
    auto conn = db::get_db();
    std::optional<db::Subscription> subscription = db::find_subscription(*conn, sub_id);
    if (!subscription) return _error(404);
    dest_hash = subscription->dest_hash;
    name = subscription->name;
    local = local_urls(*conn);
    for (db::RemoteEntry& entry : db::list_remote_entries(*conn, sub_id, MAX_BROWSE)) {
      listed.push_back({std::move(entry.url), std::move(entry.title), std::move(entry.note), split_tags(entry.tags)});
    }
  }

  if (listed.empty()) {
    Value answer;
    try {
      answer = rns_client::fetch_remote_sites(app::mesh_stack(), dest_hash);
    } catch (const PermissionDenied&) {
      return handle_subscriptions("That instance has sharing disabled.");
    } catch (const std::exception&) {
      return handle_subscriptions("Could not fetch sites from that instance.");
    }
    // An answer without a usable list is no error: the page then shows 0 sites.
    if (const List* sites = _peer_list(answer, "sites")) {
      const std::size_t count = std::min<std::size_t>(sites->size(), static_cast<std::size_t>(MAX_BROWSE));
      for (std::size_t i = 0; i < count; ++i) {
        auto site = _read_peer_site((*sites)[i]);
        // A listing that cannot be shown faithfully is refused whole rather than shown in part.
        if (!site) throw ValueError("The instance sent a site without a usable url or title.");
        // A null title becomes an empty string here, since ListedSite does not tell the two apart.
        listed.push_back({site->url, site->title.value_or(""), site->note, site->tags});
      }
    }
  }

  std::string new_items;
  std::string saved_items;
  std::int64_t new_count = 0;
  // Splits the list by exact url match. With 5 sites of which 2 are saved, the heading says "5
  // sites available, 3 new".
  for (const auto& site : listed) {
    if (local.count(site.url)) {
      saved_items += saved_item(site);
    } else {
      new_items += new_item(site);
      ++new_count;
    }
  }

  std::string html = "<h1>browsing: " + esc(name.empty() ? dest_hash : name) + "</h1>";
  html += "<p>" + counted(static_cast<std::int64_t>(listed.size()), "site", "sites") + " available, " + std::to_string(new_count) + " new</p>";
  html += "<form method=\"post\" action=\"/subscriptions/pick\">" + _csrf_field() +
          "<input type=\"hidden\" name=\"sub_id\" value=\"" + std::to_string(sub_id) + "\">";
  html += "<ul>" + new_items + "</ul>";
  if (new_count > 0) {
    // Both buttons submit the same form. Only the second has a name, so import_all arrives just
    // when that one was pressed.
    html += "<button>import selected</button> <button name=\"import_all\" value=\"1\">import all new</button>";
  }
  html += "</form>";
  html += "<h3>already indexed</h3><ul>" + saved_items + "</ul>";
  html += "<a href=\"/subscriptions\">back</a>";
  return _respond(html);
}

// Imports either the ticked urls or every new stored entry of the subscription. The tags come from
// the stored entries and not from the form, so a url without a stored entry is imported without
// tags.
Response handle_subscription_pick(const FormFields& body) {
  const std::string sub_id = body.first("sub_id", "");
  const std::string import_all = body.first("import_all", "");
  std::unordered_map<std::string, std::string> tags_by_url;
  std::vector<std::string> to_save;
  {
    auto conn = db::get_db();
    std::vector<std::string> entry_urls;
    for (db::RemoteEntry& entry : db::list_remote_entry_tags(*conn, sub_id)) {
      entry_urls.push_back(entry.url);
      tags_by_url[entry_urls.back()] = std::move(entry.tags);
    }
    if (!import_all.empty()) {
      // Compared afresh with the saved pages, because these may have changed since the browse page
      // was shown. Ticked boxes play no part in this branch.
      auto local = local_urls(*conn);
      for (const auto& url : entry_urls) {
        if (!local.count(url)) to_save.push_back(url);
      }
    } else {
      to_save = body.all("urls");
    }
  }
  if (to_save.empty()) return handle_subscriptions("No sites selected.");

  std::int64_t imported = 0;
  std::int64_t errors = 0;
  for (const auto& url : to_save) {
    // Each url has its own try, so one failure is counted and the rest go on. With three urls and
    // one failure the message reports 2 pages and 1 error.
    try {
      db::index_url(url);
      auto tags = tags_by_url.find(url);
      if (tags != tags_by_url.end() && !tags->second.empty()) {
        auto conn = db::get_db();
        // Tags need the page's id, which exists only after indexing. If no page is found under
        // this exact url, the tags are skipped and the import still counts.
        if (auto page_id = db::find_page_id_by_url(*conn, url)) {
          db::Transaction transaction(*conn);
          _set_page_tags(*page_id, tags->second, *conn);
          transaction.commit();
        }
      }
      // Reached only when indexing and tagging both passed; a failure while setting tags counts as
      // an error although index_url had already returned.
      ++imported;
    } catch (const std::exception&) {
      ++errors;
    }
  }
  return handle_subscriptions("Imported " + counted(imported, "page", "pages") + ". " +
                              counted(errors, "error", "errors") + ".");
}

// Flips the stored flag, so two calls cancel out. It redirects instead of rendering, so that
// reloading the resulting page does not post the toggle again.
Response handle_subscription_autosync(std::int64_t sub_id) {
  {
    auto conn = db::get_db();
    db::toggle_auto_sync(*conn, sub_id);
    conn->commit();
  }
  return _redirect("/subscriptions");
}

Response handle_subscription_delete(std::int64_t sub_id) {
  {
    auto conn = db::get_db();
    // The removal is committed and the connection released before the redirect, so the list loaded
    // next no longer shows the subscription.
    db::Transaction transaction(*conn);
    db::delete_subscription(*conn, sub_id);
    transaction.commit();
  }
  return _redirect("/subscriptions");
}

}  // namespace murelin::handlers
