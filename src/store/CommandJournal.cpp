// CommandJournal: received commands in an SQLite file until they have been written.
#include "CommandJournal.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "OwnSqliteFile.h"

namespace {

// Marks a file as this service's command journal (PRAGMA application_id): "ZALJ". Another
// program's database, or the service's offline buffer, never passes for one.
constexpr uint32_t kApplicationId = 0x5A414C4A;

constexpr const char* kSchema =
    "CREATE TABLE commands("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " received_ms INTEGER NOT NULL,"
    " expires_ms INTEGER NOT NULL,"
    " mid INTEGER NOT NULL,"
    " qos INTEGER NOT NULL,"
    " retain INTEGER NOT NULL,"
    " topic BLOB NOT NULL,"
    " payload BLOB NOT NULL);";

[[noreturn]] void refuse(const std::string& why) { throw std::runtime_error(why); }

std::string errnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// What stands at path, without following a symbolic link: false when nothing does.
bool standing(const std::string& path, struct stat& info) {
  if (lstat(path.c_str(), &info) == 0) return true;
  if (errno == ENOENT) return false;
  refuse(errnoText("cannot look at it"));
}


int exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

bool queryInt(sqlite3* db, const char* sql, int64_t& out) {
  sqlite3_stmt* stmt = nullptr;
  bool ok = false;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
    out = sqlite3_column_int64(stmt, 0);
    ok = true;
  }
  sqlite3_finalize(stmt);
  return ok;
}

bool queryText(sqlite3* db, const char* sql, std::string& out) {
  sqlite3_stmt* stmt = nullptr;
  bool ok = false;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(stmt, 0);
    out = text ? reinterpret_cast<const char*>(text) : "";
    ok = true;
  }
  sqlite3_finalize(stmt);
  return ok;
}

std::string blob(sqlite3_stmt* stmt, int column) {
  const void* data = sqlite3_column_blob(stmt, column);
  const int size = sqlite3_column_bytes(stmt, column);
  return data ? std::string(static_cast<const char*>(data), static_cast<size_t>(size)) : std::string();
}

// Removes what making a journal under the temporary name left behind (all of it made here:
// the name and its companions were free when the file was made).
void removeMade(const std::string& temporary) {
  ::unlink(temporary.c_str());
  ::unlink((temporary + "-wal").c_str());
  ::unlink((temporary + "-shm").c_str());
  ::unlink((temporary + "-journal").c_str());
}

// Makes a marked, empty journal under a temporary name of its own beside path and links it to
// path. False when something else appeared at path meanwhile (that is then opened, or refused,
// as any file found there).
bool makeJournal(const std::string& path) {
  // A temporary name that nothing holds yet, its SQLite companions included (SQLite would take
  // a log it finds there for the new file's): nothing found there is ever touched.
  std::string temporary;
  for (int n = 0;; ++n) {
    if (n == 100) refuse("cannot create it: no free temporary name beside it");
    temporary = path + ".new-" + std::to_string(::getpid()) + (n == 0 ? "" : "-" + std::to_string(n));
    struct stat info {};
    if (standing(temporary + "-wal", info) || standing(temporary + "-shm", info) ||
        standing(temporary + "-journal", info))
      continue;
    const int fd = ::open(temporary.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      break;
    }
    if (errno != EEXIST) refuse(errnoText("cannot create it"));
  }

  sqlite3* db = nullptr;
  std::string why;
  if (sqlite3_open_v2(temporary.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr) !=
      SQLITE_OK) {
    why = db ? sqlite3_errmsg(db) : "out of memory";
  } else {
    std::string mode;
    const std::string init = std::string("BEGIN IMMEDIATE;") + kSchema +
                             "PRAGMA application_id=" + std::to_string(kApplicationId) +
                             "; PRAGMA user_version=" + std::to_string(CommandJournal::kSchemaVersion) +
                             "; COMMIT;";
    if (!queryText(db, "PRAGMA journal_mode=WAL", mode) || mode != "wal") {
      why = "no write-ahead log (journal mode " + mode + ")";
    } else if (exec(db, "PRAGMA synchronous=FULL") != SQLITE_OK || exec(db, init.c_str()) != SQLITE_OK) {
      why = sqlite3_errmsg(db);
    }
  }
  // Closing checkpoints the log into the file: the marks are in its header from here on.
  if (sqlite3_close(db) != SQLITE_OK && why.empty()) why = "cannot close it";
  if (why.empty()) {
    const int fileFd = ::open(temporary.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fileFd < 0 || ::fsync(fileFd) != 0) why = errnoText("cannot sync it");
    if (fileFd >= 0) ::close(fileFd);
  }
  if (!why.empty()) {
    removeMade(temporary);
    refuse("cannot create it: " + why);
  }
  // link never replaces what is at path; a file system without hard links gets the rename that
  // does not replace either.
  int linked = ::link(temporary.c_str(), path.c_str());
  if (linked != 0 && errno != EEXIST)
    linked = ::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
  const int linkErrno = errno;
  removeMade(temporary);
  if (linked == 0) {
    // The new name is on the medium once its folder is.
    const size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
      ::fsync(dirFd);
      ::close(dirFd);
    }
    return true;
  }
  if (linkErrno == EEXIST) return false;
  errno = linkErrno;
  refuse(errnoText("cannot create it"));
}

}  // namespace

