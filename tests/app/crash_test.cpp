// Crash consistency: the program is killed (SIGKILL) at random moments while it imports 100
// pages, synchronises a subscription of a few thousand sites and re-embeds every page. After each
// kill the database is read as the dead process left it, and the program is started again on the
// same home. What must hold: SQLite's own check passes; both full-text indexes agree with their
// content tables; every page and every subscription is either as it was before the interrupted
// write or as the complete write leaves it; the reindex page shows the progress that was stored
// while no run is alive, and a later run ends with the progress cleared; the node serves its
// pages again.
//
// The kill moments come from a generator seeded per scenario, so the same moments can be tried
// again (the program's own timing still varies from run to run):
//   MURELIN_CRASH_SEED    the seed (a fixed default when unset)
//   MURELIN_CRASH_ROUNDS  kill moments per scenario (default 2)
// scripts/crash_check.sh runs many rounds.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "app/crash_support.h"
#include "support/page_server.h"
#include "store/db.h"
#include "support/private_network.h"

namespace murelin::app::crash {
namespace {

using namespace std::chrono_literals;

// ---------------------------------------------------------------------------------------------
// (a) Import of 100 pages

constexpr int IMPORT_PAGES = 100;

std::string test_page(int n) {
  auto path = [](int k) { return "/p/" + std::to_string(k % IMPORT_PAGES); };
  return "<html><head><title>Crash page " + std::to_string(n) +
         "</title><meta name=\"description\" content=\"A page written for the crash check, number " +
         std::to_string(n) + ", with a description long enough to be kept as its summary.\"></head><body><p>" +
         "Page " + std::to_string(n) + " talks about lighthouses, tides and the keepers who wrote logbooks " +
         "through long winter nights.</p><a href=\"" + path(n + 1) + "\">next</a> <a href=\"" + path(n + 2) +
         "\">after</a> <a href=\"" + path(n + 3) + "\">later</a></body></html>";
}

// Every saved page by URL: its title, text, note, summary and links, as one text.
std::map<std::string, std::string> saved_pages(const std::string& home) {
  std::map<std::string, std::string> pages;
  at_home(home, [&] {
    auto conn = db::get_db();
    auto rows = conn->prepare(
        "SELECT p.url, p.title, p.body, p.note, p.summary, "
        "(SELECT group_concat(l.url || ' ' || l.label, '|') FROM (SELECT url, label FROM links WHERE page_id = p.id "
        "ORDER BY id) l) FROM pages p");
    while (rows.step()) {
      std::string record;
      for (int column = 1; column <= 5; ++column) record += rows.column_text(column) + "\x1f";
      pages[rows.column_text(0)] = record;
    }
  });
  return pages;
}

TEST(CrashTest, ImportOfAHundredPagesKeepsEveryPageWhole) {
  if (!testing::enter_test_network()) MURELIN_CANNOT_RUN("needs root for a network namespace");
  survive_broken_pipes();
  std::map<std::string, std::string> html;
  for (int i = 0; i < IMPORT_PAGES; ++i) html["/p/" + std::to_string(i)] = test_page(i);
  testing::PageServer server(html);
  std::string data = "[";
  for (int i = 0; i < IMPORT_PAGES; ++i) {
    data += (i ? ", " : "") + std::string("{\"url\": \"") + server.url("/p/" + std::to_string(i)) +
            "\", \"note\": \"kept for crash check " + std::to_string(i) + "\"}";
  }
  data += "]";
  const std::string fields = "data=" + form_quote(data);
  const std::string done = "Imported 100 pages. 0 errors.";

  // A complete import on a home of its own: how long it takes, and each page as it leaves it.
  // Semantic search is on, so each page's chunks are written too.
  Home reference;
  install_fixture_embedder(reference.path());
  set_setting(reference.path(), "semantic_search", "1");
  Node reference_node(reference.path());
  reference_node.start();
  const auto started = Clock::now();
  const std::string reply = post(reference_node.port(), "/import", fields, 300s).body;
  const auto full = Clock::now() - started;
  ASSERT_TRUE(contains(reply, done)) << reply;
  reference_node.kill();
  const auto expected = saved_pages(reference.path());
  ASSERT_EQ(expected.size(), static_cast<std::size_t>(IMPORT_PAGES));
  std::cout << "[crash] complete import of 100 pages: " << ms(full).count() << " ms" << std::endl;

  Home home;
  install_fixture_embedder(home.path());
  set_setting(home.path(), "semantic_search", "1");
  Node node(home.path());
  KillMoments moments("import");
  for (int round = 0; round < moments.rounds(); ++round) {
    SCOPED_TRACE("import round " + std::to_string(round));
    // Even rounds import into an empty list; odd ones over pages whose every field is marked as
    // out of date, so a page refreshed in part would show.
    at_home(home.path(), [&] {
      auto conn = db::get_db();
      if (round % 2 == 0) {
        conn->execute("DELETE FROM pages");
      } else {
        conn->execute(
            "UPDATE pages SET title = 'old ' || title, body = 'old ' || body, note = 'old', summary = 'old'");
        conn->execute("DELETE FROM links WHERE id IN (SELECT MIN(id) FROM links GROUP BY page_id)");
      }
    });
    const auto before = saved_pages(home.path());
    node.start();
    if (round > 0) expect_serves_pages(node.port());
    kill_during(node, "/import", fields, moments.next(round, 0ms, ms(full) * 11 / 10));
    expect_sound_database(home.path());
    const auto stored = saved_pages(home.path());
    int refreshed = 0;
    for (const auto& [url, page] : stored) {
      auto complete = expected.find(url);
      ASSERT_NE(complete, expected.end()) << url;
      auto earlier = before.find(url);
      const bool kept = earlier != before.end() && page == earlier->second;
      EXPECT_TRUE(kept || page == complete->second) << "a page stored in part: " << url;
      refreshed += !kept;
    }
    EXPECT_GE(stored.size(), before.size()) << "pages lost";
    std::cout << "[crash] import round " << round << ": " << refreshed << " of " << IMPORT_PAGES
              << " page(s) saved before the kill" << std::endl;
  }

  // After the crashes a complete import saves every page whole.
  node.start();
  expect_serves_pages(node.port());
  const std::string last = post(node.port(), "/import", fields, 300s).body;
  EXPECT_TRUE(contains(last, done)) << last;
  node.kill();
  expect_sound_database(home.path());
  EXPECT_EQ(saved_pages(home.path()), expected);
}

// ---------------------------------------------------------------------------------------------
// (b) Synchronisation of a large subscription

constexpr int SHARED_SITES = 3000;

struct SubscriptionState {
  std::int64_t entries = 0;
  std::int64_t marked = 0;  // entries whose title the test marked as out of date
  std::int64_t vectors = 0;  // entries with their vector
  std::string last_sync;
  std::string name;
};

SubscriptionState subscription_state(const std::string& home) {
  SubscriptionState state;
  at_home(home, [&] {
    auto conn = db::get_db();
    state.entries = count(*conn, "SELECT COUNT(*) FROM remote_pages WHERE subscription_id = 1");
    state.marked = count(*conn, "SELECT COUNT(*) FROM remote_pages WHERE subscription_id = 1 AND title LIKE 'old %'");
    state.vectors = count(*conn,
                          "SELECT COUNT(*) FROM chunks c JOIN remote_pages r ON r.id = c.remote_page_id "
                          "WHERE r.subscription_id = 1");
    state.last_sync = conn->query_text("SELECT last_sync FROM subscriptions WHERE id = 1").value_or("?");
    state.name = conn->query_text("SELECT name FROM subscriptions WHERE id = 1").value_or("?");
  });
  return state;
}

TEST(CrashTest, SyncOfALargeSubscriptionIsWholeOrNotAtAll) {
  survive_broken_pipes();
  const int mesh_port = free_loopback_port();
  Home publisher(1, "\n  [[Mesh Listener]]\n    type = TCPServerInterface\n    enabled = yes\n"
                    "    listen_ip = 127.0.0.1\n    listen_port = " +
                        std::to_string(mesh_port) + "\n");
  set_setting(publisher.path(), "semantic_search", "0");
  set_setting(publisher.path(), "sharing_enabled", "1");
  set_setting(publisher.path(), "site_name", "Big node");
  at_home(publisher.path(), [] {
    auto conn = db::get_db();
    db::Transaction transaction(*conn);
    for (int i = 0; i < SHARED_SITES; ++i) {
      conn->execute("INSERT INTO pages (url, title, body, note) VALUES (?, ?, 'text', 'a note of a few words')",
                    "https://example.com/articles/" + std::to_string(i), "Article " + std::to_string(i));
    }
    transaction.commit();
  });
  Node node_a(publisher.path());
  node_a.start();
  ASSERT_TRUE(node_a.process().wait_for_line("Destination hash: <", 5s));
  std::string hash_a;
  for (const auto& line : node_a.process().lines()) {
    if (line.rfind("Destination hash: <", 0) == 0) hash_a = line.substr(19, 32);
  }

  // The subscriber embeds the entries after storing them.
  Home subscriber(mesh_port, "");
  install_fixture_embedder(subscriber.path());
  set_setting(subscriber.path(), "semantic_search", "1");
  Node node_b(subscriber.path());
  node_b.start();
  std::string html = post(node_b.port(), "/subscriptions/add", "dest_hash=" + hash_a).body;
  ASSERT_TRUE(contains(html, "<p>Subscribed to Big node.</p>")) << html;
  const std::string synced = "<p>Synced " + std::to_string(SHARED_SITES) + " sites from Big node.</p>";
  // The complete synchronisation, timed, with the moment its entries are committed (seen by
  // polling the database), near which half the kill moments are drawn.
  std::atomic<bool> answered{false};
  std::optional<Clock::duration> committed;
  const auto started = Clock::now();
  std::thread watch([&] {
    db::Connection conn(subscriber.path() + "/.murelin/index.db");
    conn.set_busy_timeout(1000);
    while (!answered) {
      if (!conn.query_text("SELECT last_sync FROM subscriptions WHERE id = 1").value_or("").empty()) {
        committed = Clock::now() - started;
        return;
      }
      std::this_thread::sleep_for(2ms);
    }
  });
  html = post(node_b.port(), "/subscriptions/sync/1", "").body;
  const auto full = Clock::now() - started;
  answered = true;
  watch.join();
  ASSERT_TRUE(contains(html, synced)) << html;
  const auto written = ms(committed.value_or(full));
  std::cout << "[crash] complete synchronisation of " << SHARED_SITES << " sites: " << ms(full).count()
            << " ms, entries committed after " << written.count() << " ms" << std::endl;
  node_b.kill();

  KillMoments moments("sync");
  for (int round = 0; round < moments.rounds(); ++round) {
    SCOPED_TRACE("sync round " + std::to_string(round));
    // Each round synchronises in full again: from nothing on even rounds, over entries whose
    // titles are marked as out of date on odd ones.
    at_home(subscriber.path(), [&] {
      auto conn = db::get_db();
      if (round % 2 == 0) {
        conn->execute("DELETE FROM remote_pages WHERE subscription_id = 1");
        conn->execute("UPDATE subscriptions SET last_sync = '', name = 'Before' WHERE id = 1");
      } else {
        conn->execute("UPDATE remote_pages SET title = 'old ' || title WHERE subscription_id = 1 AND title NOT LIKE 'old %'");
        conn->execute("UPDATE subscriptions SET last_sync = '2000-01-01T00:00:00', name = 'Before' WHERE id = 1");
      }
    });
    const SubscriptionState before = subscription_state(subscriber.path());
    node_b.start();
    expect_serves_pages(node_b.port());
    // Half the moments fall anywhere in the request, half around the moment the entries were
    // committed in the complete run, while they are being written.
    const auto delay = round % 4 < 2 ? moments.next(round, ms(full) / 4, ms(full) * 11 / 10)
                                     : moments.next(round, std::max(0ms, written - 250ms), written + 250ms);
    kill_during(node_b, "/subscriptions/sync/1", "", delay);
    expect_sound_database(subscriber.path());
    const SubscriptionState after = subscription_state(subscriber.path());
    const bool kept = after.entries == before.entries && after.marked == before.marked &&
                      after.last_sync == before.last_sync && after.name == before.name;
    const bool complete = after.entries == SHARED_SITES && after.marked == 0 && !after.last_sync.empty() &&
                          after.last_sync != before.last_sync && after.name == "Big node";
    EXPECT_TRUE(kept || complete) << "half-written subscription: " << after.entries << " entries (" << after.marked
                                  << " out of date), last sync '" << after.last_sync << "', name '" << after.name
                                  << "'; before: " << before.entries << " entries, last sync '" << before.last_sync
                                  << "'";
    std::cout << "[crash] sync round " << round << ": " << (complete ? "complete" : kept ? "kept" : "HALF") << ", "
              << after.entries << " entries, " << after.vectors << " with vectors" << std::endl;
  }

  // After the crashes a complete synchronisation stores the whole list.
  at_home(subscriber.path(), [] { db::get_db()->execute("UPDATE subscriptions SET last_sync = '' WHERE id = 1"); });
  node_b.start();
  expect_serves_pages(node_b.port());
  html = post(node_b.port(), "/subscriptions/sync/1", "").body;
  EXPECT_TRUE(contains(html, synced)) << html;
  node_b.kill();
  expect_sound_database(subscriber.path());
  const SubscriptionState last = subscription_state(subscriber.path());
  EXPECT_EQ(last.entries, SHARED_SITES);
  EXPECT_EQ(last.marked, 0);
}

// ---------------------------------------------------------------------------------------------
// (c) Reindex

constexpr int REINDEX_PAGES = 400;

std::string reindex_progress(const std::string& home) {
  std::string progress;
  at_home(home, [&] { progress = db::get_setting("reindex_progress", ""); });
  return progress;
}

// Waits until the reindex page shows neither a progress nor a running thread; false on time-out.
bool wait_until_reindex_ends(int port, std::chrono::seconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (!contains(get(port, "/reindex").body, "class=\"meta\"")) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

TEST(CrashTest, ReindexRecoversAfterAKill) {
  survive_broken_pipes();
  Home home;
  install_fixture_embedder(home.path());
  set_setting(home.path(), "semantic_search", "1");
  at_home(home.path(), [] {
    const char* topics[] = {"Cats and kittens are the loveliest pets to keep at home.",
                            "Bread rises in the oven when the dough has rested long enough.",
                            "The telescope shows the planets and the moon in their orbit.",
                            "A guitar chord and a piano melody make the song of the concert."};
    auto conn = db::get_db();
    db::Transaction transaction(*conn);
    for (int i = 0; i < REINDEX_PAGES; ++i) {
      std::string body;
      for (int k = 0; k < 12; ++k) body += std::string(topics[(i + k) % 4]) + " ";
      conn->execute("INSERT INTO pages (url, title, body) VALUES (?, ?, ?)",
                    "https://pages.example/" + std::to_string(i), "Page " + std::to_string(i), body);
    }
    transaction.commit();
  });
  const std::string all_embedded = "<p>" + std::to_string(REINDEX_PAGES) + " of " +
                                   std::to_string(REINDEX_PAGES) + " pages have embeddings.</p>";

  Node node(home.path());
  node.start();
  auto started = Clock::now();
  ASSERT_EQ(post(node.port(), "/reindex", "").status, 302);
  ASSERT_TRUE(wait_until_reindex_ends(node.port(), 300s));
  const auto full = Clock::now() - started;
  ASSERT_TRUE(contains(get(node.port(), "/reindex").body, all_embedded));
  std::cout << "[crash] complete reindex of " << REINDEX_PAGES << " pages: " << ms(full).count() << " ms"
            << std::endl;

  KillMoments moments("reindex");
  for (int round = 0; round < moments.rounds(); ++round) {
    SCOPED_TRACE("reindex round " + std::to_string(round));
    if (!node.running()) node.start();
    ASSERT_EQ(post(node.port(), "/reindex", "").status, 302);
    std::this_thread::sleep_for(moments.next(round, 0ms, ms(full) * 11 / 10));
    node.kill();
    expect_sound_database(home.path());

    // The stored progress is shown after the restart, though no run is alive.
    const std::string progress = reindex_progress(home.path());
    std::cout << "[crash] reindex round " << round << ": stored progress '" << progress << "'" << std::endl;
    node.start();
    expect_serves_pages(node.port());
    const std::string page = get(node.port(), "/reindex").body;
    EXPECT_FALSE(contains(page, "Reindex running...")) << page;
    if (progress.empty()) {
      EXPECT_FALSE(contains(page, "class=\"meta\"")) << page;
    } else {
      EXPECT_TRUE(contains(page, "<p class=\"meta\">Reindex in progress: " + progress + "</p>")) << page;
    }
  }

  // A later run ends with every page embedded and the progress cleared.
  if (!node.running()) node.start();
  ASSERT_EQ(post(node.port(), "/reindex", "").status, 302);
  ASSERT_TRUE(wait_until_reindex_ends(node.port(), 300s));
  EXPECT_TRUE(contains(get(node.port(), "/reindex").body, all_embedded));
  node.kill();
  EXPECT_EQ(reindex_progress(home.path()), "");
  expect_sound_database(home.path());
}

}  // namespace
}  // namespace murelin::app::crash
