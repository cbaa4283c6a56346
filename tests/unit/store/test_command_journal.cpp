// The command journal's file: commands kept across a reopen, in order, until removed; anything
// at the path that is not the journal's own file refused with its reason and left as it was.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "CommandJournal.h"
#include "DiskQueue.h"
#include "TempFolder.h"

namespace {

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool exists(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0;
}

JournalCommand command(const std::string& payload, int mid) {
  JournalCommand c;
  c.receivedMs = 1000 + mid;
  c.expiresMs = mid == 2 ? 5000 : 0;
  c.mid = mid;
  c.qos = 1;
  c.retain = mid == 2;
  c.topic = "plant/cmd";
  c.payload = payload;
  return c;
}

// What is kept survives a reopen, oldest first and field by field, until it is removed; the
// file is made without leaving anything beside it but SQLite's own log.
TEST(CommandJournal, KeepsCommandsAcrossAReopenUntilRemoved) {
  TempFolder folder;
  const std::string path = folder.file("commands.db");
  int64_t first = 0;
  {
    CommandJournal journal(path);
    std::string why;
    first = journal.add(command("{\"A\": 1}", 1), why);
    ASSERT_NE(first, 0) << why;
    ASSERT_NE(journal.add(command(std::string("bin\0ary", 7), 2), why), 0) << why;
    ASSERT_NE(journal.add(command("{\"A\": 3}", 3), why), 0) << why;
  }
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_FALSE(exists(path + ".new-" + std::to_string(getpid())));

  CommandJournal journal(path);
  const std::vector<JournalCommand> kept = journal.pending();
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0].payload, "{\"A\": 1}");
  EXPECT_EQ(kept[1].payload, std::string("bin\0ary", 7));
  EXPECT_EQ(kept[1].mid, 2);
  EXPECT_EQ(kept[1].expiresMs, 5000);
  EXPECT_EQ(kept[1].receivedMs, 1002);
  EXPECT_TRUE(kept[1].retain);
  EXPECT_EQ(kept[1].topic, "plant/cmd");
  EXPECT_EQ(kept[2].payload, "{\"A\": 3}");
  std::string why;
  ASSERT_TRUE(journal.remove(first, why)) << why;
  ASSERT_TRUE(journal.remove(kept[2].id, why)) << why;
  EXPECT_EQ(journal.count(), 1u);
  EXPECT_EQ(journal.pending()[0].mid, 2);
}

struct Refusal {
  const char* name;
  std::function<void(const std::string& path, const std::string& other)> prepare;
  const char* reason;
};

// Each thing at the path that is not this service's journal: refused with its reason, and
// neither it nor a link's target is changed, nor is a log made beside it.
TEST(CommandJournal, RefusesWhatIsNotItsOwnFile) {
  const Refusal cases[] = {
      {"symbolic link",
       [](const std::string& path, const std::string& other) { symlink(other.c_str(), path.c_str()); },
       "a symbolic link"},
      {"dangling symbolic link",
       [](const std::string& path, const std::string& other) {
         symlink((other + ".missing").c_str(), path.c_str());
       },
       "a symbolic link"},
      {"directory", [](const std::string& path, const std::string&) { mkdir(path.c_str(), 0700); },
       "a directory"},
      {"fifo", [](const std::string& path, const std::string&) { mkfifo(path.c_str(), 0600); }, "a FIFO"},
      {"text file",
       [](const std::string& path, const std::string& other) { std::ofstream(path) << readAll(other); },
       "not an SQLite database"},
      {"empty file", [](const std::string& path, const std::string&) { std::ofstream{path}; },
       "an empty file, not a command journal"},
      {"another program's database",
       [](const std::string& path, const std::string&) {
         sqlite3* db = nullptr;
         sqlite3_open(path.c_str(), &db);
         sqlite3_exec(db, "CREATE TABLE commands(x); INSERT INTO commands VALUES(1);", nullptr, nullptr,
                      nullptr);
         sqlite3_close(db);
       },
       "another program's database"},
      {"offline buffer file",
       [](const std::string& path, const std::string&) { DiskQueue(path, 1024, "test"); },
       "another program's database"},
      {"linked log",
       [](const std::string& path, const std::string& other) {
         { CommandJournal made(path); }
         symlink(other.c_str(), (path + "-wal").c_str());
       },
       "-wal' beside it is a symbolic link"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    const std::string path = folder.file("commands.db");
    const std::string other = folder.file("notes.txt");
    std::ofstream(other) << "operator notes\n";
    c.prepare(path, other);
    const bool fifo = std::string(c.name) == "fifo";  // reading one would wait for a writer
    const std::string before = exists(path) && !fifo ? readAll(path) : "";
    try {
      CommandJournal journal(path);
      ADD_FAILURE() << "opened";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
    }
    EXPECT_EQ(readAll(other), "operator notes\n");
    if (!fifo) {
      EXPECT_EQ(exists(path) ? readAll(path) : "", before);
    }
    if (std::string(c.name) != "linked log") {
      EXPECT_FALSE(exists(path + "-wal"));
    }
    EXPECT_FALSE(exists(other + "-wal"));
  }
}

// One file, one user: a second journal on a file in use is refused.
TEST(CommandJournal, RefusesAFileInUse) {
  TempFolder folder;
  const std::string path = folder.file("commands.db");
  CommandJournal first(path);
  try {
    CommandJournal second(path);
    ADD_FAILURE() << "opened twice";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "open in another process");
  }
  std::string why;
  EXPECT_NE(first.add(command("x", 1), why), 0) << why;
}

}  // namespace
