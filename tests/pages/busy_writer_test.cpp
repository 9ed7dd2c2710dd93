// The pages' read-then-write transactions beside a background writer (the embedder, the copy
// fetcher, the import runner and the link check all write while the user works): each must
// wait for its turn to write, never fail with "database is locked".
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "pages/handlers.h"
#include "store/db.h"
#include "store/tag_store.h"
#include "support/temp_home.h"

namespace murelin::handlers {
namespace {

using testing::DatabaseTest;

// A writer on a connection of its own that holds the write lock most of the time: it commits a
// change every few milliseconds, so a transaction that began by reading finds its snapshot out
// of date whenever it comes to write. Its transactions are short: SQLite's busy wait polls (it
// does not queue), and a lock held nearly all the time would starve any waiter, fair or not.
class BusyWriter {
 public:
  BusyWriter() : thread_([this] { run(); }) {
    while (commits_ < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~BusyWriter() {
    stop_ = true;
    thread_.join();
  }
  BusyWriter(const BusyWriter&) = delete;
  BusyWriter& operator=(const BusyWriter&) = delete;

 private:
  void run() {
    db::PooledConnection db = db::get_db();
    for (int i = 0; !stop_; ++i) {
      db->exec("BEGIN IMMEDIATE");
      db->execute("INSERT INTO settings (key, value) VALUES ('busy', ?) "
                  "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                  std::to_string(i));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      db->commit();
      ++commits_;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }

  std::atomic<bool> stop_{false};
  std::atomic<int> commits_{0};
  std::thread thread_;
};

class BusyWriterTest : public DatabaseTest {
 protected:
  static std::int64_t add_page(const std::string& url, const std::string& tags) {
    db::PooledConnection db = db::get_db();
    db->execute("INSERT INTO pages (url, title, body) VALUES (?, 'T', 'body')", url);
    const std::int64_t id = db->last_insert_rowid();
    _set_page_tags(id, tags, *db);
    return id;
  }
  static std::int64_t count(const std::string& sql) { return db::get_db()->query_int(sql).value_or(-1); }
  static FormFields form(std::initializer_list<std::pair<const char*, std::string>> fields) {
    FormFields body;
    for (const auto& [name, value] : fields) body.append(name, value);
    return body;
  }
};

TEST_F(BusyWriterTest, EveryReadThenWriteTransactionWaitsForItsTurn) {
  const std::int64_t a = add_page("https://a.test/", "one");
  const std::int64_t b = add_page("https://b.test/", "two");
  const std::int64_t c = add_page("https://c.test/", "three");
  const std::int64_t d = add_page("https://d.test/", "four");
  struct Case {
    const char* name;
    std::function<Response()> run;
    const char* check;  // SQL that counts 1 when the change was made
  } cases[] = {
      {"bulk retag", [&] { return handle_bulk_action(form({{"ids", std::to_string(a)}, {"action", "retag"},
                                                            {"bulk_tags", "added"}, {"tag_mode", "add"}})); },
       "SELECT count(*) FROM tags WHERE name = 'added'"},
      {"edit", [&] { return handle_edit_submit(b, form({{"title", "Edited"}, {"tags", "edited"}})); },
       "SELECT count(*) FROM pages WHERE title = 'Edited'"},
      {"delete", [&] { return handle_delete(c); }, "SELECT 1 - count(*) FROM pages WHERE url = 'https://c.test/'"},
      {"bulk delete", [&] { return handle_bulk_action(form({{"ids", std::to_string(d)}, {"action", "delete"}})); },
       "SELECT 1 - count(*) FROM pages WHERE url = 'https://d.test/'"},
      {"file import", [] {
         Request request;
         request.method = "POST";
         request.path = "/import/file";
         request.uploads.append("file", "[{\"url\": \"https://e.test/\"}]");
         return handle_import_file_submit(request);
       },
       "SELECT count(*) FROM import_jobs"},
  };
  for (const Case& c : cases) {
    {
      BusyWriter writer;
      try {
        EXPECT_LT(c.run().status, 400) << c.name;
      } catch (const std::exception& failure) {
        ADD_FAILURE() << c.name << ": " << failure.what();
        continue;
      }
    }
    EXPECT_EQ(count(c.check), 1) << c.name;
  }
}

}  // namespace
}  // namespace murelin::handlers
