// The Linux machine's volume manager. Divisions: the machine's block devices
// (sysfs, libblkid, the superblock bytes), mounts, the pass that gives
// letters, the drive map and root probe, the release of a device that went
// away, and chkdsk.
//
// Codes of LinuxRediscover: the first failure of the pass; every volume it
// could give a letter still has one.
//   ERROR_ACCESS_DENIED   no right to write the folders or to mount, or a
//                         folder that is not root's alone
//   ERROR_INVALID_DATA    the drive table was corrupt and was rebuilt, or the
//                         remembered letters were not a file of ours
//   ERROR_NOT_READY       a device went away in the middle of the pass
//   ERROR_WRITE_FAULT     the drive table could not be written (the pass is undone)
//   ERROR_GEN_FAILURE     a mount failed for another reason
//   ERROR_NOT_SUPPORTED   the kernel cannot mount the volume's type
//   ERROR_DRIVE_LOCKED    another daemon holds this machine's volumes
//   ERROR_ALREADY_EXISTS  a mount point exists and is not ours
//   ERROR_NO_MORE_ITEMS   the letters ran out at Z:
#include "platform/host/linux/volumes.h"

#include <blkid.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/host/linux/drive_table.h"
#include "platform/host/linux/mount_table.h"
#include "platform/host/linux/volume_rules.h"

using linux_volumes::DriveEntry;
using linux_volumes::Folders;
using linux_volumes::MountRecord;
using linux_volumes::VolumeState;

namespace {

// ---- The machine's block devices ----

struct BlockDevice {
  std::string name;  // kernel name: sdb1
  std::string node;
  std::string syspath;
  dev_t number = 0;
  std::uint64_t sizeBytes = 0;
};

struct Probe {
  std::string type;
  std::string uuid;
  std::string label;
};

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

std::string SysfsValue(const std::string& path) {
  std::string text;
  return linux_volumes::ReadWholeFile(path, &text) ? Trimmed(text) : "";
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::string RealPath(const std::string& path) {
  char real[PATH_MAX];
  return realpath(path.c_str(), real) != nullptr ? real : "";
}

// The last name of a symbolic link's target: one readlink, where resolving
// the whole path would cost one call a component.
std::string LinkTargetName(const std::string& link) {
  char target[PATH_MAX];
  ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
  if (length <= 0) return "";
  target[length] = '\0';
  const char* slash = std::strrchr(target, '/');
  return slash != nullptr ? slash + 1 : target;
}

// /sys/class/block/NAME links to "../../devices/...": its device folder,
// read with one readlink rather than resolved component by component.
std::string SysfsPathOf(const std::string& blockName) {
  std::string link = "/sys/class/block/" + blockName;
  char target[PATH_MAX];
  ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
  if (length <= 0) return RealPath(link);
  std::string relative(target, static_cast<std::size_t>(length));
  if (!relative.starts_with("../../devices/")) return RealPath(link);
  std::string inside = relative.substr(6);  // devices/...
  if (inside.find("/..") != std::string::npos || inside.find("/./") != std::string::npos)
    return RealPath(link);
  return "/sys/" + inside;
}

std::vector<std::string> AncestorSubsystems(std::string syspath) {
  std::vector<std::string> subsystems;
  while (syspath.size() > std::strlen("/sys/devices")) {
    std::string subsystem = LinkTargetName(syspath + "/subsystem");
    if (!subsystem.empty()) subsystems.push_back(subsystem);
    syspath.erase(syspath.rfind('/'));
  }
  return subsystems;
}

bool HasPartitions(const std::string& syspath, const std::string& name) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(syspath.c_str()), closedir);
  if (!dir) return false;
  while (dirent* d = readdir(dir.get())) {
    std::string child = d->d_name;
    if (child.starts_with(name) && Exists(syspath + "/" + child + "/partition")) return true;
  }
  return false;
}

// OS2_LINUX_LOOP_MEDIA, a test setting: "1" lets every loop device count as
// removable media, a folder only those whose backing file lies in it.
bool LoopAllowed(const std::string& syspath) {
  const char* setting = std::getenv("OS2_LINUX_LOOP_MEDIA");
  if (setting == nullptr || *setting == '\0') return false;
  if (std::string(setting) == "1") return true;
  std::string backing = SysfsValue(syspath + "/loop/backing_file");
  std::string folder = RealPath(setting);
  return !folder.empty() && backing.starts_with(folder + "/");
}

