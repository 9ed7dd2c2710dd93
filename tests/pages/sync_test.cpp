// Synchronisation of subscriptions against a scripted peer on loopback: full then delta, stale
// entries, untrusted answers, sync all.
#include <gtest/gtest.h>

#include <string>

#include <filesystem>
#include <fstream>
#include <regex>

#include "mesh/loopback_peer.h"
#include "mesh/mesh_node.h"
#include "pages/handlers.h"
#include "support/page_server.h"
#include "pages/sharing.h"
#include "semantic/embeddings.h"
#include "semantic/testing.h"
#include "store/clean_url.h"
#include "store/db.h"
#include "store/tag_store.h"
#include "support/murelin_process.h"
#include "support/raw_http.h"
#include "support/temp_home.h"
#include "support/private_network.h"

namespace murelin::handlers {
namespace {

using testing::DatabaseTest;
using testing::json_answer;
using testing::ScriptedPeer;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Without a date, as the tests here steer the delta through the stored last_sync and the scripted
// answers, not through the dates of single sites.
Value site(const std::string& url, const std::string& title, List tags = {}) {
  return Map{{"url", url}, {"title", title}, {"note", "n"}, {"tags", std::move(tags)}, {"last_modified", ""}};
}

// The scripted peer is the mesh connection for each test. Rows are written directly to set up a
// state, one handler call does the synchronisation, and the helpers read back the entries, the
// vectors and the subscription.
class SyncTest : public DatabaseTest {
 protected:
  void SetUp() override {
    db::set_setting("semantic_search", "0");
    app::set_mesh_stack(peer_.client());
  }
  // The application must let go of the client before peer_ is destroyed with the fixture.
  void TearDown() override { app::set_mesh_stack(nullptr); }

  // An empty last_sync means never synchronised and leads to a full request; any other text makes
  // the next request a delta.
  std::int64_t subscribe_row(const std::string& hash, const std::string& name, int auto_sync = 0,
                             const std::string& last_sync = "") {
    auto conn = db::get_db();
    conn->execute("INSERT INTO subscriptions (dest_hash, name, auto_sync, last_sync) VALUES (?, ?, ?, ?)", hash, name,
                  auto_sync, last_sync);
    return conn->last_insert_rowid();
  }
  std::vector<std::string> entry_urls(std::int64_t sub_id) {
    std::vector<std::string> urls;
    auto conn = db::get_db();
    // Sorted, so that tests can compare whole lists whatever order the sites were stored in.
    auto rows = conn->prepare("SELECT url FROM remote_pages WHERE subscription_id = ? ORDER BY url");
    rows.bind_all(sub_id);
    while (rows.step()) urls.push_back(rows.column_text(0));
    return urls;
  }
  std::int64_t count_chunks() { return *db::get_db()->query_int("SELECT COUNT(*) FROM chunks"); }
  // The placeholder tells a missing value from an empty text. Several tests expect "" and would
  // otherwise pass without any row.
  std::string text(const std::string& sql) { return db::get_db()->query_text(sql).value_or("(none)"); }

