// A library exported as a bookmark file and imported into a fresh instance
// arrives whole: the same URLs, tags and notes, and the fetched titles of the
// pages still reachable (the others keep the titles of the file, saved by
// hand).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "library/import_runner.h"
#include "pages/handlers.h"
#include "support/page_server.h"
#include "store/clean_url.h"
#include "store/db.h"
#include "store/import_store.h"
#include "store/page_store.h"
#include "store/tag_store.h"
#include "support/private_network.h"
#include "support/temp_home.h"

namespace murelin::handlers {
namespace {

constexpr int PAGES = 2000;
constexpr int SITES = 100;

struct Saved {
  std::string title, note;
  std::vector<std::string> tags;
  bool operator==(const Saved &) const = default;
};

std::map<std::string, Saved> library() {
  std::map<std::string, Saved> out;
  db::PooledConnection db = db::get_db();
  for (db::BookmarkedPage &page : db::list_pages_with_tags(*db)) {
    out[page.url] = {page.title, page.note, page.tags};
  }
  return out;
}

TEST(ImportRoundTrip, TwoThousandPagesArriveWithTheirTagsAndNotes) {
  if (!testing::enter_test_network() || std::system("ip route add local 198.18.0.0/16 dev lo 2>/dev/null || true") != 0) {
    MURELIN_CANNOT_RUN("needs root for a network namespace");
  }
  // The import asks one site for a page a second at most, so the pages lie on many sites, each
  // an address (and listener) of its own, as a real bookmark file's do.
  testing::PageServerOptions options;
  options.trust_in_environment = true;
  for (int site = 0; site < SITES; ++site) options.listeners.push_back({"198.18.2." + std::to_string(1 + site), 0, true});
  testing::PageServer server(options);
  // Every fifth page is gone from its site by the time of the import.
  for (int i = 0; i < PAGES; ++i) {
    if (i % 5 == 4) continue;
    server.serve("/p" + std::to_string(i), {200, "text/html; charset=utf-8",
                                            "<html><head><title>Fetched " + std::to_string(i) +
                                                "</title></head><body><p>page " + std::to_string(i) +
                                                " text</p></body></html>",
                                            {}});
  }
  const auto page_url = [&](int i) {
    const int site = i % SITES;
    return "https://198.18.2." + std::to_string(1 + site) + ":" + std::to_string(server.port(site)) + "/p" +
           std::to_string(i);
  };

  std::map<std::string, Saved> expected;
  std::string file;
  {
    testing::TempHome first;
    db::set_setting("semantic_search", "0");
    {
      db::PooledConnection db = db::get_db();
      db::Transaction transaction(*db);
      for (int i = 0; i < PAGES; ++i) {
        const std::string url = db::clean_url(page_url(i));
        const std::string title = "Saved \"" + std::to_string(i) + "\" & <co>";
        const std::string note = i % 3 == 0 ? "" : "note \u00e9 " + std::to_string(i) + " <&>";
        db->execute("INSERT INTO pages (url, title, body, note) VALUES (?, ?, 'body', ?)", url, title, note);
        const std::int64_t id = db->last_insert_rowid();
        const std::string tags = i % 4 == 0 ? "" : "tag" + std::to_string(i % 7) + ", shared tag, caf\u00e9";
        _set_page_tags(id, tags, *db);
        expected[url] = {i % 5 == 4 ? title : "Fetched " + std::to_string(i), note, _get_page_tags(id, *db)};
      }
      transaction.commit();
    }
    file = handle_export_bookmarks().body;
  }

  testing::TempHome second;
  db::set_setting("semantic_search", "0");
  Request request;
  request.method = "POST";
  request.path = "/import/file";
  request.uploads.append("file", file);
  ASSERT_EQ(handle_import_file_submit(request).status, 303);
  std::optional<db::ImportProgress> progress;
  {
    db::ImportRunner runner;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (std::chrono::steady_clock::now() < deadline) {
      {
        db::PooledConnection db = db::get_db();
        progress = db::latest_import_progress(*db, PAGES);
      }
      if (progress && progress->finished) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  ASSERT_TRUE(progress && progress->finished) << (progress ? progress->ended : -1) << " ended";
  EXPECT_EQ(progress->total, PAGES);
  EXPECT_EQ(progress->saved, PAGES);
  // The bookmarks whose site answered 404 are kept by their titles: saved, not failed.
  EXPECT_EQ(progress->failed, 0);
  EXPECT_EQ(progress->kept, PAGES / 5);
  for (const db::ImportFailure& failure : progress->failures) {
    if (failure.reason.find("404") == std::string::npos) ADD_FAILURE() << failure.url << ": " << failure.reason;
  }

  const std::map<std::string, Saved> imported = library();
  ASSERT_EQ(imported.size(), expected.size());
  for (const auto &[url, saved] : expected) {
    auto found = imported.find(url);
    ASSERT_NE(found, imported.end()) << url;
    EXPECT_EQ(found->second.title, saved.title) << url;
    EXPECT_EQ(found->second.note, saved.note) << url;
    EXPECT_EQ(found->second.tags, saved.tags) << url;
  }
}

}  // namespace
}  // namespace murelin::handlers