// The whole disks without a partition table and the partitions of the
// removable media, as the kernel shows them now.
std::vector<BlockDevice> RemovableBlockDevices() {
  std::vector<BlockDevice> devices;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir("/sys/class/block"), closedir);
  if (!dir) return devices;
  while (dirent* d = readdir(dir.get())) {
    BlockDevice device;
    device.name = d->d_name;
    if (device.name.starts_with(".")) continue;
    device.syspath = SysfsPathOf(device.name);
    if (device.syspath.empty()) continue;
    bool partition = Exists(device.syspath + "/partition");
    bool loop = device.name.starts_with("loop");
    // Every USB device lies below a host controller's root hub, usbN: the
    // walk up the ancestors is only worth it below one.
    bool belowUsb = !loop && device.syspath.find("/usb") != std::string::npos;
    if (!linux_volumes::IsRemovableMedia(
            device.name, belowUsb ? AncestorSubsystems(device.syspath) : std::vector<std::string>{},
            loop && LoopAllowed(device.syspath))) {
      continue;
    }
    if (!partition && HasPartitions(device.syspath, device.name)) continue;
    device.sizeBytes = std::strtoull(SysfsValue(device.syspath + "/size").c_str(), nullptr, 10) * 512;
    unsigned major = 0;
    unsigned minor = 0;
    if (device.sizeBytes == 0 ||
        std::sscanf(SysfsValue(device.syspath + "/dev").c_str(), "%u:%u", &major, &minor) != 2) {
      continue;
    }
    device.number = makedev(major, minor);
    std::string name = device.name;
    std::replace(name.begin(), name.end(), '!', '/');
    device.node = "/dev/" + name;
    struct stat st;
    if (stat(device.node.c_str(), &st) != 0 || !S_ISBLK(st.st_mode) || st.st_rdev != device.number) continue;
    devices.push_back(device);
  }
  std::sort(devices.begin(), devices.end(), [](const BlockDevice& a, const BlockDevice& b) {
    return linux_volumes::DeviceNameLess(a.name, b.name);
  });
  return devices;
}

// 0 with the filesystem (type empty when there is none), or an errno.
int ProbeFilesystem(const std::string& node, Probe* probe) {
  *probe = Probe{};
  errno = 0;
  std::unique_ptr<blkid_struct_probe, void (*)(blkid_probe)> handle(
      blkid_new_probe_from_filename(node.c_str()), blkid_free_probe);
  if (!handle) return errno != 0 ? errno : ENXIO;
  blkid_probe pr = handle.get();
  blkid_probe_enable_superblocks(pr, 1);
  blkid_probe_set_superblocks_flags(
      pr, BLKID_SUBLKS_TYPE | BLKID_SUBLKS_UUID | BLKID_SUBLKS_LABEL | BLKID_SUBLKS_USAGE);
  errno = 0;
  int rc = blkid_do_safeprobe(pr);
  if (rc < 0) return errno != 0 ? errno : EIO;
  if (rc == 1) return 0;  // nothing on it
  const char* value = nullptr;
  if (blkid_probe_lookup_value(pr, "USAGE", &value, nullptr) != 0 || std::string(value) != "filesystem")
    return 0;
  if (blkid_probe_lookup_value(pr, "TYPE", &value, nullptr) == 0) probe->type = value;
  if (blkid_probe_lookup_value(pr, "UUID", &value, nullptr) == 0) probe->uuid = value;
  if (blkid_probe_lookup_value(pr, "LABEL", &value, nullptr) == 0) probe->label = value;
  return 0;
}

