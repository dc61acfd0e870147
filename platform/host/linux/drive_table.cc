// The volume manager's files, each written atomically.
#include "platform/host/linux/drive_table.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "platform/host/instruments/host_calls.h"
#include "platform/host/linux/linux_root.h"
#include "platform/host/linux/settings.h"

namespace linux_volumes {

namespace {

// Shared by every TableLock in the process, so its threads queue here before any of them opens the
// lock file.
std::mutex tableThreads;

int MakeFolder(const std::string& path) {
  if (host::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return errno;
  // EEXIST also comes back for a plain file of that name, so stat decides; it follows links, so a
  // link to a folder passes.
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return errno;
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

// Every folder on the way, as mkdir -p.
int MakeFolders(const std::string& path) {
  // The search starts at 1 to step over the leading slash: "/run/velmorand" makes "/run" here and
  // the whole path after the loop.
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    int error = MakeFolder(path.substr(0, slash));
    if (error != 0) return error;
  }
  return MakeFolder(path);
}

int WriteAtomically(const std::string& path, const std::string& text) {
  // Beside the target, so the rename stays within one filesystem. The name is fixed, so two
  // writers of the same path must not run at once.
  std::string temporary = path + ".new";
  int fd = host::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return errno;
  // The umask may have narrowed the mode given to open, and a leftover file keeps its old one.
  int error = fchmod(fd, 0644) == 0 ? 0 : errno;
  // A write may take only part: if 4096 of 10000 bytes went, the next round starts at offset 4096.
  for (std::size_t done = 0; error == 0 && done < text.size();) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno;
    if (n > 0) done += static_cast<std::size_t>(n);
  }
  if (close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && host::rename(temporary.c_str(), path.c_str()) != 0) error = errno;
  // Whatever failed, the file at path still has its former contents.
  if (error != 0) unlink(temporary.c_str());
  return error;
}

}  // namespace

Folders CurrentFolders() {
  std::string root = LinuxRoot();
  linux_settings::LinuxSettings settings;
  (void)linux_settings::MachineSettings(&settings);
  // Resolved as the root is, so that mount points compare with mountinfo's.
  std::string media = root + settings.mediaFolder;
  char real[PATH_MAX];
  // This fails while the folder does not exist yet; the unresolved path is then kept.
  if (realpath(media.c_str(), real) != nullptr) media = real;
  return {root + "/run/velmorand", root + "/var/lib/velmorand", media};
}

int PrepareFolders(const Folders& folders) {
  for (const std::string* folder : {&folders.run, &folders.state, &folders.media}) {
    int error = MakeFolders(*folder);
    if (error != 0) return error;
  }
  return 0;
}

// The mutex comes first, and is held even when error() is not 0.
TableLock::TableLock(const Folders& folders) : threads_(tableThreads) {
  fd_ = host::open((folders.run + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd_ < 0) {
    error_ = errno;
    return;
  }
  while (host::flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR) {
      error_ = errno;
      return;
    }
  }
}

TableLock::~TableLock() {
  // Closing gives up the flock; threads_ is unlocked only after this body, so the next thread
  // finds the file lock free.
  if (fd_ >= 0) close(fd_);
}

TableRead ReadDriveTable(const Folders& folders, std::vector<DriveEntry>* entries, std::string* error) {
  entries->clear();
  std::string text;
  if (!ReadWholeFile(folders.table(), &text)) {
    // Relies on ReadWholeFile keeping errno; *error is left untouched here.
    if (errno == ENOENT) return TableRead::kMissing;
    *error = "cannot be read";
    return TableRead::kCorrupt;
  }
  return ParseDriveTable(text, folders.media, entries, error) ? TableRead::kRead : TableRead::kCorrupt;
}

int WriteDriveTable(const Folders& folders, const std::vector<DriveEntry>& entries) {
  return WriteAtomically(folders.table(), FormatDriveTable(entries));
}

std::vector<RememberedLetter> ReadRemembered(const Folders& folders) {
  std::string text;
  std::vector<RememberedLetter> remembered;
  if (ReadWholeFile(folders.remembered(), &text)) (void)ParseRemembered(text, &remembered);
  return remembered;
}

int WriteRemembered(const Folders& folders, const std::vector<RememberedLetter>& remembered) {
  return WriteAtomically(folders.remembered(), FormatRemembered(remembered));
}

bool ReadWholeFile(const std::string& path, std::string* text) {
  text->clear();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[4096];
  while (true) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // close may change errno, so the read's own is put back. At end of file n is 0, so an empty
      // file succeeds with empty text.
      int error = errno;
      close(fd);
      errno = error;
      return n == 0;
    }
    text->append(buffer, static_cast<std::size_t>(n));
    // No table of ours is this large; a huge file is not one.
    if (text->size() > (1u << 20)) {
      // Exactly 1048576 bytes still pass; beyond that, text keeps what was read although the
      // result is false.
      close(fd);
      errno = EFBIG;
      return false;
    }
  }
}

}  // namespace linux_volumes
