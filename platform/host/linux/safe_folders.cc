// SPDX-License-Identifier: MIT
// Folders opened from a trusted root by descriptor, never by a path that a
// link or another user's rename could redirect.
#include "platform/host/linux/safe_folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/host/instruments/host_calls.h"

namespace linux_volumes {

namespace {

constexpr mode_t kFolderMode = 0755;

std::string Describe(const std::string& path, const struct stat& st) {
  if (!S_ISDIR(st.st_mode)) return path + " is not a folder";
  if (!TrustedOwner(st.st_uid)) return path + " is owned by user " + std::to_string(st.st_uid) + ", not root";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return path + " is writable by others than root";
  return "";
}

// Opens name below parent as a trusted folder; made first with create.
int OpenComponent(int parent, const std::string& name, const std::string& path, bool create, Descriptor* out,
                  std::string* reason) {
  int flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = host::openat(parent, name.c_str(), flags);
  if (fd < 0 && errno == ENOENT && create) {
    if (host::mkdirat(parent, name.c_str(), kFolderMode) != 0 && errno != EEXIST) {
      *reason = "cannot make " + path + ": " + std::strerror(errno);
      return errno;
    }
    // The parent is trusted: nobody but root can have swapped the name since.
    if (host::fchmodat(parent, name.c_str(), kFolderMode, 0) != 0) {
      *reason = "cannot set the mode of " + path + ": " + std::strerror(errno);
      return errno;
    }
    fd = host::openat(parent, name.c_str(), flags);
  }
  if (fd < 0) {
    int error = errno;
    // O_NOFOLLOW|O_DIRECTORY on a link gives ELOOP or ENOTDIR.
    *reason = error == ELOOP || error == ENOTDIR ? path + " is not a folder (a link, or a file)"
                                                 : "cannot open " + path + ": " + std::strerror(error);
    return error == ELOOP || error == ENOTDIR ? EPERM : error;
  }
  Descriptor folder(fd);
  struct stat st;
  if (host::fstat(fd, &st) != 0) {
    *reason = "cannot look at " + path + ": " + std::strerror(errno);
    return errno;
  }
  *reason = Describe(path, st);
  if (!reason->empty()) return EPERM;
  *out = std::move(folder);
  return 0;
}

bool IsMountRoot(int folder, const std::string& name, const struct stat& st, const struct stat& parent) {
  if (st.st_dev != parent.st_dev) return true;
  struct statx sx;
  if (host::statx(folder, name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &sx) == 0 &&
      (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
    return (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  }
  return false;
}

bool IsEmptyFolder(int pathFd) {
  int fd = host::openat(pathFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* dir = host::fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return false;
  }
  bool empty = true;
  while (dirent* d = readdir(dir)) {
    if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0) {
      empty = false;
      break;
    }
  }
  closedir(dir);
  return empty;
}

// The shape of a mount point the daemon made: a root-owned folder, 0755.
bool HasOurShape(const struct stat& st) {
  return S_ISDIR(st.st_mode) && TrustedOwner(st.st_uid) && (st.st_mode & 07777) == kFolderMode;
}

}  // namespace

bool TrustedOwner(uid_t uid) {
  return uid == 0 || uid == geteuid();
}

namespace {

// The folders a pass opens again and again (the table's, the letters', the
// mount points'), each held once it has been walked to. A held one is taken
// again while its path still leads to that very folder and every folder on
// the way is still trusted: what the walk checks, one look a folder, without
// opening each again.
struct HeldFolder {
  std::string relative;
  Descriptor folder;
  dev_t device = 0;
  ino_t inode = 0;
  // The mount the descriptor lies on (0 where the kernel does not say), and
  // the kernel's path to it once read. While the path walked leads to this
  // very folder on this very mount, the kernel's path to it is the path
  // walked, and is not read again.
  std::uint64_t mount = 0;
  std::string kernelPath;
};

// The mount a folder lies on, by descriptor or by path (AT_SYMLINK_NOFOLLOW);
// 0 where the kernel does not say, and st filled as stat would.
std::uint64_t MountOf(int dir, const char* path, int flags, struct stat* st) {
  struct statx sx {};
  if (host::statx(dir, path, flags, STATX_BASIC_STATS | STATX_MNT_ID, &sx) != 0) return 0;
  *st = {};
  st->st_mode = sx.stx_mode;
  st->st_uid = sx.stx_uid;
  st->st_gid = sx.stx_gid;
  st->st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  st->st_ino = sx.stx_ino;
  return (sx.stx_mask & STATX_MNT_ID) != 0 ? sx.stx_mnt_id : 0;
}

std::mutex heldGuard;
std::string heldRoot;
std::vector<HeldFolder> heldFolders;
thread_local int trustingHeld = 0;

// Whether root/relative, looked at by path, is still what the walk found:
// the root a trusted folder, then each component a trusted folder that is
// no link, the last one the held folder itself, on the held one's mount.
// Where the kernel does not say which mount, the kernel's path to the held
// one is read again.
bool StillLeadsTo(const std::string& root, const std::string& relative, HeldFolder& held) {
  std::string path = root.empty() ? "/" : root;
  struct stat st;
  if (host::stat(path.c_str(), &st) != 0 || !Describe(path, st).empty()) return false;
  path = root;
  bool sameMount = false;
  std::size_t start = 0;
  while (start < relative.size()) {
    std::size_t end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    path.push_back('/');
    path.append(relative, start, end - start);
    bool last = end == relative.size();
    start = end + 1;
    if (last) {
      st = {};
      std::uint64_t mount = MountOf(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, &st);
      if (mount != 0 && mount == held.mount) sameMount = true;
      // The same folder on another mount (bound over itself): what is
      // mounted in the held one lies below that mount, out of reach.
      if (mount != 0 && held.mount != 0 && !sameMount) return false;
      if (st.st_mode == 0 && host::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
      if (!Describe(path, st).empty()) return false;
      continue;
    }
    if (host::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !Describe(path, st).empty())
      return false;
  }
  if (!sameMount) held.kernelPath.clear();
  return st.st_dev == held.device && st.st_ino == held.inode;
}

bool TakeHeld(const std::string& root, const std::string& relative, Descriptor* folder) {
  std::lock_guard<std::mutex> guard(heldGuard);
  if (root != heldRoot) return false;
  for (HeldFolder& h : heldFolders) {
    if (h.relative != relative) continue;
    if (trustingHeld == 0 && !StillLeadsTo(root, relative, h)) return false;
    if (folder == nullptr) return true;
    int fd = host::fcntl(h.folder.get(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return false;
    *folder = Descriptor(fd);
    return true;
  }
  return false;
}

// Holds a copy of fd, or fd itself where the caller keeps none (keep).
void Hold(const std::string& root, const std::string& relative, Descriptor* fd, bool keep) {
  struct stat st {};
  std::uint64_t mount = MountOf(fd->get(), "", AT_EMPTY_PATH, &st);
  if (st.st_mode == 0 && host::fstat(fd->get(), &st) != 0) return;
  int copy = keep ? host::fcntl(fd->get(), F_DUPFD_CLOEXEC, 0) : fd->release();
  if (copy < 0) return;
  std::lock_guard<std::mutex> guard(heldGuard);
  // One root at a time: a test that moves the machine elsewhere lets the
  // old one's folders go.
  if (root != heldRoot) {
    heldFolders.clear();
    heldRoot = root;
  }
  std::erase_if(heldFolders, [&relative](const HeldFolder& h) { return h.relative == relative; });
  heldFolders.push_back({relative, Descriptor(copy), st.st_dev, st.st_ino, mount, ""});
}

}  // namespace

TrustHeldFolders::TrustHeldFolders() {
  trustingHeld++;
}

TrustHeldFolders::~TrustHeldFolders() {
  trustingHeld--;
}

int OpenTrustedFolder(const std::string& root, const std::string& relative, bool create, Descriptor* folder,
                      std::string* reason) {
  reason->clear();
  if (!relative.empty() && TakeHeld(root, relative, folder)) return 0;
  std::string path = root.empty() ? "/" : root;
  int fd = host::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    *reason = "cannot open " + path + ": " + std::strerror(errno);
    return errno;
  }
  Descriptor current(fd);
  struct stat st;
  if (host::fstat(fd, &st) != 0) return errno;
  *reason = Describe(path, st);
  if (!reason->empty()) return EPERM;
  path = root;
  std::size_t start = 0;
  while (start < relative.size()) {
    std::size_t end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    std::string name = relative.substr(start, end - start);
    start = end + 1;
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      *reason = "the folder " + relative + " leaves its root";
      return EPERM;
    }
    path += "/" + name;
    Descriptor next;
    int error = OpenComponent(current.get(), name, path, create, &next, reason);
    if (error != 0) return error;
    current = std::move(next);
  }
  if (!relative.empty()) Hold(root, relative, &current, folder != nullptr);
  if (folder != nullptr) *folder = std::move(current);
  return 0;
}

std::string HeldFolderPath(const std::string& root, const std::string& relative) {
  std::lock_guard<std::mutex> guard(heldGuard);
  if (root != heldRoot) return "";
  for (HeldFolder& h : heldFolders) {
    if (h.relative != relative) continue;
    if (!h.kernelPath.empty()) return h.kernelPath;
    char known[PATH_MAX];
    ssize_t length = host::readlink(h.folder.ProcPath().c_str(), known, sizeof known - 1);
    if (length <= 0) return "";
    std::string path(known, static_cast<std::size_t>(length));
    // Kept only where the mount is known, which the next look compares.
    if (h.mount != 0) h.kernelPath = path;
    return path;
  }
  return "";
}

int MakeMountPoint(int mediaFolder, const std::string& name, MountPoint* point, std::string* reason) {
  reason->clear();
  bool made = host::mkdirat(mediaFolder, name.c_str(), kFolderMode) == 0;
  if (!made && errno != EEXIST) {
    *reason = "cannot make the mount point " + name + ": " + std::strerror(errno);
    return errno;
  }
  int fd = host::openat(mediaFolder, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ELOOP && errno != ENOTDIR) return errno;
    *reason = "the mount point " + name + " is not a folder";
    return EEXIST;
  }
  Descriptor folder(fd);
  struct stat st;
  if (host::fstat(fd, &st) != 0) return errno;
  // The umask may have taken bits off the folder just made; below the
  // trusted media folder nobody but root can have swapped it meanwhile.
  if (made && (st.st_mode & 07777) != kFolderMode) {
    if (host::fchmodat(mediaFolder, name.c_str(), kFolderMode, 0) != 0 || host::fstat(fd, &st) != 0)
      return errno;
  }
  if (!made) {
    // A folder that was there already: what the mount point must not be.
    struct stat parent;
    if (host::fstat(mediaFolder, &parent) != 0) return errno;
    if (!HasOurShape(st)) {
      *reason = "the mount point " + name + " is not a folder of root's with mode 0755";
      return EEXIST;
    }
    if (IsMountRoot(mediaFolder, name, st, parent)) {
      *reason = "something is mounted at the mount point " + name;
      return EEXIST;
    }
    if (!IsEmptyFolder(fd)) {
      *reason = "the mount point " + name + " is not empty";
      return EEXIST;
    }
  }
  point->folder = std::move(folder);
  point->identity = {st.st_dev, st.st_ino};
  return 0;
}

int RemoveMountPoint(int mediaFolder, const std::string& name, const FolderIdentity* made) {
  struct stat st;
  if (host::fstatat(mediaFolder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  bool ours = made != nullptr ? st.st_dev == made->device && st.st_ino == made->inode : HasOurShape(st);
  if (!ours || !S_ISDIR(st.st_mode)) return ESTALE;
  // Below the trusted media folder nobody but root can swap the name meanwhile.
  return host::unlinkat(mediaFolder, name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

bool IsOwnFile(const struct stat& st) {
  return S_ISREG(st.st_mode) && TrustedOwner(st.st_uid) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace linux_volumes