// The first bytes of the device, as the dirty rules read them.
int ReadStart(const std::string& node, std::vector<std::uint8_t>* bytes) {
  bytes->assign(linux_volumes::kSuperblockBytes, 0);
  int fd = open(node.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  ssize_t n;
  do {
    n = pread(fd, bytes->data(), bytes->size(), 0);
  } while (n < 0 && errno == EINTR);
  int error = n < 0 ? errno : 0;
  close(fd);
  if (n >= 0) bytes->resize(static_cast<std::size_t>(n));
  return error;
}

APIRET VanishedOr(int error, APIRET otherwise) {
  return error == ENOENT || error == ENXIO || error == ENODEV || error == ENOMEDIUM || error == ENOTBLK
             ? ERROR_NOT_READY
             : otherwise;
}

APIRET FolderError(int error) {
  return error == EACCES || error == EPERM || error == EROFS ? ERROR_ACCESS_DENIED : ERROR_WRITE_FAULT;
}

// ---- Mounts ----

std::vector<MountRecord> CurrentMounts() {
  return linux_volumes::CurrentMounts();
}

bool IsMountPoint(const std::vector<MountRecord>& mounts, const std::string& path) {
  return std::any_of(mounts.begin(), mounts.end(),
                     [&path](const MountRecord& m) { return m.mountPoint == path; });
}

// Whether device is mounted at path, as the last mount there.
bool MountedAt(const std::vector<MountRecord>& mounts, const std::string& path, dev_t device) {
  for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) {
    if (it->mountPoint == path) return makedev(it->major, it->minor) == device;
  }
  return false;
}

dev_t DeviceNumber(const std::string& node) {
  struct stat st;
  return stat(node.c_str(), &st) == 0 && S_ISBLK(st.st_mode) ? st.st_rdev : 0;
}

bool KernelHas(const std::string& type) {
  std::string text;
  (void)linux_volumes::ReadWholeFile("/proc/filesystems", &text);
  return text.find("\t" + type + "\n") != std::string::npos;
}

unsigned MediaGroup() {
  // The group whose members may read the FAT family's files: plugdev, as on
  // Debian's desktops, else root's alone.
  group g;
  group* found = nullptr;
  std::array<char, 4096> buffer;
  if (getgrnam_r("plugdev", &g, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    return found->gr_gid;
  }
  return 0;
}

// The mount point of a letter: made by us, or an empty folder left by us.
APIRET PrepareMountPoint(const std::string& path, const std::vector<MountRecord>& mounts) {
  if (mkdir(path.c_str(), 0755) == 0) return chmod(path.c_str(), 0755) == 0 ? NO_ERROR : FolderError(errno);
  if (errno != EEXIST) return FolderError(errno);
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || IsMountPoint(mounts, path)) {
    return ERROR_ALREADY_EXISTS;
  }
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(path.c_str()), closedir);
  if (!dir) return ERROR_ALREADY_EXISTS;
  while (dirent* d = readdir(dir.get())) {
    if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0) return ERROR_ALREADY_EXISTS;
  }
  return NO_ERROR;
}

APIRET MountVolume(const DriveEntry& entry) {
  std::vector<MountRecord> mounts = CurrentMounts();
  APIRET rc = PrepareMountPoint(entry.mountPoint, mounts);
  if (rc != NO_ERROR) return rc;
  std::string type = linux_volumes::KernelType(entry.type, KernelHas("ntfs3"));
  std::string data = linux_volumes::MountData(type, MediaGroup());
  unsigned long flags = MS_NOSUID | MS_NODEV | MS_NOEXEC;
  auto tryMount = [&]() {
    return mount(entry.node.c_str(), entry.mountPoint.c_str(), type.c_str(), flags,
                 data.empty() ? nullptr : data.c_str()) == 0;
  };
  bool mounted = tryMount();
  // ext2 and ext3 are mounted by the ext4 driver where the kernel has no other.
  if (!mounted && errno == ENODEV && (type == "ext2" || type == "ext3")) {
    type = "ext4";
    mounted = tryMount();
  }
  // A write-protected stick is still readable.
  if (!mounted && (errno == EROFS || errno == EACCES)) {
    flags |= MS_RDONLY;
    mounted = tryMount();
  }
  if (mounted) return NO_ERROR;
  int error = errno;
  rmdir(entry.mountPoint.c_str());
  if (error == EPERM) return ERROR_ACCESS_DENIED;
  if (error == ENODEV) return ERROR_NOT_SUPPORTED;
  return VanishedOr(error, ERROR_GEN_FAILURE);
}

void Report(const std::string& line) {
  std::fprintf(stderr, "velmorand: %s\n", line.c_str());
}

// Lazily: a process that still has a file open on a pulled stick must not
// hold the letter.
void Unmount(const DriveEntry& entry) {
  if (IsMountPoint(CurrentMounts(), entry.mountPoint)) (void)umount2(entry.mountPoint.c_str(), MNT_DETACH);
  rmdir(entry.mountPoint.c_str());
}

