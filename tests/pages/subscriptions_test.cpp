// The subscriptions page and its actions, against a scripted peer on loopback.
#include <gtest/gtest.h>

#include <string>

#include "base/errors.h"
#include "mesh/loopback_peer.h"
#include "mesh/mesh_node.h"
#include "pages/handlers.h"
#include "support/page_server.h"
#include "store/clean_url.h"
#include "store/db.h"
#include "store/tag_store.h"
#include "support/temp_home.h"
#include "web/csrf.h"
#include "support/private_network.h"

namespace murelin::handlers {
namespace {

using testing::DatabaseTest;
using testing::ScriptedPeer;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

FormFields form(std::initializer_list<std::pair<std::string, std::string>> fields) {
  FormFields body;
  for (const auto& [name, value] : fields) body.append(name, value);
  return body;
}

// Has the same five keys as a site in the list API's answer. The date is left empty because these
// tests do not depend on it.
Value site(const std::string& url, const std::string& title, const std::string& note = "", List tags = {}) {
  return Map{{"url", url}, {"title", title}, {"note", note}, {"tags", std::move(tags)}, {"last_modified", ""}};
}

// Every test has its own scripted peer, which takes the place of the mesh connection. Tests set
// the peer's answer first, call a handler directly, then look at the HTML, the requests the peer
// saw and the rows left behind.
class SubscriptionsTest : public DatabaseTest {
 protected:
  void SetUp() override {
    // A missing setting counts as on, so it has to be switched off explicitly to keep the
    // embedding model out of these tests.
    db::set_setting("semantic_search", "0");
    app::set_mesh_stack(peer_.client());
  }
  // Runs before the members are destroyed, so the application no longer points at the client when
  // peer_ goes away.
  void TearDown() override { app::set_mesh_stack(nullptr); }

  std::int64_t subscribe_row(const std::string& hash, const std::string& name = "", int auto_sync = 0) {
    auto conn = db::get_db();
    conn->execute("INSERT INTO subscriptions (dest_hash, name, auto_sync) VALUES (?, ?, ?)", hash, name, auto_sync);
    return conn->last_insert_rowid();
  }
  // Tags are stored as one text with commas between them, not as rows of their own.
  void entry_row(std::int64_t sub_id, const std::string& url, const std::string& title, const std::string& note = "",
                 const std::string& tags = "") {
    auto conn = db::get_db();
    conn->execute("INSERT INTO remote_pages (subscription_id, url, title, note, tags) VALUES (?, ?, ?, ?, ?)", sub_id,
                  url, title, note, tags);
  }
  // Only the url matters here: it is what marks a peer's entry as already saved.
  void page_row(const std::string& url) {
    auto conn = db::get_db();
    conn->execute("INSERT INTO pages (url, title, body) VALUES (?, 'local', '')", url);
  }
  // The query must yield a value, as the result is dereferenced unchecked. COUNT(*) does so even
  // on an empty table.
  std::int64_t count(const std::string& sql) { return *db::get_db()->query_int(sql); }

