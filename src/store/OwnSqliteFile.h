// OwnSqliteFile: what lies at a path where the service keeps one of its own SQLite files, found
// before SQLite is let near it, and the one way such a file is moved aside.
//
// The service may change a file only when it has shown the file to be its own: a regular file
// (never a symbolic link, a folder, a device, a FIFO or a socket) of the service's user, whose
// SQLite header carries the caller's application id, that no other process has open, with
// neighbours (<path>-wal, -shm, -journal) that are regular files of the service's user too. An
// empty regular file of the service's user, with no neighbours, may be taken over. Anything else
// is left exactly as it is, with a reason in words for the trace.
//
// "No other process has it open": a write lease (F_SETLEASE) can be taken only on a file that no
// other open file description refers to, so a live SQLite connection of another program (which
// keeps its database open for as long as it runs) is seen even while it holds no lock. Where the
// file system has no leases, SQLite's own locks are looked at instead (F_GETLK on the database's
// lock bytes and on the -shm's), which a connection holds while it reads or writes, and which a
// connection in write-ahead-log mode holds on the -shm for its whole life.
//
// Nothing here follows a symbolic link, opens anything for writing, or changes anything, except
// moveOwnSqliteFileAside, which renames a file that is still the one shown to be ours.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

// Which file a path named when it was checked: a rename or a replacement in between shows.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity& other) const { return device == other.device && inode == other.inode; }
};

struct OwnFileCheck {
  enum class Verdict {
    kAbsent,   // nothing at the path and nothing beside it: a new file may be made
    kEmpty,    // an empty regular file of the service's user, nothing beside it: may be taken over
    kOurs,     // an SQLite file with the application id: may be opened (and, damaged, moved aside)
    kRefused,  // anything else: left alone
  };
  Verdict verdict = Verdict::kRefused;
  std::string reason;     // kRefused: why, in words ("a directory", "another program's database", ...)
  FileIdentity identity;  // kEmpty, kOurs: the file found
};

// Looks at path for a file with this SQLite application id (PRAGMA application_id). The id is
// read from the database header, or, for a file whose header was never written back from its
// write-ahead log, from the newest committed copy of page 1 in <path>-wal.
OwnFileCheck inspectOwnSqliteFile(const std::string& path, uint32_t applicationId);

// path with its folder resolved: a folder reached through a symbolic link is the configuration's
// choice, while the file itself is never followed (SQLite, told not to follow links, refuses any
// link in the whole path). path as it stands when the folder cannot be resolved.
std::string pathWithFolderResolved(const std::string& path);

// The identity of the regular file at path (not following a link); false when there is none.
bool regularFileIdentity(const std::string& path, FileIdentity& identity);

// Renames path, which must still be the file of identity, to aside; its -wal and -journal go
// along under aside's name, its -shm (an index SQLite rebuilds) is removed, each only when it is
// a regular file of the service's user. False with error set when path is not that file any more
// or cannot be renamed (then nothing was changed).
bool moveOwnSqliteFileAside(const std::string& path, const FileIdentity& identity, const std::string& aside,
                            std::string& error);