// ---- The table, kept right ----

std::string Syspath(dev_t number) {
  return RealPath("/sys/dev/block/" + std::to_string(major(number)) + ":" + std::to_string(minor(number)));
}

// What a corrupt table stood for, as far as the kernel still knows it: our
// mounts. Volumes that were dirty are found again as new ones.
std::vector<DriveEntry> RebuildFromMounts(const Folders& folders) {
  std::vector<DriveEntry> entries;
  for (const MountRecord& m : CurrentMounts()) {
    char letter = linux_volumes::LetterOfMountPoint(folders.media, m.mountPoint);
    if (letter == '\0' || !m.source.starts_with("/dev/")) continue;
    DriveEntry e;
    e.letter = letter;
    e.node = m.source;
    e.mountPoint = m.mountPoint;
    e.state = VolumeState::kMounted;
    e.syspath = Syspath(makedev(m.major, m.minor));
    Probe probe;
    if (e.syspath.empty() || ProbeFilesystem(e.node, &probe) != 0 || probe.type.empty()) continue;
    e.type = probe.type;
    std::uint64_t size = std::strtoull(SysfsValue(e.syspath + "/size").c_str(), nullptr, 10) * 512;
    e.identity = linux_volumes::VolumeIdentity(probe.uuid, probe.label, size);
    std::erase_if(entries, [letter](const DriveEntry& old) { return old.letter == letter; });
    entries.push_back(e);
  }
  return entries;
}

// The table as it stands; a corrupt one is reported and rebuilt.
std::vector<DriveEntry> LoadTable(const Folders& folders, APIRET* code) {
  std::vector<DriveEntry> entries;
  std::string error;
  if (linux_volumes::ReadDriveTable(folders, &entries, &error) == linux_volumes::TableRead::kCorrupt) {
    Report("the drive table " + folders.table() + " " + error + "; rebuilt from the mounts");
    entries = RebuildFromMounts(folders);
    if (*code == NO_ERROR) *code = ERROR_INVALID_DATA;
  }
  return entries;
}

std::vector<DriveEntry> TableForReading(const Folders& folders) {
  std::vector<DriveEntry> entries;
  std::string error;
  if (linux_volumes::ReadDriveTable(folders, &entries, &error) == linux_volumes::TableRead::kCorrupt) {
    entries = RebuildFromMounts(folders);
  }
  return entries;
}

// Still the same filesystem on the same device? A probe that fails for
// another reason than a vanished device keeps the entry.
bool StillThere(const DriveEntry& e) {
  if (!Exists(e.syspath) || DeviceNumber(e.node) == 0 || Syspath(DeviceNumber(e.node)) != e.syspath)
    return false;
  Probe probe;
  int error = ProbeFilesystem(e.node, &probe);
  if (error != 0) return VanishedOr(error, NO_ERROR) == NO_ERROR;
  std::uint64_t size = std::strtoull(SysfsValue(e.syspath + "/size").c_str(), nullptr, 10) * 512;
  return linux_volumes::VolumeIdentity(probe.uuid, probe.label, size) == e.identity;
}

void Keep(APIRET* code, APIRET rc) {
  if (*code == NO_ERROR) *code = rc;
}

// The daemon's hold on the machine: one daemon gives letters at a time. The
// descriptor stays open for the life of the process.
std::mutex daemonLockGuard;
int daemonLockFd = -1;
std::string daemonLockPath;
pid_t daemonLockOwner = 0;

APIRET HoldMachine(const Folders& folders) {
  std::lock_guard<std::mutex> guard(daemonLockGuard);
  std::string path = folders.run + "/daemon.lock";
  if (daemonLockFd >= 0 && daemonLockPath == path && daemonLockOwner == getpid()) return NO_ERROR;
  // OS2_LINUX_ROOT changed (a test's new machine), or a forked child, which
  // is not the daemon: closing its copy leaves the parent's lock in place.
  if (daemonLockFd >= 0) close(daemonLockFd);
  daemonLockFd = -1;
  linux_volumes::Descriptor lock;
  int error = linux_volumes::TakeLock(folders, "daemon.lock", false, &lock);
  if (error != 0) return error == EWOULDBLOCK ? ERROR_DRIVE_LOCKED : FolderError(error);
  daemonLockFd = lock.release();
  daemonLockPath = path;
  daemonLockOwner = getpid();
  return NO_ERROR;
}

