// The volume manager's folders and files: the drive table and the lock under
// /run, the remembered letters under /var/lib, the mount points under /media.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/host/linux/volume_rules.h"

namespace linux_volumes {

// Every folder lies under OS2_LINUX_ROOT (empty: the real root), read again at
// each call so that a test can point the machine at a folder of its own.
struct Folders {
  std::string run;    // ROOT/run/velmorand: drives, lock, daemon.lock
  std::string state;  // ROOT/var/lib/velmorand: letters
  std::string media;  // ROOT/media/velmorand: one mount point per letter
  std::string table() const { return run + "/drives"; }
  std::string remembered() const { return state + "/letters"; }
};
Folders CurrentFolders();

// Creates the folders, 0755; 0 or the errno of what failed.
int PrepareFolders(const Folders& folders);

// Held around every read-modify-write of the drive table: the flock keeps out
// other processes, the mutex the other threads of this one.
class TableLock {
 public:
  explicit TableLock(const Folders& folders);
  ~TableLock();
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;
  int error() const { return error_; }

 private:
  std::unique_lock<std::mutex> threads_;
  int fd_ = -1;
  int error_ = 0;
};

enum class TableRead { kMissing, kRead, kCorrupt };
// The table needs no lock to be read: it is only ever replaced whole.
TableRead ReadDriveTable(const Folders& folders, std::vector<DriveEntry>* entries, std::string* error);
// Written to a temporary file, then renamed over; 0 or an errno.
int WriteDriveTable(const Folders& folders, const std::vector<DriveEntry>& entries);

// A missing or unreadable memory is an empty one: it only ever suggests.
std::vector<RememberedLetter> ReadRemembered(const Folders& folders);
int WriteRemembered(const Folders& folders, const std::vector<RememberedLetter>& remembered);

bool ReadWholeFile(const std::string& path, std::string* text);

}  // namespace linux_volumes
