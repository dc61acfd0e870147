// SPDX-License-Identifier: MIT
// The volume manager's files, each written atomically, each reached by
// descriptor below a trusted folder.
#include "platform/host/linux/volumes/drive_table.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <functional>

#include "platform/host/instruments/host_calls.h"
#include "platform/host/linux/linux_root.h"
#include "platform/host/linux/settings.h"

namespace linux_volumes {

namespace {

std::mutex tableThreads;

// No table of ours is this large; a huge file is not one.
constexpr std::size_t kTableLimit = 1u << 20;

// Reads folder/name when it is a file of ours. O_NONBLOCK: a FIFO put there
// must not stop the pass at its open. 0, ENOENT, EINVAL for what is not a
// file of ours, EFBIG, or another errno.
// *read, when given, gets the file's status.
int ReadOwnFile(int folder, const char* name, std::string* text, struct stat* read = nullptr) {
  text->clear();
  int fd = host::openat(folder, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return errno == ELOOP ? EINVAL : errno;
  Descriptor file(fd);
  struct stat st;
  if (host::fstat(fd, &st) != 0) return errno;
  if (!IsOwnFile(st)) return EINVAL;
  if (read != nullptr) *read = st;
  return ReadToEnd(fd, text, kTableLimit);
}

// The table this process read last, with the file it was read from. A
// table is only ever replaced whole, by a new file renamed over the name,
// so while that very file (its inode, unchanged since) lies at the name,
// what it says is what was read: a pass and the drive map then read it once.
// Another root process's edit shows in the file's change time, which no
// one can set: all but one in place, of the same size, within the clock
// tick of the file's last change, on a kernel whose times are coarse.
struct KeptTable {
  std::mutex guard;
  std::string path;
  std::string media;
  struct stat file {};
  std::vector<DriveEntry> entries;
};

KeptTable& Kept() {
  // Never destroyed: a release thread may still ask for it while the
  // process exits.
  static KeptTable& kept = *new KeptTable;
  return kept;
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

bool KeptTableOf(const Folders& folders, std::vector<DriveEntry>* entries) {
  KeptTable& kept = Kept();
  std::lock_guard<std::mutex> hold(kept.guard);
  struct stat now;
  if (kept.path.empty() || kept.path != folders.table() || kept.media != folders.media ||
      host::lstat(kept.path.c_str(), &now) != 0 || !S_ISREG(now.st_mode) || !SameFile(now, kept.file))
    return false;
  *entries = kept.entries;
  return true;
}

void KeepTable(const Folders& folders, const struct stat& file, const std::vector<DriveEntry>& entries) {
  KeptTable& kept = Kept();
  std::lock_guard<std::mutex> hold(kept.guard);
  kept.path = folders.table();
  kept.media = folders.media;
  kept.file = file;
  kept.entries = entries;
}

// The remembered letters this process read or wrote last, kept as the table
// is, with the file they were read from: a pass then looks at the name once.
struct KeptLetters {
  std::mutex guard;
  std::string path;
  struct stat file {};
  std::vector<RememberedLetter> letters;
};

KeptLetters& Letters() {
  static KeptLetters& kept = *new KeptLetters;
  return kept;
}

bool KeptLettersOf(const Folders& folders, std::vector<RememberedLetter>* letters) {
  KeptLetters& kept = Letters();
  std::lock_guard<std::mutex> hold(kept.guard);
  struct stat now;
  if (kept.path.empty() || kept.path != folders.remembered() || host::lstat(kept.path.c_str(), &now) != 0 ||
      !S_ISREG(now.st_mode) || !SameFile(now, kept.file))
    return false;
  *letters = kept.letters;
  return true;
}

void KeepLetters(const Folders& folders, const struct stat& file,
                 const std::vector<RememberedLetter>& letters) {
  KeptLetters& kept = Letters();
  std::lock_guard<std::mutex> hold(kept.guard);
  kept.path = folders.remembered();
  kept.file = file;
  kept.letters = letters;
}

std::string ReadProblem(int error) {
  if (error == EINVAL) return "is not a regular file owned by root and writable by root alone";
  if (error == EFBIG) return "is too large to be one";
  return "cannot be read";
}

// *written, when given, gets the status of the file now at the name.
int WriteAtomically(const Folders& folders, const std::string& folder, const std::string& name,
                    const std::string& text, mode_t mode, struct stat* written = nullptr) {
  Descriptor dir;
  std::string reason;
  int error = OpenFolder(folders, folder, false, &dir, &reason);
  if (error != 0) return error;
  error = ReplaceStateFile(dir.get(), name, text, mode);
  if (error == 0 && written != nullptr &&
      host::fstatat(dir.get(), name.c_str(), written, AT_SYMLINK_NOFOLLOW) != 0)
    written->st_ino = 0;
  return error;
}

bool IsOwnLock(const struct stat& st) {
  return S_ISREG(st.st_mode) && TrustedOwner(st.st_uid) && (st.st_mode & 07777) == kRootOnly &&
         st.st_nlink == 1;
}

}  // namespace

Folders CurrentFolders() {
  std::string root = LinuxRoot();
  linux_settings::LinuxSettings settings;
  (void)linux_settings::MachineSettings(&settings);
  // As written, never resolved: the walk to each folder refuses a link
  // anywhere on the way, so the path walked is the one mountinfo shows.
  return {root + "/run/velmorand", root + "/var/lib/velmorand", root + settings.mediaFolder, root};
}

int OpenFolder(const Folders& folders, const std::string& folder, bool create, Descriptor* descriptor,
               std::string* reason) {
  if (!folder.starts_with(folders.root + "/")) {
    *reason = folder + " does not lie below " + folders.root + "/";
    return EPERM;
  }
  return OpenTrustedFolder(folders.root, folder.substr(folders.root.size() + 1), create, descriptor, reason);
}

int PrepareFolders(const Folders& folders) {
  for (const std::string* folder : {&folders.run, &folders.state, &folders.media}) {
    std::string reason;
    // Walked to and held, or the held one checked: no copy of it is made.
    int error = OpenFolder(folders, *folder, true, nullptr, &reason);
    // The mount table names our mount points by the kernel's path to the
    // folder held, which must then be the path walked.
    std::string known =
        error == 0 ? HeldFolderPath(folders.root, folder->substr(folders.root.size() + 1)) : "";
    if (!known.empty() && known != *folder) {
      reason = *folder + " is reached as " + known;
      error = EPERM;
    }
    if (error == EPERM) std::fprintf(stderr, "velmorand: %s; refused\n", reason.c_str());
    if (error != 0) return error;
  }
  return 0;
}

int TakeLock(const Folders& folders, const std::string& name, bool wait, Descriptor* lock) {
  Descriptor run;
  std::string reason;
  int error = OpenFolder(folders, folders.run, false, &run, &reason);
  if (error != 0) return error;
  int operation = wait ? LOCK_EX : LOCK_EX | LOCK_NB;
  auto lockFile = [operation](int fd) {
    while (host::flock(fd, operation) != 0) {
      if (errno != EINTR) return errno;
    }
    return 0;
  };
  // A few rounds: each ends with a lock on the file that is at the name, or
  // with the name replaced by one of ours and tried again.
  for (int round = 0; round < 8; round++) {
    int fd = host::openat(run.get(), name.c_str(),
                          O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0 && errno != ELOOP && errno != EISDIR && errno != ENXIO) return errno;
    Descriptor file(fd);
    struct stat st;
    if (fd >= 0 && host::fstat(fd, &st) != 0) return errno;
    if (fd < 0 || !IsOwnLock(st)) {
      // Made before locks were root's alone, or put there by hand. A folder
      // at the name is not removed: the lock is refused.
      if (fd < 0 && errno == EISDIR) return EISDIR;
      // Root's and shut to others (linked, or its mode changed, by root):
      // its holder can only be a process of ours, which keeps it until it
      // lets go. Replaced under it, the lock would have two holders.
      if (fd >= 0 && S_ISREG(st.st_mode) && TrustedOwner(st.st_uid) && st.st_gid == 0 &&
          (st.st_mode & 0007) == 0) {
        error = lockFile(fd);
        if (error != 0) return error;
      }
      error = ReplaceStateFile(run.get(), name, "", kRootOnly);
      // EEXIST: another process of ours replacing it at the same moment.
      if (error != 0 && error != EEXIST) return error;
      continue;
    }
    error = lockFile(fd);
    if (error != 0) return error;
    // Replaced while this process waited: the lock is on a file no one else
    // will open again.
    struct stat now;
    if (host::fstatat(run.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_dev != st.st_dev ||
        now.st_ino != st.st_ino) {
      continue;
    }
    *lock = std::move(file);
    return 0;
  }
  return EAGAIN;
}

namespace {

// The table lock's file, kept open under tableThreads: a lock is then its
// flock and one look at the name. Dropped by a forked child, which is not
// the process that held it, and when the machine's folders move.
struct HeldTableLock {
  std::string path;
  Descriptor file;
  struct stat st {};
  pid_t owner = 0;
  bool locked = false;
};

HeldTableLock& HeldLock() {
  static HeldTableLock& held = *new HeldTableLock;
  return held;
}

// The held file locked, while it is still the lock file of ours at its
// name; false, with nothing locked, where it is not.
bool LockHeld(HeldTableLock& held, const std::string& path) {
  if (!held.file.valid() || held.path != path || held.owner != getpid()) return false;
  while (host::flock(held.file.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return false;
  }
  // Replaced while this process waited, or changed: taken afresh.
  struct stat now;
  if (host::lstat(path.c_str(), &now) == 0 && IsOwnLock(now) && now.st_dev == held.st.st_dev &&
      now.st_ino == held.st.st_ino)
    return true;
  (void)host::flock(held.file.get(), LOCK_UN);
  return false;
}

}  // namespace

TableLock::TableLock(const Folders& folders) : threads_(tableThreads) {
  HeldTableLock& held = HeldLock();
  std::string path = folders.run + "/lock";
  if (LockHeld(held, path)) {
    held.locked = true;
    return;
  }
  held = HeldTableLock{};
  Descriptor file;
  error_ = TakeLock(folders, "lock", true, &file);
  if (error_ != 0) return;
  if (host::fstat(file.get(), &held.st) != 0) {
    // Locked all the same: let go of it with its descriptor.
    error_ = errno;
    return;
  }
  held.path = path;
  held.file = std::move(file);
  held.owner = getpid();
  held.locked = true;
}

TableLock::~TableLock() {
  HeldTableLock& held = HeldLock();
  if (error_ == 0 && held.locked) {
    (void)host::flock(held.file.get(), LOCK_UN);
    held.locked = false;
  }
}

TableRead ReadDriveTable(const Folders& folders, std::vector<DriveEntry>* entries, std::string* error) {
  entries->clear();
  if (KeptTableOf(folders, entries)) return TableRead::kRead;
  Descriptor run;
  std::string reason;
  int failure = OpenFolder(folders, folders.run, false, &run, &reason);
  if (failure == ENOENT) return TableRead::kMissing;
  if (failure != 0) {
    *error = "cannot be reached: " + reason;
    return TableRead::kCorrupt;
  }
  std::string text;
  struct stat file;
  failure = ReadOwnFile(run.get(), "drives", &text, &file);
  if (failure == ENOENT) return TableRead::kMissing;
  if (failure != 0) {
    *error = ReadProblem(failure);
    return TableRead::kCorrupt;
  }
  if (!ParseDriveTable(text, folders.media, entries, error)) return TableRead::kCorrupt;
  KeepTable(folders, file, *entries);
  return TableRead::kRead;
}

int WriteDriveTable(const Folders& folders, const std::vector<DriveEntry>& entries) {
  struct stat written {};
  int error =
      WriteAtomically(folders, folders.run, "drives", FormatDriveTable(entries), kReadableByAll, &written);
  // What a read of the file would give, kept as a read keeps it: the pass's
  // own drive map and root probe then need no read. Only the lock's holders
  // write the table, and this process holds the lock.
  if (error == 0 && written.st_ino != 0) KeepTable(folders, written, entries);
  return error;
}

std::vector<RememberedLetter> ReadRemembered(const Folders& folders, std::string* error) {
  error->clear();
  std::vector<RememberedLetter> remembered;
  if (KeptLettersOf(folders, &remembered)) return remembered;
  Descriptor state;
  std::string reason;
  if (OpenFolder(folders, folders.state, false, &state, &reason) != 0) return remembered;
  std::string text;
  struct stat file;
  int failure = ReadOwnFile(state.get(), "letters", &text, &file);
  if (failure == 0) {
    (void)ParseRemembered(text, &remembered);
    KeepLetters(folders, file, remembered);
  } else if (failure != ENOENT) {
    *error = ReadProblem(failure);
  }
  return remembered;
}

std::vector<RememberedLetter> ReadRemembered(const Folders& folders) {
  std::string error;
  return ReadRemembered(folders, &error);
}

int WriteRemembered(const Folders& folders, const std::vector<RememberedLetter>& remembered) {
  struct stat written {};
  int error =
      WriteAtomically(folders, folders.state, "letters", FormatRemembered(remembered), kRootOnly, &written);
  // As for the table.
  if (error == 0 && written.st_ino != 0) KeepLetters(folders, written, remembered);
  return error;
}

}  // namespace linux_volumes