char UpperLetter(char letter) {
  return letter >= 'a' && letter <= 'z' ? static_cast<char>(letter - 'a' + 'A') : letter;
}

std::string MountPointOf(const Folders& folders, char letter) {
  return folders.media + "/" + letter;
}

bool RootReadable(const std::string& path) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(path.c_str()), closedir);
  if (!dir) return false;
  errno = 0;
  return readdir(dir.get()) != nullptr || errno == 0;
}

}  // namespace

ULONG LinuxRediscover() {
  Folders folders = linux_volumes::CurrentFolders();
  int error = linux_volumes::PrepareFolders(folders);
  if (error != 0) return FolderError(error);
  APIRET code = HoldMachine(folders);
  if (code != NO_ERROR) return code;
  linux_volumes::TableLock lock(folders);
  if (lock.error() != 0) return FolderError(lock.error());

  std::vector<DriveEntry> entries = LoadTable(folders, &code);
  std::vector<DriveEntry> kept;
  for (const DriveEntry& e : entries) {
    if (StillThere(e)) {
      kept.push_back(e);
    } else {
      Unmount(e);
    }
  }
  bool changed = kept.size() != entries.size() || code != NO_ERROR;
  entries = kept;

  // New volumes: devices not in the table and not mounted by anyone else.
  std::vector<MountRecord> mounts = CurrentMounts();
  std::vector<BlockDevice> devices = RemovableBlockDevices();
  std::vector<DriveEntry> found;
  std::vector<std::string> identities;
  for (const BlockDevice& d : devices) {
    if (std::any_of(entries.begin(), entries.end(),
                    [&d](const DriveEntry& e) { return e.syspath == d.syspath; })) {
      continue;
    }
    if (std::any_of(mounts.begin(), mounts.end(),
                    [&d](const MountRecord& m) { return makedev(m.major, m.minor) == d.number; })) {
      continue;
    }
    Probe probe;
    error = ProbeFilesystem(d.node, &probe);
    if (error != 0) {
      Keep(&code, VanishedOr(error, ERROR_GEN_FAILURE));
      continue;
    }
    if (probe.type.empty()) continue;
    DriveEntry e;
    e.node = d.node;
    e.type = probe.type;
    e.identity = linux_volumes::VolumeIdentity(probe.uuid, probe.label, d.sizeBytes);
    e.syspath = d.syspath;
    found.push_back(e);
    identities.push_back(e.identity);
  }

  std::uint32_t taken = 1u << ('C' - 'A');
  for (const DriveEntry& e : entries) taken |= 1u << (e.letter - 'A');
  std::string memoryError;
  std::vector<linux_volumes::RememberedLetter> remembered =
      linux_volumes::ReadRemembered(folders, &memoryError);
  if (!memoryError.empty()) {
    Report("the remembered letters " + folders.remembered() + " " + memoryError + "; replaced");
    Keep(&code, ERROR_INVALID_DATA);
    changed = true;
  }
  std::vector<char> letters = linux_volumes::AssignLetters(identities, taken, remembered);

  std::vector<DriveEntry> mountedNow;
  for (std::size_t i = 0; i < found.size(); i++) {
    DriveEntry& e = found[i];
    if (letters[i] == '\0') {
      Report("no drive letter is left for " + e.node);
      Keep(&code, ERROR_NO_MORE_ITEMS);
      continue;
    }
    e.letter = letters[i];
    e.mountPoint = MountPointOf(folders, e.letter);
    std::vector<std::uint8_t> start;
    error = ReadStart(e.node, &start);
    if (error != 0) {
      Keep(&code, VanishedOr(error, ERROR_GEN_FAILURE));
      continue;
    }
    if (linux_volumes::IsDirty(e.type, start)) {
      e.state = VolumeState::kDirty;
    } else {
      APIRET rc = MountVolume(e);
      e.state = rc == NO_ERROR ? VolumeState::kMounted : VolumeState::kFailed;
      if (rc == ERROR_NOT_READY) continue;  // gone: no letter for it
      if (rc != NO_ERROR) {
        Report("cannot mount " + e.node + " (" + e.type + ") at " + e.mountPoint + ": error " +
               std::to_string(rc));
        Keep(&code, rc);
      } else {
        mountedNow.push_back(e);
      }
    }
    entries.push_back(e);
    linux_volumes::Remember(&remembered, e.identity, e.letter);
    changed = true;
  }
  std::sort(entries.begin(), entries.end(),
            [](const DriveEntry& a, const DriveEntry& b) { return a.letter < b.letter; });

  if (changed) {
    error = linux_volumes::WriteDriveTable(folders, entries);
    if (error != 0) {
      // A letter that is in no table is in no map: what this pass mounted goes.
      Report("cannot write the drive table " + folders.table() + ": " + std::strerror(error));
      for (const DriveEntry& e : mountedNow) Unmount(e);
      return FolderError(error) == ERROR_ACCESS_DENIED ? ERROR_ACCESS_DENIED : ERROR_WRITE_FAULT;
    }
    (void)linux_volumes::WriteRemembered(folders, remembered);
  }
  return code;
}