  ScriptedPeer peer_;
};

TEST_F(SyncTest, FirstSyncIsFullAndLaterOnesAreDeltas) {
  // An unknown id gives a message on the page and needs no peer.
  EXPECT_TRUE(contains(handle_subscription_sync(5).body, "<p>Subscription not found.</p>"));
  const auto id = subscribe_row(peer_.hash_hex(), "old name");
  {
    auto conn = db::get_db();
    // An entry from before that the peer's url list does not name, so the full synchronisation has
    // to remove it.
    conn->execute("INSERT INTO remote_pages (subscription_id, url, title) VALUES (?, 'https://gone.example/', 'gone')", id);
  }
  // The ftp site is in both lists and is still neither stored nor counted, which makes 2 of 3.
  peer_.share(Map{{"name", "Peer & co"},
                  {"sites", List{site("https://a.example/", "A", List{"a", "b"}), site("https://b.example/", "B"),
                                 site("ftp://c.example/", "C")}},
                  {"all_urls", List{"https://a.example/", "https://b.example/", "ftp://c.example/"}}});
  std::string html = handle_subscription_sync(id).body;
  EXPECT_TRUE(contains(html, "<p>Synced 2 sites from Peer &amp; co.</p>"));
  EXPECT_EQ(peer_.last_since(), "");
  EXPECT_EQ(entry_urls(id), (std::vector<std::string>{"https://a.example/", "https://b.example/"}));
  // The list of tags is flattened to text with commas, the form that browsing splits again.
  EXPECT_EQ(text("SELECT tags FROM remote_pages WHERE url = 'https://a.example/'"), "a,b");
  EXPECT_EQ(text("SELECT name FROM subscriptions"), "Peer & co");
  const std::string first_sync = text("SELECT last_sync FROM subscriptions");
  // The form is "2026-01-02T03:04:05": 19 characters with the T at index 10. The peer compares
  // times as text, so the shape has to be the same on both sides.
  EXPECT_EQ(first_sync.size(), 19u);
  EXPECT_EQ(first_sync[10], 'T');
  // With semantic search off, storing entries makes no vectors.
  EXPECT_EQ(count_chunks(), 0);

  // Delta: since is the last synchronisation; nothing is removed; a missing name keeps the name.
  peer_.share(Map{{"sites", List{site("https://d.example/", "D")}}});
  html = handle_subscription_sync(id).body;
  EXPECT_TRUE(contains(html, "<p>Synced 1 site from Peer &amp; co.</p>"));
  // The stored time goes out unchanged, so the peer lists what was modified after it.
  EXPECT_EQ(peer_.last_since(), first_sync);
  // The two entries from before and the new one. An answer without all_urls removes nothing.
  EXPECT_EQ(entry_urls(id).size(), 3u);
}

TEST_F(SyncTest, StoredTimeWithABlankIsSentWithT) {
  // A blank sorts before T. Sent as stored, the time would count as earlier than every page of
  // that day, and a peer comparing text would list the whole day again.
  const auto id = subscribe_row(peer_.hash_hex(), "p", 0, "2026-01-02 03:04:05");
  peer_.share(Map{{"sites", List{}}});
  handle_subscription_sync(id);
  EXPECT_EQ(peer_.last_since(), "2026-01-02T03:04:05");
}

TEST_F(SyncTest, EmptyUrlListRemovesEveryEntryBeforeStoring) {
  const auto id = subscribe_row(peer_.hash_hex(), "p");
  // No url list in this answer, so it only adds its two entries.
  peer_.share(Map{{"sites", List{site("https://a.example/", "A"), site("https://b.example/", "B")}}});
  handle_subscription_sync(id);
  // The empty list names no url, so both old entries go. The new site is not named either and
  // survives only because the removal comes before the storing; in the other order nothing would
  // be left.
  peer_.share(Map{{"sites", List{site("https://c.example/", "C")}}, {"all_urls", List{}}});
  handle_subscription_sync(id);
  EXPECT_EQ(entry_urls(id), std::vector<std::string>{"https://c.example/"});
}

TEST_F(SyncTest, UnusableSitesAndMembersAreSkipped) {
  const auto id = subscribe_row(peer_.hash_hex(), "p");
  // Leaves one entry behind, so the next answer can show that a malformed url list removes
  // nothing.
  peer_.share(Map{{"sites", List{site("https://a.example/", "A")}}});
  handle_subscription_sync(id);
  // Every member but the last two has one defect: not a map, a missing or wrongly typed url or
  // title, tags that are not a list of texts, a note that is not text, or a scheme that is not
  // accepted. Each is skipped on its own without failing the others. The name is not text, so the
  // subscription stays "p".
  peer_.share(Map{{"name", List{"not", "text"}},
                  {"sites", List{Value("https://text.example/"),
                                 Map{{"url", "https://no-title.example/"}},
                                 Map{{"title", "no url"}},
                                 Map{{"url", 5}, {"title", "x"}},
                                 Map{{"url", "https://bad-title.example/"}, {"title", Map{}}},
                                 Map{{"url", "https://bad-tags.example/"}, {"title", "x"}, {"tags", "a,b"}},
                                 Map{{"url", "https://bad-tag.example/"}, {"title", "x"}, {"tags", List{"a", 1}}},
                                 Map{{"url", "https://bad-note.example/"}, {"title", "x"}, {"note", 3}},
                                 Map{{"url", "javascript:alert(1)"}, {"title", "x"}},
                                 Map{{"url", "https://null-title.example/"}, {"title", nullptr}, {"note", nullptr}},
                                 Map{{"url", "https://minimal.example/"}, {"title", "only"}}}},
                  {"all_urls", "not a list"}});
  std::string html = handle_subscription_sync(id).body;
  EXPECT_TRUE(contains(html, "<p>Synced 2 sites from p.</p>"));
  // The earlier entry plus the two usable sites. A null title or note and a missing note or tags
  // do not make a site unusable.
  EXPECT_EQ(entry_urls(id), (std::vector<std::string>{"https://a.example/", "https://minimal.example/",
                                                      "https://null-title.example/"}));
  // In SQL, joining with a null gives null, which would read as "(none)" here. The bare "|"
  // therefore proves that both columns hold empty text.
  EXPECT_EQ(text("SELECT note || '|' || tags FROM remote_pages WHERE url = 'https://null-title.example/'"), "|");

  // Sites that are not a list: nothing stored, still a successful synchronisation.
  peer_.share(Map{{"sites", Map{{"url", "https://x.example/"}}}});
  EXPECT_TRUE(contains(handle_subscription_sync(id).body, "<p>Synced 0 sites from p.</p>"));
}

// With semantic search on (the setting absent counts as on), each stored entry gets a vector;
// when the model cannot be loaded the entries are stored and counted all the same.
TEST_F(SyncTest, EntriesGetVectorsWhenTheModelWorksAndCountAnyway) {
  namespace fs = std::filesystem;
  // The model session and the index belong to the process, so an earlier test may have left them
  // loaded.
  embeddings::_reset_session_for_testing();
  embeddings::_clear_index_for_testing();
  // Takes back what SetUp stored, so that the default applies.
  db::get_db()->execute("DELETE FROM settings WHERE key = 'semantic_search'");
  fs::create_directories(embeddings::model_dir());
  // The files exist but cannot be parsed, so the failure comes from loading them and not from
  // their absence.
  for (const char* name : {"model.onnx", "tokenizer.json", "tokenizer_config.json"}) {
    std::ofstream(fs::path(embeddings::model_dir()) / name) << "not a model";
  }
  const auto broken = subscribe_row(peer_.hash_hex(), "p");
  peer_.share(Map{{"sites", List{site("https://a.example/", "Cats"), site("https://b.example/", "Dogs")}}});
  EXPECT_TRUE(contains(handle_subscription_sync(broken).body, "<p>Synced 2 sites from p.</p>"));
  EXPECT_EQ(count_chunks(), 0);

  // The generated stand-in embedder, where the program looks for its model.
  fs::remove_all(embeddings::model_dir());
  // Clears what the failed attempt may have left, so that the next use looks at the new files.
  embeddings::_reset_session_for_testing();
  const std::string out = testing::make_temp_dir();
  const std::string command = "/usr/bin/python3 " MURELIN_SOURCE_DIR "/tests/semantic/fixtures/make_models.py " + out;
  ASSERT_EQ(std::system(command.c_str()), 0) << "needs Debian's python3-onnx and python3-numpy";
  fs::create_directories(embeddings::model_dir());
  for (const auto& file : fs::directory_iterator(out + "/embedder")) {
    // Without an overwrite option copy_file fails on an existing target, which is why the broken
    // files were removed first.
    fs::copy_file(file.path(), fs::path(embeddings::model_dir()) / file.path().filename());
  }
  // A second subscription, so its vectors can be told apart from those of the first. No peer has
  // this hash; the list is handed over directly below.
  const auto working = subscribe_row(std::string(32, 'b'), "q");
  {
    auto conn = db::get_db();
    const List sites{site("https://a.example/", "Cats"), site("https://b.example/", "Dogs")};
    // The null pointer stands for an answer without a url list. The return value is the number of
    // stored sites.
    EXPECT_EQ(_store_site_list(*conn, working, &sites, nullptr, "q"), 2);
  }
  EXPECT_EQ(count_chunks(), 2);
  // Follows each vector back to its entry: both belong to the second subscription, so the entries
  // stored under the broken model have not gained any.
  EXPECT_EQ(*db::get_db()->query_int("SELECT COUNT(*) FROM chunks c JOIN remote_pages r ON c.remote_page_id = r.id "
                                     "WHERE r.subscription_id = ?",
                                     working),
            2);
  // Later tests in this process must not find the loaded model or the vectors of this one.
  embeddings::_reset_session_for_testing();
  embeddings::_clear_index_for_testing();
  fs::remove_all(out);
}

TEST_F(SyncTest, AtMostFiveThousandSitesOfOneAnswerAreStored) {
  // The hash is never contacted, as the list does not come from a peer.
  const auto id = subscribe_row("00000000000000000000000000000000", "p");
  List sites;
  // 100 sites over the limit; the surplus is cut off and the rest is stored, so one oversized
  // answer does not fail as a whole.
  for (int i = 0; i < MAX_API_SITES + 100; ++i) sites.push_back(site("https://p.example/" + std::to_string(i), "t"));
  auto conn = db::get_db();
  EXPECT_EQ(_store_site_list(*conn, id, &sites, nullptr, "p"), MAX_API_SITES);
}

TEST_F(SyncTest, FailuresChangeNothing) {
  const auto id = subscribe_row(peer_.hash_hex(), "p");
  {
    auto conn = db::get_db();
    // An entry to lose: had a failed answer been taken for an empty list, it would be gone.
    conn->execute("INSERT INTO remote_pages (subscription_id, url, title) VALUES (?, 'https://kept.example/', 'k')", id);
  }
  // The 403 alone is named as sharing being off. Another status, JSON that is not an object and a
  // body broken off in the middle share the general message.
  const std::vector<std::pair<Value, std::string>> cases = {
      {json_answer(Map{{"error", "sharing disabled"}}, 403), "That instance has sharing disabled."},
      {json_answer(Map{}, 502), "Could not sync with that instance."},
      {json_answer(List{}), "Could not sync with that instance."},
      {Value(Map{{"status", 200}, {"body", "{"}}), "Could not sync with that instance."},
  };
  for (const auto& [answer, message] : cases) {
    peer_.answer_with(answer);
    EXPECT_TRUE(contains(handle_subscription_sync(id).body, "<p>" + message + "</p>"));
  }
  EXPECT_EQ(entry_urls(id), std::vector<std::string>{"https://kept.example/"});
  // The time stays empty, so the next attempt still asks for the full list and misses nothing.
  EXPECT_EQ(text("SELECT last_sync FROM subscriptions"), "");
}

TEST_F(SyncTest, SyncAllTakesMarkedSubscriptionsAndSkipsFailingOnes) {
  // Nothing is marked yet, which has its own message instead of a count of zero.
  EXPECT_TRUE(contains(handle_subscription_syncall().body, "<p>No subscriptions have auto-sync enabled.</p>"));
  const auto marked = subscribe_row(peer_.hash_hex(), "p", 1);
  const auto unreachable = subscribe_row("00112233445566778899aabbccddeeff", "gone", 1);
  const auto unmarked = subscribe_row(std::string(32, 'a'), "u", 0);
  // A stored hash the client refuses at once stands for a failing peer (an unreachable one
  // would cost a 15-second path wait).
  {
    auto conn = db::get_db();
    // Has 32 characters, so only the digits give it away.
    conn->execute("UPDATE subscriptions SET dest_hash = 'nothex-but-32-characters-long!!!' WHERE id = ?", unreachable);
  }
  peer_.share(Map{{"name", "fresh"}, {"sites", List{site("https://a.example/", "A")}}, {"all_urls", List{}}});
  // Two are marked and one of them fails. The count covers successes only, and the failure does
  // not keep the other from being synchronised.
  EXPECT_TRUE(contains(handle_subscription_syncall().body, "<p>Synced 1 subscription.</p>"));
  EXPECT_EQ(entry_urls(marked).size(), 1u);
  EXPECT_EQ(text("SELECT name FROM subscriptions WHERE id = " + std::to_string(marked)), "fresh");
  // Neither the failed subscription nor the unmarked one gets a time.
  EXPECT_EQ(text("SELECT last_sync FROM subscriptions WHERE id = " + std::to_string(unreachable)), "");
  EXPECT_EQ(text("SELECT last_sync FROM subscriptions WHERE id = " + std::to_string(unmarked)), "");
}

// Two nodes over Reticulum on loopback, each its own program with its own HOME and
// configuration: node A shares its list and listens for mesh peers on 127.0.0.1; node B uses A as
// its transport node and works through its HTTP pages. Pages are imported from a page server
// inside the test's network namespace.
class TwoNodes : public ::testing::Test {
 protected:
  // Runs fn with HOME pointing at home.
  template <class Fn>
  static void at_home(const std::string& home, Fn fn) {
    const char* old = std::getenv("HOME");
    // Copied before setenv, which may invalidate the pointer that getenv returned.
    const std::string saved = old ? old : "";
    setenv("HOME", home.c_str(), 1);
    // Pooled connections belong to the database under the old HOME. They are dropped here, and
    // again after fn, so that neither side works on the other's database.
    db::clear_pool();
    fn();
    db::clear_pool();
    // A HOME that was not set is removed again, not left as an empty text.
    if (old) {
      setenv("HOME", saved.c_str(), 1);
    } else {
      unsetenv("HOME");
    }
  }
  // Writes into a node's database from the test process. This is also done while that node is
  // running, and the node sees the page at its next query.
  static void add_page(const std::string& home, const std::string& url, const std::string& title,
                       const std::string& last_modified, const std::string& tags = "") {
    at_home(home, [&] {
      auto conn = db::get_db();
      conn->execute("INSERT INTO pages (url, title, body, last_modified) VALUES (?, ?, 'text', ?)", url, title,
                    last_modified);
      if (!tags.empty()) _set_page_tags(conn->last_insert_rowid(), tags, *conn);
    });
  }
  static void set(const std::string& home, const std::string& key, const std::string& value) {
    at_home(home, [&] { db::set_setting(key, value); });
  }