CommandJournal::CommandJournal(std::string path)
    : path_(std::move(path)), openPath_(pathWithFolderResolved(path_)) {
  std::lock_guard<std::mutex> lock(mutex_);
  try {
    open();
  } catch (...) {
    closeDb();
    throw;
  }
}

CommandJournal::~CommandJournal() {
  std::lock_guard<std::mutex> lock(mutex_);
  closeDb();
}

void CommandJournal::closeDb() {
  sqlite3_finalize(insert_);
  sqlite3_finalize(delete_);
  insert_ = delete_ = nullptr;
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
}

void CommandJournal::open() {
  if (path_.empty()) refuse("no path");
  // What lies at the path is looked at before SQLite is let near it (the service's rules for all
  // of its SQLite files): only a journal of ours is opened; where nothing is, one is made.
  for (int attempt = 0;; ++attempt) {
    const OwnFileCheck check = inspectOwnSqliteFile(openPath_, kApplicationId);
    if (check.verdict == OwnFileCheck::Verdict::kOurs) break;
    if (check.verdict == OwnFileCheck::Verdict::kRefused) refuse(check.reason);
    if (check.verdict == OwnFileCheck::Verdict::kEmpty) refuse("an empty file, not a command journal");
    if (attempt > 0) refuse("it went away while it was made");
    makeJournal(openPath_);
  }

  if (sqlite3_open_v2(openPath_.c_str(), &db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW,
                      nullptr) != SQLITE_OK)
    refuse(db_ ? sqlite3_errmsg(db_) : "out of memory");
  sqlite3_extended_result_codes(db_, 0);
  sqlite3_busy_timeout(db_, 200);
  // One process at a time: the first transaction takes the file's lock for as long as this
  // connection lives, so that two services configured with one file never replay each other's
  // commands.
  if (exec(db_, "PRAGMA locking_mode=EXCLUSIVE") != SQLITE_OK) refuse(sqlite3_errmsg(db_));
  const int locked = exec(db_, "BEGIN EXCLUSIVE; COMMIT;");
  if (locked == SQLITE_BUSY || locked == SQLITE_LOCKED) refuse("in use by another process");
  if (locked != SQLITE_OK) refuse(sqlite3_errmsg(db_));

  int64_t applicationId = 0, version = 0;
  if (!queryInt(db_, "PRAGMA application_id", applicationId) ||
      !queryInt(db_, "PRAGMA user_version", version))
    refuse(sqlite3_errmsg(db_));
  if (applicationId != kApplicationId) refuse("another program's database");
  if (version != kSchemaVersion)
    refuse("schema version " + std::to_string(version) + ", this service reads " +
           std::to_string(kSchemaVersion));
  std::string mode, check;
  if (!queryText(db_, "PRAGMA journal_mode=WAL", mode) || mode != "wal")
    refuse("no write-ahead log (journal mode " + mode + ")");
  if (!queryText(db_, "PRAGMA quick_check", check)) refuse(sqlite3_errmsg(db_));
  if (check != "ok") refuse("damaged: " + check);
  // Full sync: an added command survives a power cut. The log goes back to the file system
  // after each checkpoint beyond 256 kB.
  if (exec(db_, "PRAGMA synchronous=FULL; PRAGMA journal_size_limit=262144;") != SQLITE_OK)
    refuse(sqlite3_errmsg(db_));
  if (sqlite3_prepare_v2(db_,
                         "INSERT INTO commands(received_ms, expires_ms, mid, qos, retain, topic, payload) "
                         "VALUES(?, ?, ?, ?, ?, ?, ?)",
                         -1, &insert_, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db_, "DELETE FROM commands WHERE id = ?", -1, &delete_, nullptr) != SQLITE_OK)
    refuse(sqlite3_errmsg(db_));
}