  ScriptedPeer peer_;
};

TEST_F(SubscriptionsTest, PageWithoutSubscriptions) {
  // The message is put into the page as HTML, unescaped. A caller that builds one from a peer's
  // text has to escape it first, as the subscribe handler does with the peer's name.
  const std::string html = handle_subscriptions("a <b>message</b>").body;
  EXPECT_TRUE(contains(html, "<h1>subscriptions</h1><form method=\"post\" action=\"/subscriptions/add\">" +
                                 _csrf_field() + "<input type=\"text\" name=\"dest_hash\""));
  EXPECT_TRUE(contains(html, "placeholder=\"destination hash\" size=\"40\"> <button>subscribe</button></form>"));
  EXPECT_TRUE(contains(html, "<p><small>or <a href=\"/add?type=subscribe\">subscribe to an instance</a></small></p>"));
  EXPECT_TRUE(contains(html, "<p>a <b>message</b></p><hr><br><a href=\"/\">back</a>"));
  // The button appears only once there is a subscription; the next but one test finds it.
  EXPECT_FALSE(contains(html, "sync all"));
}

TEST_F(SubscriptionsTest, HashesAreCheckedBeforeThePeerIsAsked) {
  const std::string valid = std::string(32, 'a');
  // The length is checked before the digits. Outer angle brackets and blanks are stripped, but the
  // blank in the middle of the third case stays, which makes 33 characters. The last three are
  // exactly 32 long and fail on a prefix or sign that a lenient number parser might let through.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "Enter a valid 32-character destination hash."},
      {std::string(31, 'a'), "Enter a valid 32-character destination hash."},
      {"<" + valid.substr(0, 16) + " " + valid.substr(16) + ">", "Enter a valid 32-character destination hash."},
      {"0x" + std::string(30, 'a'), "Invalid destination hash (must be hex)."},
      {"+" + std::string(31, 'a'), "Invalid destination hash (must be hex)."},
      {"_" + std::string(31, 'a'), "Invalid destination hash (must be hex)."},
  };
  for (const auto& [hash, message] : cases) {
    EXPECT_TRUE(contains(handle_subscription_add(form({{"dest_hash", hash}})).body, "<p>" + message + "</p>")) << hash;
  }
  // A refused hash costs no request to the peer and leaves no row.
  EXPECT_TRUE(peer_.requests().empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM subscriptions"), 0);
}

TEST_F(SubscriptionsTest, SubscribingAsksThePeerForItsName) {
  peer_.share(Map{{"name", "Ana & co"}, {"sites", List{site("https://a.example/", "A")}}, {"all_urls", List{}}});
  // The brackets and blanks match how a destination hash looks when copied from a node's output.
  std::string html = handle_subscription_add(form({{"dest_hash", " <" + peer_.hash_hex() + "> "}})).body;
  EXPECT_TRUE(contains(html, "<p>Subscribed to Ana &amp; co.</p>"));
  // An empty since asks for the full list.
  EXPECT_EQ(peer_.last_since(), "");
  EXPECT_EQ(count("SELECT COUNT(*) FROM remote_pages"), 0);  // the sites of this answer are not stored
  // The card.
  const std::string id = std::to_string(count("SELECT id FROM subscriptions"));
  EXPECT_TRUE(contains(html, "<div style=\"margin-bottom:0.4rem\"><b>Ana &amp; co</b></div><div><small>" +
                                 peer_.hash_hex() + "</small></div>"));
  EXPECT_TRUE(contains(html, "color:#606060\">last sync: never</div>"));
  EXPECT_TRUE(contains(html, "<a href=\"/subscriptions/browse/" + id + "\">browse</a>"));
  EXPECT_TRUE(contains(html, "action=\"/subscriptions/autosync/" + id + "\" style=\"display:inline\">" +
                                 _csrf_field() + "<button>auto-sync: off</button>"));
  EXPECT_TRUE(contains(html, "<button>sync now</button>"));
  EXPECT_TRUE(contains(html, "<button>remove</button>"));
  EXPECT_TRUE(contains(html, "action=\"/subscriptions/syncall\">" + _csrf_field() + "<button>sync all</button>"));

  // Again: only the name changes. A missing or non-text name counts as empty.
  peer_.share(Map{{"name", 7}, {"sites", "nonsense"}});
  html = handle_subscription_add(form({{"dest_hash", peer_.hash_hex()}})).body;
  EXPECT_TRUE(contains(html, "<p>Subscribed to " + peer_.hash_hex() + ".</p>"));
  EXPECT_TRUE(contains(html, "<b>unknown</b>"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM subscriptions"), 1);

  // The same destination in capitals is stored as typed, as a second subscription.
  std::string upper = peer_.hash_hex();
  // Hex digits are valid in either case, but stored hashes are compared as text, so this does not
  // match the existing row.
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  handle_subscription_add(form({{"dest_hash", upper}}));
  EXPECT_EQ(*db::get_db()->query_text("SELECT dest_hash FROM subscriptions ORDER BY id DESC"), upper);
}

TEST_F(SubscriptionsTest, FailedSubscribeStoresNothing) {
  // Only the 403 has a message of its own. A server error, JSON that is not an object and a body
  // that is not JSON all read as an unreachable instance.
  const std::vector<std::pair<Value, std::string>> cases = {
      {testing::json_answer(Map{{"error", "sharing disabled"}}, 403), "That instance has sharing disabled."},
      {testing::json_answer(Map{}, 500), "Could not reach that instance."},
      {testing::json_answer(List{"not", "an", "object"}), "Could not reach that instance."},
      {Value(Map{{"status", 200}, {"body", "<html>"}}), "Could not reach that instance."},
  };
  for (const auto& [answer, message] : cases) {
    peer_.answer_with(answer);
    EXPECT_TRUE(contains(handle_subscription_add(form({{"dest_hash", peer_.hash_hex()}})).body, "<p>" + message + "</p>"));
  }
  // Without a mesh connection the result is the same as with a peer that fails.
  app::set_mesh_stack(nullptr);
  EXPECT_TRUE(contains(handle_subscription_add(form({{"dest_hash", peer_.hash_hex()}})).body,
                       "<p>Could not reach that instance.</p>"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM subscriptions"), 0);
}

TEST_F(SubscriptionsTest, BrowseSplitsStoredEntriesIntoNewAndSaved) {
  EXPECT_EQ(handle_subscription_browse(99).status, 404);
  const auto id = subscribe_row(peer_.hash_hex(), "Peer <1>");
  // The url, title and note hold characters that must come out escaped. The empty tag between the
  // two commas is dropped, which leaves [a] and [b].
  entry_row(id, "https://new.example/?a=1&b=2", "New <one>", "read \"this\"", "a,,b");
  entry_row(id, "https://saved.example/", "Saved", "", "");
  // The same url among the local pages moves the second entry to the "already indexed" list, so 1
  // of the 2 is new.
  page_row("https://saved.example/");
  const std::string html = handle_subscription_browse(id).body;
  EXPECT_TRUE(peer_.requests().empty());  // stored entries: the peer is not asked
  EXPECT_TRUE(contains(html, "<h1>browsing: Peer &lt;1&gt;</h1><p>2 sites available, 1 new</p>"));
  EXPECT_TRUE(contains(html, "<input type=\"hidden\" name=\"sub_id\" value=\"" + std::to_string(id) + "\">"));
  EXPECT_TRUE(contains(html, "<li><label><input type=\"checkbox\" name=\"urls\" value=\"https://new.example/?a=1&amp;b=2\"> "
                             "New &lt;one&gt; — <em>read &quot;this&quot;</em> [a] [b] <small>(https://new.example/?a=1&amp;b=2)"
                             "</small></label></li>"));
  EXPECT_TRUE(contains(html, "<button>import selected</button> <button name=\"import_all\" value=\"1\">import all new</button>"));
  EXPECT_TRUE(contains(html, "<h3>already indexed</h3><ul><li style=\"opacity:0.5\">Saved <small>(https://saved.example/)"
                             "</small> — already indexed</li></ul><a href=\"/subscriptions\">back</a>"));
}

TEST_F(SubscriptionsTest, BrowseWithoutEntriesAsksThePeerEveryTime) {
  // The name is empty, so the heading shows the hash in its place.
  const auto id = subscribe_row(peer_.hash_hex());
  page_row("https://saved.example/");
  // Browsing needs only the sites; the name and the url list may be missing.
  peer_.share(Map{{"sites", List{site("https://saved.example/", "Saved")}}});
  std::string html = handle_subscription_browse(id).body;
  EXPECT_TRUE(contains(html, "<h1>browsing: " + peer_.hash_hex() + "</h1><p>1 site available, 0 new</p>"));
  EXPECT_FALSE(contains(html, "import all new"));
  handle_subscription_browse(id);
  // Browsing does not store what it fetched, so the second visit has to ask again.
  EXPECT_EQ(peer_.requests().size(), 2u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM remote_pages"), 0);

  peer_.answer_with(testing::json_answer(Map{{"error", "sharing disabled"}}, 403));
  EXPECT_TRUE(contains(handle_subscription_browse(id).body, "<p>That instance has sharing disabled.</p>"));
  peer_.answer_with(testing::json_answer(Map{}, 404));
  EXPECT_TRUE(contains(handle_subscription_browse(id).body, "<p>Could not fetch sites from that instance.</p>"));
  // A listing with a site that lacks its title fails the page as a whole.
  peer_.share(Map{{"sites", List{site("https://a.example/", "A"), Map{{"url", "https://b.example/"}}}}});
  // Browsing is stricter than synchronising, which skips such a site and keeps the rest of the
  // list.
  EXPECT_THROW(handle_subscription_browse(id), ValueError);
}

TEST_F(SubscriptionsTest, PickWithNothingToSave) {
  const auto id = subscribe_row(peer_.hash_hex());
  entry_row(id, "https://saved.example/", "Saved");
  page_row("https://saved.example/");
  // Three ways to end up with nothing: no box checked, import all when the only entry is already
  // saved, and import all without a subscription.
  for (const auto& body : {form({{"sub_id", std::to_string(id)}}), form({{"sub_id", std::to_string(id)}, {"import_all", "1"}}),
                           form({{"import_all", "1"}})}) {
    EXPECT_TRUE(contains(handle_subscription_pick(body).body, "<p>No sites selected.</p>"));
  }
}

TEST_F(SubscriptionsTest, PickImportsPagesWithThePeersTags) {
  if (!testing::enter_test_network()) MURELIN_CANNOT_RUN("needs root for a network namespace");
  testing::PageServer server({{"/one", "<html><head><title>One</title></head><body>first page</body></html>"},
                              {"/two", "<html><head><title>Two</title></head><body>second page</body></html>"}});
  // Pages are stored under their cleaned url. Entries and lookups have to use the same form, or
  // the comparison with saved pages would miss.
  const std::string one = db::clean_url(server.url("/one"));
  const std::string two = db::clean_url(server.url("/two"));
  const auto id = subscribe_row(peer_.hash_hex());
  entry_row(id, one, "One", "peer note", "Alpha,beta");
  entry_row(id, two, "Two");
  // This import fails and gives the one error counted further down.
  entry_row(id, "https://127.0.0.1/refused", "Refused");

  std::string html = handle_subscription_pick(form({{"sub_id", std::to_string(id)}, {"urls", one}})).body;
  EXPECT_TRUE(contains(html, "<p>Imported 1 page. 0 errors.</p>"));
  const auto page_id = *db::get_db()->query_int("SELECT id FROM pages WHERE url = ?", one);
  // The tags come from the stored entry and are lower-cased on the way into the page.
  EXPECT_EQ(_get_page_tags(page_id), (std::vector<std::string>{"alpha", "beta"}));
  // The peer's note is not taken over, unlike its tags.
  EXPECT_EQ(*db::get_db()->query_text("SELECT note FROM pages WHERE id = ?", page_id), "");

  // Import all new: every stored entry not saved yet, checked boxes ignored; a failing url counts.
  html = handle_subscription_pick(form({{"sub_id", std::to_string(id)}, {"import_all", "1"}, {"urls", one}})).body;
  EXPECT_TRUE(contains(html, "<p>Imported 1 page. 1 error.</p>"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM pages"), 2);
  // A picked page keeps its readable copy like any saved page.
  EXPECT_EQ(count("SELECT COUNT(*) FROM readable_copies"), 2);
}

TEST_F(SubscriptionsTest, AutoSyncSwitchAndRemoval) {
  const auto id = subscribe_row(peer_.hash_hex(), "peer");
  entry_row(id, "https://a.example/", "A");
  page_row("https://a.example/");
  // Each call flips the switch, so the second one below brings it back to 0.
  Response switched = handle_subscription_autosync(id);
  EXPECT_EQ(switched.status, 302);
  EXPECT_EQ(switched.headers.get("Location"), "/subscriptions");
  EXPECT_TRUE(contains(handle_subscriptions().body, "<button>auto-sync: on</button>"));
  handle_subscription_autosync(id);
  EXPECT_EQ(count("SELECT auto_sync FROM subscriptions"), 0);
  // An unknown id is not an error for the switch; it redirects all the same.
  EXPECT_EQ(handle_subscription_autosync(id + 1).status, 302);

  Response removed = handle_subscription_delete(id);
  EXPECT_EQ(removed.status, 302);
  EXPECT_EQ(count("SELECT COUNT(*) FROM subscriptions"), 0);
  // The entries go with their subscription, while the local page of the same url stays, as the
  // next count shows.
  EXPECT_EQ(count("SELECT COUNT(*) FROM remote_pages"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pages"), 1);
}

}  // namespace
}  // namespace murelin::handlers
