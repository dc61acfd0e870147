// SPDX-License-Identifier: MIT
// The volume manager's folders and files: the drive table and the locks
// under /run, the remembered letters under /var/lib, the mount points under
// /media. Every one of them is reached through safe_folders.h: from the root,
// by descriptor, through folders only root can write.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/host/linux/safe_folders.h"
#include "platform/host/linux/state_files.h"
#include "platform/host/linux/volumes/volume_rules.h"

namespace linux_volumes {

// Every folder lies under OS2_LINUX_ROOT (empty: the real root), read again at
// each call so that a test can point the machine at a folder of its own.
struct Folders {
  std::string run;    // ROOT/run/velmorand: drives, lock, daemon.lock
  std::string state;  // ROOT/var/lib/velmorand: letters
  std::string media;  // ROOT/media/velmorand: one mount point per letter
  std::string root;   // ROOT, the trusted root the others are opened from
  std::string table() const { return run + "/drives"; }
  std::string remembered() const { return state + "/letters"; }
};
Folders CurrentFolders();

// Opens one of the folders (folders.run, .state or .media) from the root,
// each component checked as trusted; with create, the missing ones are made.
// 0, or an errno and a reason: EPERM for a folder that is not safe.
int OpenFolder(const Folders& folders, const std::string& folder, bool create, Descriptor* descriptor,
               std::string* reason);

// Creates the folders, 0755, and checks that each one, and each folder on the
// way from the root, is root's and writable by no one else. 0, or the errno
// of what failed, with a line on standard error saying why.
int PrepareFolders(const Folders& folders);

// The modes of the machine's files: the locks and the remembered letters (a
// stick's identity and serial, what a clone needs) are root's alone; the
// drive table is for every user to read.
constexpr mode_t kRootOnly = 0600;
constexpr mode_t kReadableByAll = 0644;

// Takes the flock of run/NAME, a file only root can open: 0600, owned by
// root. Anything else at the name (another mode or owner, a link, a FIFO) is
// replaced by a fresh file first, since a user who could open it could hold
// its lock. With wait, blocks until the lock is free (only root's processes
// can hold it, each briefly); without, EWOULDBLOCK when another holds it.
// 0, or an errno.
int TakeLock(const Folders& folders, const std::string& name, bool wait, Descriptor* lock);

// Held around every read-modify-write of the drive table: the flock of
// run/lock keeps out other processes, the mutex the other threads of this one.
// When the lock file cannot be opened or made, error() says why and nothing
// is held: the caller does nothing to the table. The lock file stays open
// from one TableLock to the next, and is taken again while it is still the
// file of ours at the name.
class TableLock {
 public:
  explicit TableLock(const Folders& folders);
  ~TableLock();
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;
  int error() const { return error_; }

 private:
  std::unique_lock<std::mutex> threads_;
  int error_ = 0;
};

enum class TableRead { kMissing, kRead, kCorrupt };
// The table needs no lock to be read: it is only ever replaced whole. A name
// that holds anything but a regular file of root's (a FIFO, a device, a
// link, a file a user owns or may write) is a corrupt table, and is never
// opened in a way that could block. Read again only once another file
// lies at the name (or the one read has changed): a table is replaced whole.
TableRead ReadDriveTable(const Folders& folders, std::vector<DriveEntry>* entries, std::string* error);
// Written to drives.new (whatever was there is removed first), then renamed
// over; 0 or an errno.
int WriteDriveTable(const Folders& folders, const std::vector<DriveEntry>& entries);

// A missing or unreadable memory is an empty one: it only ever suggests.
std::vector<RememberedLetter> ReadRemembered(const Folders& folders);
// The same; error is set when the name holds something that is not a file
// of ours, which the next write replaces.
std::vector<RememberedLetter> ReadRemembered(const Folders& folders, std::string* error);
int WriteRemembered(const Folders& folders, const std::vector<RememberedLetter>& remembered);

}  // namespace linux_volumes