int64_t CommandJournal::add(const JournalCommand& command, std::string& why) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (db_ == nullptr) {
    why = "closed";
    return 0;
  }
  sqlite3_bind_int64(insert_, 1, command.receivedMs);
  sqlite3_bind_int64(insert_, 2, command.expiresMs);
  sqlite3_bind_int64(insert_, 3, command.mid);
  sqlite3_bind_int64(insert_, 4, command.qos);
  sqlite3_bind_int64(insert_, 5, command.retain ? 1 : 0);
  sqlite3_bind_blob(insert_, 6, command.topic.data(), static_cast<int>(command.topic.size()), SQLITE_STATIC);
  sqlite3_bind_blob(insert_, 7, command.payload.data(), static_cast<int>(command.payload.size()),
                    SQLITE_STATIC);
  const int stepped = sqlite3_step(insert_);
  int64_t id = 0;
  if (stepped == SQLITE_DONE) {
    id = sqlite3_last_insert_rowid(db_);
  } else {
    why = sqlite3_errmsg(db_);
  }
  sqlite3_reset(insert_);
  sqlite3_clear_bindings(insert_);
  return id;
}

bool CommandJournal::remove(int64_t id, std::string& why) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (db_ == nullptr) {
    why = "closed";
    return false;
  }
  // A removal is not synced by itself: it is in the log at once (a crash of the process keeps
  // it) and on the medium with the next synced add or checkpoint. A power cut before that
  // brings the command back, and it is written once more: writes of values are idempotent.
  // This halves the syncs per command.
  exec(db_, "PRAGMA synchronous=NORMAL");
  sqlite3_bind_int64(delete_, 1, id);
  int stepped = sqlite3_step(delete_);
  sqlite3_reset(delete_);
  if (stepped == SQLITE_FULL) {
    // Even a removal needs room in the log: give the log back to the file system first.
    exec(db_, "PRAGMA wal_checkpoint(TRUNCATE)");
    stepped = sqlite3_step(delete_);
    sqlite3_reset(delete_);
  }
  if (stepped != SQLITE_DONE) why = sqlite3_errmsg(db_);
  exec(db_, "PRAGMA synchronous=FULL");
  return stepped == SQLITE_DONE;
}

std::vector<JournalCommand> CommandJournal::pending() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<JournalCommand> out;
  if (db_ == nullptr) return out;
  sqlite3_stmt* select = nullptr;
  if (sqlite3_prepare_v2(db_,
                         "SELECT id, received_ms, expires_ms, mid, qos, retain, topic, payload FROM commands "
                         "ORDER BY id",
                         -1, &select, nullptr) != SQLITE_OK)
    return out;
  while (sqlite3_step(select) == SQLITE_ROW) {
    JournalCommand c;
    c.id = sqlite3_column_int64(select, 0);
    c.receivedMs = sqlite3_column_int64(select, 1);
    c.expiresMs = sqlite3_column_int64(select, 2);
    c.mid = static_cast<int>(sqlite3_column_int64(select, 3));
    c.qos = static_cast<int>(sqlite3_column_int64(select, 4));
    c.retain = sqlite3_column_int64(select, 5) != 0;
    c.topic = blob(select, 6);
    c.payload = blob(select, 7);
    out.push_back(std::move(c));
  }
  sqlite3_finalize(select);
  return out;
}

uint64_t CommandJournal::count() {
  std::lock_guard<std::mutex> lock(mutex_);
  int64_t n = 0;
  if (db_ != nullptr) queryInt(db_, "SELECT count(*) FROM commands", n);
  return static_cast<uint64_t>(n);
}
