// The settings store: text values under text keys in the settings table, and the registry's
// accessors over it.
#include "store/settings.h"

#include "store/db.h"

namespace murelin {
namespace {

constexpr std::string_view SELECT_SETTING = "SELECT value FROM settings WHERE key = ?";

}  // namespace
}  // namespace murelin

namespace murelin::db {

// query_text yields nullopt only when no row exists, so a stored empty text comes back as "" and
// does not turn into the fallback.
std::string get_setting(const std::string& key, const std::string& fallback) {
  PooledConnection db = get_db();
  auto value = db->query_text(SELECT_SETTING, key);
  return value ? *value : fallback;
}

// A second write to a key overwrites its row, so a key never gains two values. No transaction is
// opened here: outside one, SQLite commits the single statement by itself.
void set_setting(const std::string& key, const std::string& value) {
  PooledConnection db = get_db();
  db->execute(
      "INSERT INTO settings (key, value) VALUES (?, ?) "
      "ON CONFLICT(key) DO UPDATE SET value=excluded.value",
      key, value);
}

std::string get_site_name() { return settings::get(settings::SITE_NAME); }

// SQLite refuses VACUUM inside an open transaction, so neither statement may be wrapped in a
// Transaction guard.
void vacuum_db() {
  PooledConnection db = get_db();
  db->exec("PRAGMA wal_checkpoint(TRUNCATE)");
  db->exec("VACUUM");
}

}  // namespace murelin::db

namespace murelin::settings {

std::string get(const SettingKey& key) {
  return db::get_setting(std::string(key.name), std::string(key.reader_default));
}

// Reading on the caller's connection also sees writes that its open transaction has not committed
// yet.
std::string get(const SettingKey& key, db::Connection& db) {
  auto value = db.query_text(SELECT_SETTING, key.name);
  return value ? *value : std::string(key.reader_default);
}

// The comparison is exact: "true", "01" or an empty text all count as off.
bool is_on(const SettingKey& key) { return get(key) == "1"; }

bool is_on(const SettingKey& key, db::Connection& db) { return get(key, db) == "1"; }

void set(const SettingKey& key, const std::string& value) { db::set_setting(std::string(key.name), value); }

}  // namespace murelin::settings
