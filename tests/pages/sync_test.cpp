// Synchronisation of subscriptions against a scripted peer on loopback: full then delta, stale
// entries, untrusted answers, sync all.
#include <gtest/gtest.h>

#include <string>

#include "mesh/loopback_peer.h"
#include "mesh_node.h"
#include "pages/handlers.h"
#include "pages/sharing.h"
#include "store/db.h"
#include "support/temp_home.h"

namespace murelin::handlers {
namespace {

using testing::DatabaseTest;
using testing::json_answer;
using testing::ScriptedPeer;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

Value site(const std::string& url, const std::string& title, List tags = {}) {
  return Map{{"url", url}, {"title", title}, {"note", "n"}, {"tags", std::move(tags)}, {"last_modified", ""}};
}

class SyncTest : public DatabaseTest {
 protected:
  void SetUp() override {
    db::set_setting("semantic_search", "0");
    app::set_mesh_stack(peer_.client());
  }
  void TearDown() override { app::set_mesh_stack(nullptr); }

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
    auto rows = conn->prepare("SELECT url FROM remote_pages WHERE subscription_id = ? ORDER BY url");
    rows.bind_all(sub_id);
    while (rows.step()) urls.push_back(rows.column_text(0));
    return urls;
  }
  std::int64_t count_chunks() { return *db::get_db()->query_int("SELECT COUNT(*) FROM chunks"); }
  std::string text(const std::string& sql) { return db::get_db()->query_text(sql).value_or("(none)"); }

