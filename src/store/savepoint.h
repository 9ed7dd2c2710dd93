// A savepoint inside the caller's transaction: the writes made under it are undone on their
// own when it is destroyed unreleased, and the rest of the transaction stays. For a writer that
// stores many items in one transaction, where one item's failure must not cost the others.
//
// The connection must be inside a transaction for the guard's whole life (a savepoint begun
// outside one would be a transaction of its own). A failure that ended the whole transaction
// (SQLite rolls back by itself on some errors, such as a full disk) leaves nothing to undo:
// check Connection::in_transaction() after catching. Constructing and release() throw
// SqliteError; the destructor swallows failures.
#pragma once

#include "store/sqlite.h"

namespace murelin::db {

class Savepoint {
 public:
  explicit Savepoint(Connection& db) : db_(db) { db_.exec("SAVEPOINT item"); }
  ~Savepoint() {
    if (released_ || !db_.in_transaction()) return;
    try {
      db_.exec("ROLLBACK TO item; RELEASE item");
    } catch (...) {
    }
  }
  Savepoint(const Savepoint&) = delete;
  Savepoint& operator=(const Savepoint&) = delete;
  // Keeps the writes made under the savepoint as part of the enclosing transaction.
  void release() {
    db_.exec("RELEASE item");
    released_ = true;
  }

 private:
  Connection& db_;
  bool released_ = false;
};

}  // namespace murelin::db
