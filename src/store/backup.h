// Backups: a consistent copy of the whole database, taken while the program keeps serving and
// writing.
//
// The copy is made with SQLite's online backup API in one step, which reads the database under
// one read transaction: under write-ahead logging, writers (of this process or another) go on
// meanwhile, and the copy holds exactly what was committed when the step began. The copy is a
// database of its own in rollback-journal mode (one file, nothing beside it), and is written to a
// temporary file beside the destination and renamed into place when complete, so a failed backup
// leaves no half-written file under the destination's name.
//
// Restoring is putting the copy in place of index.db while the program is stopped.
//
// Thread-safe as far as SQLite is: the source connection is used by the calling thread only.
#pragma once

#include <filesystem>
#include <string>

#include "store/sqlite.h"

namespace murelin::db {

// Copies the database source is open on (its main database; no transaction of source's may be
// open) to destination, replacing a file there. Waits out a busy source up to about 10 seconds.
// Throws SqliteError when SQLite fails, std::filesystem::filesystem_error when the files cannot
// be made, renamed or removed.
void backup_database(Connection& source, const std::filesystem::path& destination);

// Copies the database of this system (database_path()) to destination on a connection of its
// own, whether or not another process is using it. Throws ValueError when there is no database
// or destination is the database itself, and as backup_database.
void backup_database_file(const std::filesystem::path& destination);

// The page cache, in KiB, of the connection a download's copy is read through: the copy reads
// every page once, so a cache saves nothing, and a pooled connection's (64 MB) would stay
// filled with the whole database after.
inline constexpr int BACKUP_CACHE_KIB = 1024;

// A copy of the database of this system for a download, written to a new temporary file in the
// data directory, whose path is returned: the caller sends it and removes it. The copy is read
// through a connection of its own with a page cache of BACKUP_CACHE_KIB and no memory mapping,
// so that the process's memory does not grow with the database. Throws as backup_database.
std::filesystem::path backup_database_for_download();

}  // namespace murelin::db
