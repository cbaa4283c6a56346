// The disk queue: bounded, oldest dropped first, order kept across a reopen; its own damaged
// file is moved aside, never fatal; anything else at its path is refused and left untouched.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "DiskQueue.h"
#include "TempFolder.h"

namespace {

// A record whose topic and payload together take size bytes; the payload names it.
StoredRecord record(const std::string& name, size_t size, int qos = 1) {
  StoredRecord r;
  r.topic = "t";
  r.payload = name + std::string(size - 1 - name.size(), '.');
  r.qos = qos;
  r.sampledMs = 1000;
  return r;
}

std::vector<std::string> names(const std::vector<StoredRecord>& records) {
  std::vector<std::string> out;
  for (const StoredRecord& r : records) out.push_back(r.payload.substr(0, r.payload.find('.')));
  return out;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

TEST(DiskQueue, BoundedOldestDroppedFirstOrderKeptAcrossReopen) {
  TempFolder folder;
  const std::string path = folder.file("buffer.db");
  {
    DiskQueue queue(path, 100, "test");
    EXPECT_EQ(queue.append({record("p0", 30), record("p1", 30)}), 0u);
    EXPECT_EQ(queue.append({record("p2", 30), record("p3", 30), record("p4", 30)}), 2u);  // 150 offered
    EXPECT_EQ(queue.count(), 3u);
    EXPECT_EQ(queue.bytes(), 90u);
    // Larger than the whole bound: dropped itself, the others stay.
    EXPECT_EQ(queue.append({record("huge", 101)}), 1u);
    // A batch larger than the bound keeps its newest records only.
    EXPECT_EQ(queue.append({record("b0", 40), record("b1", 40), record("b2", 40)}), 4u);
    EXPECT_EQ(names(queue.readOldest(0, 10)), (std::vector<std::string>{"b1", "b2"}));
  }
  // Reopened: the same records, the same order, the same byte count; ids only grow.
  DiskQueue queue(path, 100, "test");
  EXPECT_EQ(queue.count(), 2u);
  EXPECT_EQ(queue.bytes(), 80u);
  std::vector<StoredRecord> kept = queue.readOldest(0, 10);
  ASSERT_EQ(names(kept), (std::vector<std::string>{"b1", "b2"}));
  EXPECT_LT(kept[0].id, kept[1].id);
  EXPECT_EQ(kept[0].qos, 1);
  EXPECT_EQ(kept[0].sampledMs, 1000);
  EXPECT_EQ(names(queue.readOldest(kept[0].id, 10)), (std::vector<std::string>{"b2"}));

  queue.remove({kept[0].id, kept[1].id});
  EXPECT_EQ(queue.count(), 0u);
  EXPECT_EQ(queue.bytes(), 0u);
  queue.append({record("n0", 10)});
  const std::vector<StoredRecord> fresh = queue.readOldest(0, 10);
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_GT(fresh[0].id, kept[1].id);  // never reused, so a "sent up to" mark stays true
  EXPECT_TRUE(folder.namesStartingWith("buffer.db.unusable-").empty());
}

// Records the caller has handed on already (up to its "sent up to" mark) are removed when the
// bound pushes them out, but not counted as dropped: they are not lost.
TEST(DiskQueue, PushedOutRecordsAlreadySentAreNotCountedAsDropped) {
  TempFolder folder;
  DiskQueue queue(folder.file("buffer.db"), 100, "test");
  queue.append({record("p0", 25), record("p1", 25), record("p2", 25), record("p3", 25)});
  const std::vector<StoredRecord> kept = queue.readOldest(0, 10);
  uint64_t forDisk = 7;
  // p0 and p1 were sent; three records make room for 75 bytes: p0, p1 (sent) and p2 (lost).
  EXPECT_EQ(queue.append({record("n0", 25), record("n1", 25), record("n2", 25)}, &forDisk, kept[1].id), 1u);
  EXPECT_EQ(forDisk, 0u);  // the bound, not the disk
  EXPECT_EQ(names(queue.readOldest(0, 10)), (std::vector<std::string>{"p3", "n0", "n1", "n2"}));
}

// On a disk that fills up (a 256 KB tmpfs in a mount namespace of the test's own, far below the
// bound), with a drain sending and removing the oldest now and then: every record appended is
// sent, still kept, or counted as dropped, and never two of these.
TEST(DiskQueue, OnAFullDiskEveryRecordIsSentKeptOrCountedDropped) {
  if (unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "no private mount namespace: " << std::strerror(errno);
  ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
  TempFolder folder;
  ASSERT_EQ(mount("zal-small-disk", folder.file("").c_str(), "tmpfs", 0, "size=256k"), 0)
      << std::strerror(errno);
  struct Unmount {
    std::string path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{folder.file("")};

  DiskQueue queue(folder.file("buffer.db"), 8 << 20, "test");
  std::set<std::string> sent;
  std::vector<int64_t> toRemove;
  uint64_t appended = 0, dropped = 0, forDiskTotal = 0;
  int64_t sentUpTo = 0;
  for (int round = 0; round < 600; ++round) {
    std::vector<StoredRecord> batch;
    for (int i = 0; i < 3; ++i) batch.push_back(record("r" + std::to_string(appended++), 900));
    uint64_t forDisk = 0;
    dropped += queue.append(batch, &forDisk, sentUpTo);
    forDiskTotal += forDisk;
    if (round % 5 == 4) {  // the drain: sends the oldest few, removes what was sent before
      for (const StoredRecord& r : queue.readOldest(sentUpTo, 8)) {
        sent.insert(names({r})[0]);
        sentUpTo = r.id;
        toRemove.push_back(r.id);
      }
      if (queue.remove(toRemove)) toRemove.clear();
    }
  }
  uint64_t keptUnsent = 0;
  for (const StoredRecord& r : queue.readOldest(0, 100000))
    keptUnsent += sent.count(names({r})[0]) == 0 ? 1 : 0;
  EXPECT_GT(forDiskTotal, 0u) << "the disk never filled";
  EXPECT_EQ(appended, sent.size() + keptUnsent + dropped)
      << sent.size() << " sent, " << keptUnsent << " kept, " << dropped << " dropped";
}

TEST(DiskQueue, RemovesWhatWasSampledBeforeACutOffButNotWhatIsAlreadySent) {
  TempFolder folder;
  DiskQueue queue(folder.file("buffer.db"), 1000, "test");
  std::vector<StoredRecord> batch;
  for (int i = 0; i < 4; ++i) {
    batch.push_back(record("s" + std::to_string(i), 10));
    batch.back().sampledMs = 1000 * (i + 1);
  }
  queue.append(batch);
  const std::vector<StoredRecord> all = queue.readOldest(0, 10);
  EXPECT_EQ(queue.removeSampledBefore(all[0].id, 3500), 2u);  // s1, s2; s0 is in flight
  EXPECT_EQ(names(queue.readOldest(0, 10)), (std::vector<std::string>{"s0", "s3"}));
  EXPECT_EQ(queue.bytes(), 20u);
}

// A queue file of its own that is damaged or of a newer schema is moved aside with a
// timestamped name, and a fresh queue takes its place.
TEST(DiskQueue, ItsOwnDamagedFileIsMovedAsideAndAFreshOneMade) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> make;
  };
  const std::vector<Case> cases = {
      {"a newer schema",
       [](const std::string& path) {
         { DiskQueue queue(path, 100, "test"); }
         sqlite3* db = nullptr;
         sqlite3_open(path.c_str(), &db);
         sqlite3_exec(db, "PRAGMA user_version=99", nullptr, nullptr, nullptr);
         sqlite3_close(db);
       }},
      {"damaged pages",
       [](const std::string& path) {
         {
           DiskQueue queue(path, 1 << 20, "test");
           std::vector<StoredRecord> batch;
           for (int i = 0; i < 200; ++i) batch.push_back(record("r" + std::to_string(i), 500));
           queue.append(batch);
         }
         std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
         file.seekp(4096 + 100);  // into the second page
         const std::string garbage(8000, '\xA5');
         file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder folder;
    const std::string path = folder.file("buffer.db");
    c.make(path);
    const std::string before = readAll(path);
    DiskQueue queue(path, 100, "test");
    EXPECT_EQ(queue.count(), 0u);
    EXPECT_EQ(queue.append({record("a", 10)}), 0u);
    EXPECT_EQ(names(queue.readOldest(0, 10)), (std::vector<std::string>{"a"}));
    const std::vector<std::string> aside = folder.namesStartingWith("buffer.db.unusable-");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_TRUE(readAll(folder.file(aside[0])) == before) << "the file moved aside is not as it was";
  }
}

namespace {

std::string snapshotFolder(const std::string& folder);

// What a path shows without following it: kind, inode, owner, mode, size and content (a
// link's target text, a folder's names, a regular file's bytes); "absent" when nothing.
std::string snapshot(const std::string& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return "absent";
  std::ostringstream out;
  out << std::oct << info.st_mode << std::dec << " ino " << info.st_ino << " uid " << info.st_uid << " size "
      << info.st_size << " rdev " << info.st_rdev << ": ";
  if (S_ISLNK(info.st_mode)) {
    char target[4096] = {};
    out << std::string(
        target, static_cast<size_t>(std::max<ssize_t>(0, readlink(path.c_str(), target, sizeof target))));
  } else if (S_ISDIR(info.st_mode)) {
    out << "{" << snapshotFolder(path) << "}";
  } else if (S_ISREG(info.st_mode)) {
    out << std::hash<std::string>()(readAll(path));
  }
  return out.str();
}

// Every name in folder (and below) with its snapshot.
std::string snapshotFolder(const std::string& folder) {
  std::ostringstream out;
  DIR* dir = opendir(folder.c_str());
  std::vector<std::string> entries;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") entries.push_back(name + " = " + snapshot(folder + "/" + name));
  }
  closedir(dir);
  std::sort(entries.begin(), entries.end());
  for (const std::string& e : entries) out << e << "\n";
  return out.str();
}

void runSql(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

// Another process with its own SQLite connection to path open in write-ahead-log mode, after
// running sql: the log and the index stay beside the file for as long as it lives. Ends the
// process when destroyed.
class SqliteHolder {
 public:
  SqliteHolder(const std::string& path, const std::string& sql) {
    int ready[2], done[2];
    if (pipe(ready) != 0 || pipe(done) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(done[1]);
      sqlite3* db = nullptr;
      char ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
                        sqlite3_exec(db, ("PRAGMA journal_mode=WAL;" + sql).c_str(), nullptr, nullptr,
                                     nullptr) == SQLITE_OK
                    ? 'y'
                    : 'n';
      if (write(ready[1], &ok, 1) != 1) _exit(1);
      char any = 0;
      while (read(done[0], &any, 1) < 0 && errno == EINTR) {
      }
      _exit(0);  // the connection is never closed: as a program killed while it has it open
    }
    close(ready[1]);
    close(done[0]);
    done_ = done[1];
    char ok = 'n';
    ready_ = read(ready[0], &ok, 1) == 1 && ok == 'y';
    close(ready[0]);
  }
  ~SqliteHolder() { stop(); }
  bool ready() const { return ready_; }
  // Ends the process (its connection is never closed: its log stays as it was).
  void stop() {
    if (pid_ <= 0) return;
    close(done_);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int done_ = -1;
  bool ready_ = false;
};

// This service's mark (PRAGMA application_id 0x5A414C51, "ZALQ"), as its queue files carry it.
constexpr const char* kOurMark = "PRAGMA application_id=1514228817;";

}  // namespace

// Whatever lies at the path that is not shown to be one of its own files is refused with the
// path and the reason, and left exactly as it was: the object, its -wal/-shm/-journal
// neighbours, a link's target; nothing is made beside them.
TEST(DiskQueue, WhatIsNotItsOwnFileIsRefusedAndLeftExactlyAsItWas) {
  struct Case {
    const char* what;
    const char* reason;
    // Makes the object at path (elsewhere: another folder); may start a holder process.
    std::function<void(const std::string& path, const std::string& elsewhere,
                       std::unique_ptr<SqliteHolder>& holder)>
        make;
  };
  const std::string kRows = "CREATE TABLE readings(x); INSERT INTO readings VALUES(1),(2),(3);";
  std::string unavailable;  // why a case's object cannot be made on this machine
  const std::vector<Case> cases = {
      {"another program's live database in write-ahead-log mode", "open in another process",
       [&](const std::string& path, const std::string&, std::unique_ptr<SqliteHolder>& holder) {
         holder = std::make_unique<SqliteHolder>(path, kRows);
       }},
      {"this service's own buffer, open in another process", "open in another process",
       [&](const std::string& path, const std::string&, std::unique_ptr<SqliteHolder>& holder) {
         { DiskQueue queue(path, 100, "test"); }
         holder = std::make_unique<SqliteHolder>(path, "SELECT count(*) FROM payloads;");
       }},
      {"another program's database, closed", "another program's database",
       [&](const std::string& path, const std::string&, std::unique_ptr<SqliteHolder>&) {
         runSql(path, kRows);
       }},
      {"another program's database left by a kill, its rows in its log", "another program's database",
       [&](const std::string& path, const std::string&, std::unique_ptr<SqliteHolder>& holder) {
         SqliteHolder(path, kRows).stop();
         (void)holder;
       }},
      {"a directory with contents", "a directory",
       [](const std::string& path, const std::string&, std::unique_ptr<SqliteHolder>&) {
         ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
         std::ofstream(path + "/notes.txt") << "someone's notes\n";
       }},
      {"a symbolic link to an empty file", "a symbolic link",
       [](const std::string& path, const std::string& elsewhere, std::unique_ptr<SqliteHolder>&) {
         std::ofstream(elsewhere + "/empty");
         ASSERT_EQ(symlink((elsewhere + "/empty").c_str(), path.c_str()), 0);
       }},
      {"a dangling symbolic link", "a symbolic link",
       [](const std::string& path, const std::string& elsewhere, std::unique_ptr<SqliteHolder>&) {
         ASSERT_EQ(symlink((elsewhere + "/not-yet.db").c_str(), path.c_str()), 0);
       }},
      {"a FIFO", "a FIFO",
       [](const std::string& path, const std::string&, std::unique_ptr<SqliteHolder>&) {
         ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
       }},
      {"a text file with -wal and -shm beside it", "not an SQLite database",
       [](const std::string& path, const std::string&, std::unique_ptr<SqliteHolder>&) {
         std::ofstream(path) << "a text file\n";
         std::ofstream(path + "-wal") << "someone's -wal\n";
         std::ofstream(path + "-shm") << "someone's -shm\n";
       }},
      {"no file, but a -wal", "no database, but",
       [](const std::string& path, const std::string&, std::unique_ptr<SqliteHolder>&) {
         std::ofstream(path + "-wal") << "someone's -wal\n";
       }},
      {"its own buffer with a -wal that links elsewhere", "-wal' beside it is a symbolic link",
       [](const std::string& path, const std::string& elsewhere, std::unique_ptr<SqliteHolder>&) {
         { DiskQueue queue(path, 100, "test"); }
         std::ofstream(elsewhere + "/precious") << "precious\n";
         ASSERT_EQ(symlink((elsewhere + "/precious").c_str(), (path + "-wal").c_str()), 0);
       }},
      {"an empty file with a -wal beside it", "empty, with a log",
       [](const std::string& path, const std::string&, std::unique_ptr<SqliteHolder>&) {
         std::ofstream{path};
         std::ofstream(path + "-wal") << "someone's -wal\n";
       }},
      // The tests run as root, as the service does on the controller: another user's file is
      // readable, so it is the owner that tells it apart, before anything is read.
      {"another user's buffer (0600)", "owned by uid 65534, not by this service's user",
       [](const std::string& path, const std::string&, std::unique_ptr<SqliteHolder>&) {
         {
           DiskQueue queue(path, 1000, "test");
           queue.append({record("theirs", 10)});
         }
         ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
         ASSERT_EQ(chmod(path.c_str(), 0600), 0);
       }},
      {"another user's empty file", "owned by uid 65534",
       [](const std::string& path, const std::string&, std::unique_ptr<SqliteHolder>&) {
         std::ofstream{path};
         ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
       }},
      {"a character device", "a character device",
       [&](const std::string& path, const std::string&, std::unique_ptr<SqliteHolder>&) {
         if (mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0)
           unavailable = std::string("cannot make a device node here: ") + std::strerror(errno);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder folder, elsewhere;
    const std::string path = folder.file("buffer.db");
    std::unique_ptr<SqliteHolder> holder;
    unavailable.clear();
    c.make(path, elsewhere.file(""), holder);
    if (!unavailable.empty()) {
      std::printf("left out: %s (%s)\n", c.what, unavailable.c_str());
      continue;
    }
    ASSERT_TRUE(!holder || holder->ready());
    const std::string here = snapshotFolder(folder.file("")), there = snapshotFolder(elsewhere.file(""));
    try {
      DiskQueue queue(path, 1000, "test");
      ADD_FAILURE() << "opened";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("'" + path + "' left alone ("), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
    }
    EXPECT_EQ(snapshotFolder(folder.file("")), here);
    EXPECT_EQ(snapshotFolder(elsewhere.file("")), there);
  }
}

// A permission error is not damage: with the service's rights dropped to an ordinary user, its
// own buffer that it may not read is refused, not moved aside, and keeps its rows.
TEST(DiskQueue, AFileItMayNotReadIsRefusedNotMovedAside) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  TempFolder folder;
  ASSERT_EQ(chmod(folder.file("").c_str(), 0777), 0);
  const std::string path = folder.file("buffer.db");
  {
    DiskQueue queue(path, 1000, "test");
    queue.append({record("kept", 10)});
  }
  ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(path.c_str(), 0), 0);
  const std::string before = snapshotFolder(folder.file(""));
  const pid_t child = fork();
  if (child == 0) {
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(3);
    try {
      DiskQueue queue(path, 1000, "test");
      _exit(1);
    } catch (const std::runtime_error& e) {
      _exit(std::string(e.what()).find("left alone (Permission denied)") != std::string::npos ? 0 : 2);
    }
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: opened, 2: another reason, 3: could not drop rights";
  EXPECT_EQ(snapshotFolder(folder.file("")), before);
  ASSERT_EQ(chown(path.c_str(), 0, 0), 0);
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  DiskQueue queue(path, 1000, "test");
  EXPECT_EQ(names(queue.readOldest(0, 10)), (std::vector<std::string>{"kept"}));
}

// What it may take: an empty regular file of its own user (made into a queue), and its own
// buffer left by a kill before the first checkpoint, whose mark is still in its log only.
TEST(DiskQueue, AnEmptyFileOrItsOwnKilledBufferIsTaken) {
  TempFolder folder;
  const std::string empty = folder.file("empty.db");
  std::ofstream(empty).close();
  {
    DiskQueue queue(empty, 1000, "test");
    EXPECT_EQ(queue.append({record("a", 10)}), 0u);
  }
  // Made by a program killed while it wrote: the header as the log was switched on, the mark,
  // the table and a row in the log only.
  const std::string killed = folder.file("killed.db");
  SqliteHolder(
      killed,
      std::string(kOurMark) +
          "PRAGMA user_version=1; CREATE TABLE payloads(id INTEGER PRIMARY KEY AUTOINCREMENT, "
          "sampled_ms INTEGER NOT NULL, tag INTEGER NOT NULL, qos INTEGER NOT NULL, retain INTEGER "
          "NOT NULL, topic BLOB NOT NULL, payload BLOB NOT NULL); INSERT INTO payloads(sampled_ms, tag, "
          "qos, retain, topic, payload) VALUES(1, 0, 1, 0, 't', 'k.......');")
      .stop();
  ASSERT_EQ(readAll(killed).substr(68, 4), std::string(4, '\0')) << "the mark reached the header already";
  DiskQueue queue(killed, 1000, "test");
  EXPECT_EQ(names(queue.readOldest(0, 10)), (std::vector<std::string>{"k"}));
  EXPECT_TRUE(folder.namesStartingWith("killed.db.unusable-").empty());
  EXPECT_TRUE(folder.namesStartingWith("empty.db.unusable-").empty());

  // A folder reached through a link is the configuration's choice: the file is made in it.
  ASSERT_EQ(symlink(folder.file("").c_str(), folder.file("linked").c_str()), 0);
  { DiskQueue linked(folder.file("linked/through.db"), 1000, "test"); }
  EXPECT_EQ(folder.namesStartingWith("through.db"), std::vector<std::string>{"through.db"});
}

TEST(DiskQueue, AFolderThatCannotHoldTheFileThrows) {
  EXPECT_THROW(DiskQueue("/nonexistent-folder/zal/buffer.db", 100, "test"), std::runtime_error);
}
