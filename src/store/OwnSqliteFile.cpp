// OwnSqliteFile: the checks before the service opens, or moves aside, one of its SQLite files.
#include "OwnSqliteFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr const char* kNeighbours[] = {"-wal", "-shm", "-journal"};

// Closes a descriptor on every path.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string kindOf(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

bool ownRegular(const struct stat& info) { return S_ISREG(info.st_mode) && info.st_uid == geteuid(); }

uint32_t bigEndian32(const unsigned char* bytes) {
  return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | uint32_t{bytes[3]};
}

// Reads exactly size bytes at offset; false on a short read.
bool readAt(int fd, void* into, size_t size, off_t offset) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n =
        pread(fd, static_cast<char*>(into) + done, size - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The application id in the newest committed copy of page 1 in a write-ahead log (documented
// file format: a 32-byte header with the page size and two salts, then frames of a 24-byte
// header (page number, database size after a commit, the salts) and one page each; frames whose
// salts differ from the header's are left over from before the log was reset). False when the
// log holds no committed page 1.
bool applicationIdInLog(const std::string& logPath, uint32_t& applicationId) {
  Descriptor log(open(logPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  struct stat info {};
  if (log.get() < 0 || fstat(log.get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  unsigned char header[32];
  if (!readAt(log.get(), header, sizeof header, 0)) return false;
  const uint32_t magic = bigEndian32(header);
  if (magic != 0x377f0682 && magic != 0x377f0683) return false;
  uint32_t pageSize = bigEndian32(header + 8);
  if (pageSize == 1) pageSize = 65536;
  if (pageSize < 512 || pageSize > 65536 || (pageSize & (pageSize - 1)) != 0) return false;
  bool found = false, pending = false;
  uint32_t pendingId = 0;
  for (off_t frame = 32; frame + 24 + static_cast<off_t>(pageSize) <= info.st_size; frame += 24 + pageSize) {
    unsigned char frameHeader[24];
    if (!readAt(log.get(), frameHeader, sizeof frameHeader, frame)) break;
    if (std::memcmp(frameHeader + 8, header + 16, 8) != 0) break;  // salts: not of this log's run
    if (bigEndian32(frameHeader) == 1) {
      unsigned char id[4];
      if (!readAt(log.get(), id, sizeof id, frame + 24 + 68)) break;
      pendingId = bigEndian32(id);
      pending = true;
    }
    if (bigEndian32(frameHeader + 4) != 0 && pending) {  // a commit frame: what came before it counts
      applicationId = pendingId;
      found = true;
      pending = false;
    }
  }
  return found;
}

// Whether another process has the file open: a write lease is refused then. Where the file
// system has no leases, whether another process holds one of SQLite's locks on it or its -shm.
// reason names what was seen.
bool heldElsewhere(int fd, const std::string& path, std::string& reason) {
  if (fcntl(fd, F_SETLEASE, F_WRLCK) == 0) {
    fcntl(fd, F_SETLEASE, F_UNLCK);
    return false;
  }
  if (errno == EAGAIN || errno == EBUSY) {
    reason = "open in another process";
    return true;
  }
  // No leases here: SQLite's lock bytes (0x40000000 and the 511 after it in the database, 120 to
  // 128 in the -shm).
  struct Range {
    int fd;
    off_t start, length;
  };
  Descriptor shm(open((path + "-shm").c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  for (const Range& range : {Range{fd, 0x40000000, 512}, Range{shm.get(), 120, 9}}) {
    if (range.fd < 0) continue;
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = range.start;
    lock.l_len = range.length;
    if (fcntl(range.fd, F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK) {
      reason = "locked by process " + std::to_string(lock.l_pid);
      return true;
    }
  }
  return false;
}

OwnFileCheck refused(std::string reason) {
  OwnFileCheck check;
  check.verdict = OwnFileCheck::Verdict::kRefused;
  check.reason = std::move(reason);
  return check;
}

}  // namespace

OwnFileCheck inspectOwnSqliteFile(const std::string& path, uint32_t applicationId) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) {
    if (errno != ENOENT) return refused(std::strerror(errno));
    // Nothing there: a log or journal without its database may be another program's, and
    // SQLite would apply it to a new file of the same name.
    for (const char* suffix : kNeighbours) {
      struct stat neighbour {};
      if (lstat((path + suffix).c_str(), &neighbour) == 0)
        return refused(std::string("no database, but '") + path + suffix + "' lies there");
    }
    OwnFileCheck check;
    check.verdict = OwnFileCheck::Verdict::kAbsent;
    return check;
  }
  if (!S_ISREG(info.st_mode)) return refused(kindOf(info.st_mode));
  if (info.st_uid != geteuid())
    return refused("owned by uid " + std::to_string(info.st_uid) + ", not by this service's user");

  Descriptor file(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (file.get() < 0) return refused(std::strerror(errno));
  struct stat opened {};
  if (fstat(file.get(), &opened) != 0 || opened.st_dev != info.st_dev || opened.st_ino != info.st_ino ||
      !S_ISREG(opened.st_mode))
    return refused("replaced while being checked");

  bool anyNeighbour = false;
  for (const char* suffix : kNeighbours) {
    struct stat neighbour {};
    if (lstat((path + suffix).c_str(), &neighbour) != 0) continue;
    anyNeighbour = true;
    if (!ownRegular(neighbour))
      return refused(std::string("'") + path + suffix + "' beside it is " +
                     (S_ISREG(neighbour.st_mode) ? "another user's file" : kindOf(neighbour.st_mode)));
  }
  std::string held;
  if (heldElsewhere(file.get(), path, held)) return refused(held);

  OwnFileCheck check;
  check.identity = {opened.st_dev, opened.st_ino};
  if (opened.st_size == 0) {
    if (anyNeighbour) return refused("empty, with a log or journal beside it");
    check.verdict = OwnFileCheck::Verdict::kEmpty;
    return check;
  }
  unsigned char header[100];
  if (!readAt(file.get(), header, sizeof header, 0) || std::memcmp(header, "SQLite format 3", 16) != 0)
    return refused("not an SQLite database");
  uint32_t found = bigEndian32(header + 68);
  if (found == 0) applicationIdInLog(path + "-wal", found);
  if (found != applicationId) return refused("another program's database");
  check.verdict = OwnFileCheck::Verdict::kOurs;
  return check;
}

bool regularFileIdentity(const std::string& path, FileIdentity& identity) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  identity = {info.st_dev, info.st_ino};
  return true;
}

bool moveOwnSqliteFileAside(const std::string& path, const FileIdentity& identity, const std::string& aside,
                            std::string& error) {
  FileIdentity now;
  if (!regularFileIdentity(path, now) || !(now == identity)) {
    error = "it is not the file that was opened any more";
    return false;
  }
  if (std::rename(path.c_str(), aside.c_str()) != 0) {
    error = std::strerror(errno);
    return false;
  }
  // Its log and journal belong to it; the shared-memory index is rebuilt from the log by
  // whoever opens it.
  for (const char* suffix : kNeighbours) {
    struct stat neighbour {};
    if (lstat((path + suffix).c_str(), &neighbour) != 0 || !ownRegular(neighbour)) continue;
    if (std::strcmp(suffix, "-shm") == 0)
      std::remove((path + suffix).c_str());
    else
      std::rename((path + suffix).c_str(), (aside + suffix).c_str());
  }
  return true;
}

std::string pathWithFolderResolved(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  char* real = realpath(folder.c_str(), nullptr);
  if (real == nullptr) return path;
  std::string resolved(real);
  std::free(real);
  return (resolved == "/" ? "" : resolved) + "/" + path.substr(slash == std::string::npos ? 0 : slash + 1);
}
