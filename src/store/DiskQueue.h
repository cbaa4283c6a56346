// DiskQueue: a bounded first-in first-out queue of records in one SQLite file, kept across a
// restart, a crash and a power cut.
//
// The file runs in write-ahead-log mode with full sync: a batch appended in one transaction is
// on the medium when append returns, or, after a power cut in the middle, not there at all.
// The size bound counts each record's topic and payload bytes (what the records carry, not the
// file's own pages); when a batch does not fit, the oldest records are dropped first. Before
// SQLite opens the path, OwnSqliteFile shows what lies there: only a file shown to be one of
// these queues (its application id) that is damaged or of a newer schema is moved aside under a
// timestamped name and a fresh one made; anything else at the path (another program's file, a
// link, a folder, a device, a file another process has open, one that cannot be read) is left
// exactly as it is and the constructor throws. A full disk drops the oldest records until the
// batch fits, traced once until an append succeeds again; every record dropped is counted.
//
// Knows nothing of MQTT: a record is a topic, a payload, two small numbers for its sender and a
// tag. Safe to call from several threads (one lock around the connection).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "OwnSqliteFile.h"

struct sqlite3;

struct StoredRecord {
  int64_t id = 0;         // position in the queue: larger is newer (never reused)
  int64_t sampledMs = 0;  // when the payload was sampled, ms since 1970 (UTC)
  uint32_t tag = 0;       // the owner's own number (the variable-topic set)
  int qos = 0;
  bool retain = false;
  std::string topic;
  std::string payload;

  uint64_t cost() const { return topic.size() + payload.size(); }
};

class DiskQueue {
 public:
  // The schema this code writes and reads (PRAGMA user_version).
  static constexpr int kSchemaVersion = 1;

  // Opens the queue at path, or makes it; a damaged queue file or one of a newer schema is
  // moved aside first (its new name is traced, with label at the start of the line). Throws
  // std::runtime_error, naming the path and the reason, when the path holds anything that is
  // not shown to be such a file (which is then left untouched), or when no file can be made
  // (a folder that is missing or not writable).
  DiskQueue(std::string path, uint64_t limitBytes, std::string label);
  ~DiskQueue();
  DiskQueue(const DiskQueue&) = delete;
  DiskQueue& operator=(const DiskQueue&) = delete;

  // Appends the batch in one transaction. Records that do not fit push out the oldest; a record
  // larger than the whole bound is dropped itself. Returns how many records were dropped, every
  // one: for the bound, for a full disk, a batch that could not be written, and the records of
  // a file found damaged since the last append. diskDropped (optional) gets how many of them
  // were dropped for want of room on the disk or a failed write rather than for the bound.
  // Records with ids up to sentUpTo were handed on already (the caller's "sent up to" mark):
  // pushed out, they are removed, but not counted, as they are not lost.
  uint64_t append(const std::vector<StoredRecord>& batch, uint64_t* diskDropped = nullptr,
                  int64_t sentUpTo = 0);
  // Up to max of the oldest records whose id is above afterId, oldest first.
  std::vector<StoredRecord> readOldest(int64_t afterId, size_t max);
  // Removes the records with these ids, in one transaction; false when they could not be
  // removed (yet: a full disk).
  bool remove(const std::vector<int64_t>& ids);
  // Removes the records above afterId sampled before cutoffMs; how many.
  uint64_t removeSampledBefore(int64_t afterId, int64_t cutoffMs);

  uint64_t count() const;
  uint64_t bytes() const;
  uint64_t limitBytes() const { return limitBytes_; }
  const std::string& path() const { return path_; }

 private:
  enum class Opened { kYes, kDamaged, kNo };  // kDamaged: ours, but to be moved aside
  void openOrMoveAside();
  Opened tryOpen(bool fresh, std::string& why);
  void moveAside(const std::string& why);
  void closeDb();
  uint64_t dropOldest(uint64_t needBytes);
  bool removeOnce(const std::vector<int64_t>& ids, int& code);
  bool insertBatch(const std::vector<StoredRecord>& batch, uint64_t& dropped, int& code);
  void recoverFromFailure(int code, const char* during);
  uint64_t appendLocked(const std::vector<StoredRecord>& batch, uint64_t& diskDropped);

  // The write-ahead log is kept at most this large: a checkpoint every kLogCheckpointPages
  // pages, and one that empties it whenever a transaction took it beyond (keepLogBounded).
  static constexpr uint64_t kLogLimitBytes = 1024 * 1024;
  static constexpr int kLogCheckpointPages = 240;
  void keepLogBounded();
  // Runs keepLogBounded when a call that writes returns (its lock held, its statements done).
  struct LogBound {
    DiskQueue& queue;
    ~LogBound() { queue.keepLogBounded(); }
  };

  const std::string path_;      // as configured: for the trace
  const std::string openPath_;  // the same with its folder resolved: what is opened
  const uint64_t limitBytes_;
  const std::string label_;
  mutable std::mutex mutex_;  // guards every member below
  sqlite3* db_ = nullptr;
  FileIdentity identity_;  // the file db_ has open, so that only it is ever moved aside
  uint64_t count_ = 0;
  uint64_t bytes_ = 0;
  bool fullReported_ = false;
  uint64_t lostToDamage_ = 0;  // records of a file moved aside at run time, not yet reported
  int64_t sentUpTo_ = 0;       // during an append: records up to this id are not counted as dropped
};