  ScriptedPeer peer_;
};

TEST_F(SyncTest, FirstSyncIsFullAndLaterOnesAreDeltas) {
  EXPECT_TRUE(contains(handle_subscription_sync(5).body, "<p>Subscription not found.</p>"));
  const auto id = subscribe_row(peer_.hash_hex(), "old name");
  {
    auto conn = db::get_db();
    conn->execute("INSERT INTO remote_pages (subscription_id, url, title) VALUES (?, 'https://gone.example/', 'gone')", id);
  }
  peer_.share(Map{{"name", "Peer & co"},
                  {"sites", List{site("https://a.example/", "A", List{"a", "b"}), site("https://b.example/", "B"),
                                 site("ftp://c.example/", "C")}},
                  {"all_urls", List{"https://a.example/", "https://b.example/", "ftp://c.example/"}}});
  std::string html = handle_subscription_sync(id).body;
  EXPECT_TRUE(contains(html, "<p>Synced 2 site(s) from Peer &amp; co.</p>"));
  EXPECT_EQ(peer_.last_since(), "");
  EXPECT_EQ(entry_urls(id), (std::vector<std::string>{"https://a.example/", "https://b.example/"}));
  EXPECT_EQ(text("SELECT tags FROM remote_pages WHERE url = 'https://a.example/'"), "a,b");
  EXPECT_EQ(text("SELECT name FROM subscriptions"), "Peer & co");
  const std::string first_sync = text("SELECT last_sync FROM subscriptions");
  EXPECT_EQ(first_sync.size(), 19u);
  EXPECT_EQ(first_sync[10], 'T');
  EXPECT_EQ(count_chunks(), 0);

  // Delta: since is the last synchronisation; nothing is removed; a missing name keeps the name.
  peer_.share(Map{{"sites", List{site("https://d.example/", "D")}}});
  html = handle_subscription_sync(id).body;
  EXPECT_TRUE(contains(html, "<p>Synced 1 site(s) from Peer &amp; co.</p>"));
  EXPECT_EQ(peer_.last_since(), first_sync);
  EXPECT_EQ(entry_urls(id).size(), 3u);
}

TEST_F(SyncTest, StoredTimeWithABlankIsSentWithT) {
  const auto id = subscribe_row(peer_.hash_hex(), "p", 0, "2026-01-02 03:04:05");
  peer_.share(Map{{"sites", List{}}});
  handle_subscription_sync(id);
  EXPECT_EQ(peer_.last_since(), "2026-01-02T03:04:05");
}

TEST_F(SyncTest, EmptyUrlListRemovesEveryEntryBeforeStoring) {
  const auto id = subscribe_row(peer_.hash_hex(), "p");
  peer_.share(Map{{"sites", List{site("https://a.example/", "A"), site("https://b.example/", "B")}}});
  handle_subscription_sync(id);
  peer_.share(Map{{"sites", List{site("https://c.example/", "C")}}, {"all_urls", List{}}});
  handle_subscription_sync(id);
  EXPECT_EQ(entry_urls(id), std::vector<std::string>{"https://c.example/"});
}

TEST_F(SyncTest, UnusableSitesAndMembersAreSkipped) {
  const auto id = subscribe_row(peer_.hash_hex(), "p");
  peer_.share(Map{{"sites", List{site("https://a.example/", "A")}}});
  handle_subscription_sync(id);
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
  EXPECT_TRUE(contains(html, "<p>Synced 2 site(s) from p.</p>"));
  EXPECT_EQ(entry_urls(id), (std::vector<std::string>{"https://a.example/", "https://minimal.example/",
                                                      "https://null-title.example/"}));
  EXPECT_EQ(text("SELECT note || '|' || tags FROM remote_pages WHERE url = 'https://null-title.example/'"), "|");

  // Sites that are not a list: nothing stored, still a successful synchronisation.
  peer_.share(Map{{"sites", Map{{"url", "https://x.example/"}}}});
  EXPECT_TRUE(contains(handle_subscription_sync(id).body, "<p>Synced 0 site(s) from p.</p>"));
}

TEST_F(SyncTest, AtMostFiveThousandSitesOfOneAnswerAreStored) {
  const auto id = subscribe_row("00000000000000000000000000000000", "p");
  List sites;
  for (int i = 0; i < MAX_API_SITES + 100; ++i) sites.push_back(site("https://p.example/" + std::to_string(i), "t"));
  auto conn = db::get_db();
  EXPECT_EQ(_store_site_list(*conn, id, &sites, nullptr, "p"), MAX_API_SITES);
}

TEST_F(SyncTest, FailuresChangeNothing) {
  const auto id = subscribe_row(peer_.hash_hex(), "p");
  {
    auto conn = db::get_db();
    conn->execute("INSERT INTO remote_pages (subscription_id, url, title) VALUES (?, 'https://kept.example/', 'k')", id);
  }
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
  EXPECT_EQ(text("SELECT last_sync FROM subscriptions"), "");
}

TEST_F(SyncTest, SyncAllTakesMarkedSubscriptionsAndSkipsFailingOnes) {
  EXPECT_TRUE(contains(handle_subscription_syncall().body, "<p>No subscriptions have auto-sync enabled.</p>"));
  const auto marked = subscribe_row(peer_.hash_hex(), "p", 1);
  const auto unreachable = subscribe_row("00112233445566778899aabbccddeeff", "gone", 1);
  const auto unmarked = subscribe_row(std::string(32, 'a'), "u", 0);
  // A stored hash the client refuses at once stands for a failing peer (an unreachable one
  // would cost a 15-second path wait).
  {
    auto conn = db::get_db();
    conn->execute("UPDATE subscriptions SET dest_hash = 'nothex-but-32-characters-long!!!' WHERE id = ?", unreachable);
  }
  peer_.share(Map{{"name", "fresh"}, {"sites", List{site("https://a.example/", "A")}}, {"all_urls", List{}}});
  EXPECT_TRUE(contains(handle_subscription_syncall().body, "<p>Synced 1 subscription(s).</p>"));
  EXPECT_EQ(entry_urls(marked).size(), 1u);
  EXPECT_EQ(text("SELECT name FROM subscriptions WHERE id = " + std::to_string(marked)), "fresh");
  EXPECT_EQ(text("SELECT last_sync FROM subscriptions WHERE id = " + std::to_string(unreachable)), "");
  EXPECT_EQ(text("SELECT last_sync FROM subscriptions WHERE id = " + std::to_string(unmarked)), "");
}

}  // namespace
}  // namespace murelin::handlers
