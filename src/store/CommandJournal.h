// CommandJournal: received commands kept in one SQLite file from the moment they arrive until
// they have been written, so that a command the broker considers delivered survives a crash of
// the service and is finished by its next start.
//
// The file runs in write-ahead-log mode with full sync: a command added is on the medium when
// add returns. A removal is in the log when remove returns (a crash of the process keeps it)
// and reaches the medium with the next add or checkpoint, so that each command costs one sync;
// after a power cut a removed command may come back. Only a file that carries this journal's own mark
// (PRAGMA application_id) is ever used; the file is made under a temporary name, marked, and
// then linked into place (never over an existing file), so that a crash while it is made leaves
// nothing at the path that a later start would refuse. What lies at the path is looked at
// first with the rules of all the service's SQLite files (OwnSqliteFile.h): a symbolic link, a
// folder or another special file, a file of another user, another program's database (an
// offline buffer file included), a file another process has open, or such a thing beside it, is
// refused with the reason, and so are an empty file, a newer schema and a damaged journal; the
// file is then left as it is (never renamed, rewritten or deleted).
//
// Knows nothing of MQTT beyond the fields it keeps. Safe to call from several threads (one lock
// around the connection); never traces.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

struct JournalCommand {
  int64_t id = 0;          // order of arrival: larger is newer (never reused)
  int64_t receivedMs = 0;  // when it arrived, ms since 1970 (UTC)
  int64_t expiresMs = 0;   // when it goes stale for its sender, ms since 1970 (UTC); 0: never
  int mid = 0;             // the broker's packet id
  int qos = 0;
  bool retain = false;
  std::string topic;
  std::string payload;
};

class CommandJournal {
 public:
  // The schema this code writes and reads (PRAGMA user_version).
  static constexpr int kSchemaVersion = 1;

  // Opens the journal at path, or makes it. Throws std::runtime_error with the reason (without
  // the path) when the path cannot be used; nothing at the path is changed then.
  explicit CommandJournal(std::string path);
  ~CommandJournal();
  CommandJournal(const CommandJournal&) = delete;
  CommandJournal& operator=(const CommandJournal&) = delete;

  // Adds command (its id is ignored) in one synced transaction; its new id, or 0 when it could
  // not be added (why then holds the reason).
  int64_t add(const JournalCommand& command, std::string& why);
  // Removes the command with this id (unsynced, see above); false when it could not be removed
  // (why: the reason).
  bool remove(int64_t id, std::string& why);
  // Every command kept, oldest first.
  std::vector<JournalCommand> pending();
  // Commands kept.
  uint64_t count();

  const std::string& path() const { return path_; }

 private:
  void open();
  void closeDb();

  const std::string path_;
  const std::string openPath_;  // the same with its folder resolved: what is looked at and opened
  std::mutex mutex_;            // guards db_ and the prepared statements
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* delete_ = nullptr;
};
