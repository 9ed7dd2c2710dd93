// The settings store: text values under text keys in the settings table.
#include "store/db.h"

namespace murelin::db {

std::string get_setting(const std::string& key, const std::string& fallback) {
  PooledConnection db = get_db();
  auto value = db->query_text("SELECT value FROM settings WHERE key = ?", key);
  return value ? *value : fallback;
}

void set_setting(const std::string& key, const std::string& value) {
  PooledConnection db = get_db();
  db->execute(
      "INSERT INTO settings (key, value) VALUES (?, ?) "
      "ON CONFLICT(key) DO UPDATE SET value=excluded.value",
      key, value);
}

std::string get_site_name() { return get_setting("site_name", "murelin"); }

void vacuum_db() {
  PooledConnection db = get_db();
  db->exec("PRAGMA wal_checkpoint(TRUNCATE)");
  db->exec("VACUUM");
}

}  // namespace murelin::db
