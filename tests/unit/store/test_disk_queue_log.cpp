// The disk queue's write-ahead log (<file>-wal) stays within 1 MB, however the writes come: many
// small transactions, and one larger than the whole bound.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "DiskQueue.h"
#include "TempFolder.h"

namespace {

constexpr uint64_t kLogBound = 1024 * 1024;

uint64_t sizeOf(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
}

std::vector<StoredRecord> batchOf(size_t count, size_t payloadBytes) {
  StoredRecord r;
  r.topic = "t";
  r.payload.assign(payloadBytes, 'p');
  r.qos = 1;
  r.sampledMs = 1000;
  return std::vector<StoredRecord>(count, r);
}

}  // namespace

// About 3,000 log pages in 300 transactions, each followed by the removal of what an earlier
// one added (as acknowledgements take payloads out): SQLite's own checkpoint would let the log
// grow to 1,000 pages (about 4 MB) first.
TEST(DiskQueueLog, ManySmallTransactionsKeepTheLogWithinItsBound) {
  TempFolder folder;
  const std::string file = folder.file("buffer.db");
  DiskQueue queue(file, uint64_t{64} << 20, "test");
  uint64_t peak = 0;
  for (int n = 0; n < 300; ++n) {
    ASSERT_EQ(queue.append(batchOf(8, 3000)), 0u);
    peak = std::max(peak, sizeOf(file + "-wal"));
    if (n >= 10) {
      const std::vector<StoredRecord> oldest = queue.readOldest(0, 8);
      std::vector<int64_t> ids;
      for (const StoredRecord& r : oldest) ids.push_back(r.id);
      ASSERT_TRUE(queue.remove(ids));
      peak = std::max(peak, sizeOf(file + "-wal"));
    }
  }
  EXPECT_LE(peak, kLogBound);
  EXPECT_EQ(queue.count(), 80u);
}

// One transaction of 1.6 MB: the log is emptied once it is committed, and what it wrote is kept.
TEST(DiskQueueLog, ATransactionBeyondTheBoundIsFollowedByAnEmptiedLog) {
  TempFolder folder;
  const std::string file = folder.file("buffer.db");
  {
    DiskQueue queue(file, uint64_t{64} << 20, "test");
    ASSERT_EQ(queue.append(batchOf(400, 4000)), 0u);
    EXPECT_LE(sizeOf(file + "-wal"), kLogBound);
  }
  DiskQueue reopened(file, uint64_t{64} << 20, "test");
  EXPECT_EQ(reopened.count(), 400u);
}