ULONG LinuxDriveMap() {
  ULONG map = 1u << ('C' - 'A');
  for (const DriveEntry& e : TableForReading(linux_volumes::CurrentFolders())) map |= 1u << (e.letter - 'A');
  return map;
}

APIRET LinuxQueryRoot(char letter) {
  letter = UpperLetter(letter);
  if (letter == 'C') return RootReadable("/") ? NO_ERROR : ERROR_NOT_READY;
  for (const DriveEntry& e : TableForReading(linux_volumes::CurrentFolders())) {
    if (e.letter != letter) continue;
    // Dirty, failed, or a mount that is not (or no longer) this device's.
    dev_t device = DeviceNumber(e.node);
    if (e.state != VolumeState::kMounted || device == 0 || !Exists(e.syspath) ||
        !MountedAt(CurrentMounts(), e.mountPoint, device)) {
      return ERROR_NOT_READY;
    }
    if (RootReadable(e.mountPoint)) return NO_ERROR;
    return errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_NOT_READY;
  }
  return ERROR_INVALID_DRIVE;
}

void LinuxReleaseGone(const std::string& syspath) {
  // udev's device paths come with or without the /sys in front.
  std::string gone = syspath.starts_with("/sys/") ? syspath : "/sys" + syspath;
  Folders folders = linux_volumes::CurrentFolders();
  linux_volumes::TableLock lock(folders);
  if (lock.error() != 0) return;
  APIRET code = NO_ERROR;
  std::vector<DriveEntry> entries = LoadTable(folders, &code);
  std::size_t before = entries.size();
  std::erase_if(entries, [&gone](const DriveEntry& e) {
    if (!linux_volumes::LiesOnDevice(e.syspath, gone)) return false;
    Unmount(e);
    return true;
  });
  if (entries.size() != before || code != NO_ERROR) (void)linux_volumes::WriteDriveTable(folders, entries);
}

// ---- chkdsk ----