  // A form POST to node B with a CSRF token of the test's own, waiting long enough for the peer.
  testing::RawReply post(const std::string& target, const std::string& fields) {
    // The same token goes out as the cookie and as the form field, because a post is accepted on
    // the two matching.
    const std::string token(64, 'c');
    const std::string body = "_csrf=" + token + (fields.empty() ? "" : "&" + fields);
    return testing::raw_request(b_port_,
                                "POST " + target + " HTTP/1.1\r\nHost: localhost\r\nCookie: _csrf=" + token +
                                    "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body,
                                std::chrono::seconds(90));
  }
  testing::RawReply get(const std::string& target) {
    return testing::raw_request(b_port_, "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n",
                                std::chrono::seconds(90));
  }

  // Has to be set from the running node B before post or get is used.
  int b_port_ = 0;
};

// Percent-encodes everything but letters, digits and three marks, so "<", 0x3C, becomes %3C: the
// high four bits give 3 and the low four give C. The bytes are taken as unsigned, because a
// negative char would be out of range for isalnum and for the index into hex.
std::string form_quote(const std::string& text) {
  std::string out;
  const char* hex = "0123456789ABCDEF";
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

TEST_F(TwoNodes, SubscribeBrowseImportSyncSearchAndRemove) {
  if (!testing::enter_test_network()) MURELIN_CANNOT_RUN("needs root for a network namespace");
  testing::PageServer pages({{"/one", "<html><head><title>Unicorn one</title></head><body>first unicorn</body></html>"},
                             {"/two", "<html><head><title>Unicorn two</title></head><body>second unicorn</body></html>"}});
  // Both nodes know the page by its cleaned url. It has to be the same text everywhere for an
  // entry to count as saved.
  const std::string one = db::clean_url(pages.url("/one"));
  const std::string two = db::clean_url(pages.url("/two"));
  const int mesh_port = testing::free_loopback_port();

  const std::string home_a = testing::make_temp_dir();
  const std::string home_b = testing::make_temp_dir();
  // Declared before the nodes, so the homes go only after both programs have been stopped.
  struct RemoveHomes {
    std::vector<std::string> homes;
    ~RemoveHomes() {
      std::error_code ignored;
      // The variant with an error code does not throw on a failed removal, which matters inside a
      // destructor.
      for (const auto& home : homes) std::filesystem::remove_all(home, ignored);
    }
  } remove_homes{{home_a, home_b}};
  // Gives A a TCP interface listening on the chosen port, through which B reaches it.
  testing::MurelinProcess::prepare_home(home_a, 1,
                                        "\n  [[Mesh Listener]]\n    type = TCPServerInterface\n    enabled = yes\n"
                                        "    listen_ip = 127.0.0.1\n    listen_port = " +
                                            std::to_string(mesh_port) + "\n");
  set(home_a, "semantic_search", "0");
  set(home_a, "site_name", "Alpha node");
  add_page(home_a, one, "Unicorn one", "2026-01-01T00:00:00");
  // The tags are given in mixed case and come back in lower case after the synchronisation.
  add_page(home_a, two, "Unicorn two", "2026-01-01T00:00:00", "beasts, Myths");
  testing::MurelinProcess::Options options_a;
  options_a.home = home_a;
  testing::MurelinProcess node_a(options_a);
  // A prints its hash while starting, so the output can be searched only after this line has
  // appeared.
  ASSERT_TRUE(node_a.wait_for_line("Destination hash: <", std::chrono::seconds(5)));
  std::string hash_a;
  for (const auto& line : node_a.lines()) {
    // The prefix is 19 characters long, and the 32 hex digits of the hash follow it.
    if (line.rfind("Destination hash: <", 0) == 0) hash_a = line.substr(19, 32);
  }

  testing::MurelinProcess::prepare_home(home_b, mesh_port, "");
  set(home_b, "semantic_search", "0");
  testing::MurelinProcess::Options options_b;
  options_b.home = home_b;
  testing::MurelinProcess node_b(options_b);
  b_port_ = node_b.port();

  // Sharing off on A.
  const std::string subscribe = "dest_hash=" + form_quote("<" + hash_a + ">");
  // A answers with its refusal, and B stores nothing. The setting is then changed while A is
  // running, and the next request already finds sharing on.
  EXPECT_NE(post("/subscriptions/add", subscribe).body.find("<p>That instance has sharing disabled.</p>"),
            std::string::npos);
  set(home_a, "sharing_enabled", "1");
  std::string html = post("/subscriptions/add", subscribe).body;
  EXPECT_NE(html.find("<p>Subscribed to Alpha node.</p>"), std::string::npos) << html;
  EXPECT_NE(html.find("<b>Alpha node</b>"), std::string::npos);

  // Browse live (nothing stored yet), then import one page by hand.
  html = get("/subscriptions/browse/1").body;
  // B has no pages of its own yet, so both sites count as new.
  EXPECT_NE(html.find("<p>2 sites available, 2 new</p>"), std::string::npos) << html;
  html = post("/subscriptions/pick", "sub_id=1&urls=" + form_quote(one)).body;
  EXPECT_NE(html.find("<p>Imported 1 page. 0 errors.</p>"), std::string::npos) << html;

  // Full synchronisation; browsing now reads the stored entries.
  html = post("/subscriptions/sync/1", "").body;
  EXPECT_NE(html.find("<p>Synced 2 sites from Alpha node.</p>"), std::string::npos) << html;
  EXPECT_EQ(html.find("last sync: never"), std::string::npos);
  html = get("/subscriptions/browse/1").body;
  // The full list is stored now, and the page imported by hand is the one of the two that is not
  // new.
  EXPECT_NE(html.find("<p>2 sites available, 1 new</p>"), std::string::npos) << html;
  EXPECT_NE(html.find("[beasts] [myths]"), std::string::npos);
  // Only the second page is left to fetch, so one import is expected here as well.
  html = post("/subscriptions/pick", "sub_id=1&import_all=1").body;
  EXPECT_NE(html.find("<p>Imported 1 page. 0 errors.</p>"), std::string::npos) << html;
  at_home(home_b, [&] {
    auto id = db::get_db()->query_int("SELECT id FROM pages WHERE url = ?", two);
    // Inside the lambda this returns from the lambda only; the test goes on with the steps after
    // it.
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(_get_page_tags(*id), (std::vector<std::string>{"beasts", "myths"}));
  });

  // Delta: only the newer page comes; the page A dropped stays.
  add_page(home_a, "https://three.example/", "Unicorn three", "2999-01-01T00:00:00");
  at_home(home_a, [&] { db::get_db()->execute("DELETE FROM pages WHERE url = ?", two); });
  html = post("/subscriptions/sync/1", "").body;
  EXPECT_NE(html.find("<p>Synced 1 site from Alpha node.</p>"), std::string::npos) << html;
  html = get("/subscriptions/browse/1").body;
  // Three entries: the two from the full list, one of which A has dropped by now, and the new one.
  // Two are saved on B, which leaves one new.
  EXPECT_NE(html.find("<p>3 sites available, 1 new</p>"), std::string::npos) << html;

  // The search page shows the remote entries grouped by their source.
  html = get("/?q=unicorn").body;
  // The count is matched without the closing bracket, so text after the number does not matter.
  EXPECT_NE(html.find("from Alpha node (3"), std::string::npos) << html;

  // Auto-sync and sync all, then removal.
  EXPECT_EQ(post("/subscriptions/autosync/1", "").status, 302);
  html = post("/subscriptions/syncall", "").body;
  EXPECT_NE(html.find("<p>Synced 1 subscription.</p>"), std::string::npos) << html;
  EXPECT_NE(html.find("auto-sync: on"), std::string::npos);
  // Removing the subscription takes its entries along, so they disappear from the search as well;
  // the pages B imported are its own.
  EXPECT_EQ(post("/subscriptions/delete/1", "").status, 302);
  html = get("/subscriptions").body;
  EXPECT_EQ(html.find("Alpha node"), std::string::npos);
  EXPECT_EQ(get("/?q=unicorn").body.find("from Alpha node"), std::string::npos);
}

// Checks that an answer far larger than those of the other tests arrives complete over the mesh
// link.
TEST_F(TwoNodes, ListOfAThousandSitesTravelsWhole) {
  const int mesh_port = testing::free_loopback_port();
  const std::string home_a = testing::make_temp_dir();
  const std::string home_b = testing::make_temp_dir();
  struct RemoveHomes {
    std::vector<std::string> homes;
    ~RemoveHomes() {
      std::error_code ignored;
      for (const auto& home : homes) std::filesystem::remove_all(home, ignored);
    }
  } remove_homes{{home_a, home_b}};
  testing::MurelinProcess::prepare_home(home_a, 1,
                                        "\n  [[Mesh Listener]]\n    type = TCPServerInterface\n    enabled = yes\n"
                                        "    listen_ip = 127.0.0.1\n    listen_port = " +
                                            std::to_string(mesh_port) + "\n");
  set(home_a, "sharing_enabled", "1");
  set(home_a, "site_name", "Big node");
  at_home(home_a, [] {
    auto conn = db::get_db();
    db::Transaction transaction(*conn);
    // The pages have no date. That is enough here, because a first synchronisation asks for the
    // full list and does not filter by time.
    for (int i = 0; i < 1000; ++i) {
      conn->execute("INSERT INTO pages (url, title, body, note) VALUES (?, ?, 'text', 'a note of a few words')",
                    "https://example.com/articles/" + std::to_string(i), "Article " + std::to_string(i));
    }
    transaction.commit();
  });
  testing::MurelinProcess::Options options_a;
  options_a.home = home_a;
  testing::MurelinProcess node_a(options_a);
  ASSERT_TRUE(node_a.wait_for_line("Destination hash: <", std::chrono::seconds(5)));
  std::string hash_a;
  for (const auto& line : node_a.lines()) {
    if (line.rfind("Destination hash: <", 0) == 0) hash_a = line.substr(19, 32);
  }
  testing::MurelinProcess::prepare_home(home_b, mesh_port, "");
  set(home_b, "semantic_search", "0");
  testing::MurelinProcess::Options options_b;
  options_b.home = home_b;
  testing::MurelinProcess node_b(options_b);
  b_port_ = node_b.port();

  // The hash is sent bare this time; hex digits need no encoding, and the angle brackets are
  // optional.
  std::string html = post("/subscriptions/add", "dest_hash=" + hash_a).body;
  EXPECT_NE(html.find("<p>Subscribed to Big node.</p>"), std::string::npos) << html;
  html = post("/subscriptions/sync/1", "").body;
  // A thousand is below the limit of one answer, so every site has to arrive and be stored.
  EXPECT_NE(html.find("<p>Synced 1000 sites from Big node.</p>"), std::string::npos) << html;
}

}  // namespace
}  // namespace murelin::handlers