namespace {

// Exit codes of chkdsk besides fsck's own: no such drive, and the fsck
// convention's "operational error" for all that is not a check's verdict.
constexpr int kCheckNoDrive = 3;
constexpr int kCheckOperational = 8;
constexpr int kCheckUncorrected = 4;

struct Checker {
  const char* program;
  const char* repair;
  const char* readOnly;
  bool oneIsCorrected;  // exit code 1 after a repair: errors corrected
};

bool FindChecker(const std::string& type, bool fix, std::string* path, std::vector<std::string>* args,
                 bool* oneIsCorrected) {
  std::vector<Checker> candidates;
  if (type == "vfat") candidates = {{"fsck.fat", "-a", "-n", true}, {"fsck.vfat", "-a", "-n", true}};
  if (type == "exfat") candidates = {{"fsck.exfat", "-p", "-n", true}};
  if (type == "ext2" || type == "ext3" || type == "ext4") candidates = {{"e2fsck", "-p", "-n", true}};
  if (type == "ntfs") candidates = {{"ntfsfix", "-d", "-n", false}};
  // The daemon's PATH may lack the system folders where the checkers live.
  const char* setting = std::getenv("PATH");
  std::string folders = std::string(setting == nullptr ? "" : setting) + ":/usr/sbin:/sbin:/usr/bin:/bin";
  for (const Checker& c : candidates) {
    std::size_t start = 0;
    while (start <= folders.size()) {
      std::size_t end = folders.find(':', start);
      if (end == std::string::npos) end = folders.size();
      std::string candidate = folders.substr(start, end - start) + "/" + c.program;
      start = end + 1;
      if (candidate[0] != '/' || access(candidate.c_str(), X_OK) != 0) continue;
      *path = candidate;
      *args = {c.program, fix ? c.repair : c.readOnly};
      *oneIsCorrected = c.oneIsCorrected;
      return true;
    }
  }
  return false;
}

// fork and exec, no shell; its verdict, or 128 + the signal that ended it.
int RunChecker(const std::string& path, std::vector<std::string> args, const std::string& node) {
  args.push_back(node);
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t child = fork();
  if (child < 0) return kCheckOperational;
  if (child == 0) {
    // The daemon runs with its signals held; the checker must not inherit that.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    execv(path.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return kCheckOperational;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : kCheckOperational;
}

void CheckReport(const std::string& line) {
  std::fprintf(stderr, "CHKDSK: %s\n", line.c_str());
}

}  // namespace

int LinuxCheckDisk(char letter, bool fix) {
  letter = UpperLetter(letter);
  Folders folders = linux_volumes::CurrentFolders();
  DriveEntry entry;
  {
    linux_volumes::TableLock lock(folders);
    if (lock.error() != 0) {
      CheckReport("cannot lock " + folders.run + "/lock: " + std::strerror(lock.error()));
      return kCheckOperational;
    }
    APIRET code = NO_ERROR;
    std::vector<DriveEntry> entries = LoadTable(folders, &code);
    auto it = std::find_if(entries.begin(), entries.end(),
                           [letter](const DriveEntry& e) { return e.letter == letter; });
    if (it == entries.end()) {
      CheckReport(std::string("drive ") + letter + ": is not in use.");
      return kCheckNoDrive;
    }
    entry = *it;
    dev_t device = DeviceNumber(entry.node);
    if (device != 0 && MountedAt(CurrentMounts(), entry.mountPoint, device)) {
      if (RootReadable(entry.mountPoint)) {
        std::printf("CHKDSK: %c: is in use and answers; it is not checked while mounted.\n", letter);
        return 0;
      }
      // Mounted, yet its root does not answer: check it unmounted.
      Unmount(entry);
      it->state = VolumeState::kFailed;
      (void)linux_volumes::WriteDriveTable(folders, entries);
    }
  }

  // The lock is not held during the check: a stick pulled meanwhile must be
  // released at once by the daemon's other thread.
  std::string program;
  std::vector<std::string> args;
  int verdict = 0;
  bool oneIsCorrected = false;
  if (FindChecker(entry.type, fix, &program, &args, &oneIsCorrected)) {
    verdict = RunChecker(program, args, entry.node);
  } else {
    CheckReport("no checker for " + entry.type + " volumes; mounting it unchecked.");
  }
  if (verdict == 1 && fix && oneIsCorrected) verdict = 0;
  if (verdict != 0 || !fix) return verdict;
  std::vector<std::uint8_t> start;
  if (ReadStart(entry.node, &start) != 0) return kCheckOperational;
  if (linux_volumes::IsDirty(entry.type, start)) return kCheckUncorrected;

  linux_volumes::TableLock lock(folders);
  if (lock.error() != 0) return kCheckOperational;
  APIRET code = NO_ERROR;
  std::vector<DriveEntry> entries = LoadTable(folders, &code);
  auto it = std::find_if(entries.begin(), entries.end(), [&entry](const DriveEntry& e) {
    return e.letter == entry.letter && e.syspath == entry.syspath && e.identity == entry.identity;
  });
  if (it == entries.end() || !StillThere(*it)) {
    CheckReport(std::string("drive ") + letter + ": went away during the check.");
    return kCheckOperational;
  }
  APIRET rc = MountVolume(*it);
  it->state = rc == NO_ERROR ? VolumeState::kMounted : VolumeState::kFailed;
  if (linux_volumes::WriteDriveTable(folders, entries) != 0) {
    if (rc == NO_ERROR) Unmount(*it);
    CheckReport("cannot write the drive table " + folders.table());
    return kCheckOperational;
  }
  if (rc != NO_ERROR) {
    CheckReport(std::string("checked, but ") + letter + ": cannot be mounted: error " + std::to_string(rc));
    return kCheckOperational;
  }
  return 0;
}
