// SPDX-License-Identifier: MIT
// The volume manager's effects. Divisions: the machine's block devices
// (sysfs, libblkid, the first bytes), mounts, and the table as it stands.
#include "platform/host/linux/volumes/volume_io.h"

#include <blkid.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/host/instruments/host_calls.h"
#include "platform/host/kernel/diagnostics.h"
#include "platform/host/linux/settings.h"
#include "platform/host/linux/state_files.h"
#include "platform/host/linux/sysfs.h"
#include "platform/host/linux/time_points.h"
#include "platform/host/linux/volumes/crypt_volumes.h"
#include "platform/host/linux/volumes/drive_news.h"
#include "platform/host/linux/volumes/mount_helper.h"
#include "platform/host/linux/volumes/volume_errors.h"
#include "platform/host/linux/volumes/volume_plan.h"

namespace linux_volumes {

namespace {

// ---- The machine's block devices ----

// The probers of a first, cheap probe, by libblkid's names (its own
// strings), ending in NULL as its filter takes them: the types of the
// filesystem table, and those that outrank one of ours (OutrankingTypes).
char** FirstProbers() {
  static std::vector<char*> names = [] {
    std::vector<char*> found;
    const char* name = nullptr;
    for (std::size_t i = 0; blkid_superblocks_get_name(i, &name, nullptr) == 0; i++) {
      std::string type = name;
      auto outranking = OutrankingTypes();
      if (FindFilesystem(type) != nullptr ||
          std::find(outranking.begin(), outranking.end(), type) != outranking.end())
        found.push_back(const_cast<char*>(name));
    }
    found.push_back(nullptr);
    return found;
  }();
  return names.data();
}

// ---- Mounts ----

bool KernelHas(const std::string& type) {
  std::string text;
  (void)ReadWholeFile("/proc/filesystems", &text);
  return text.find("\t" + type + "\n") != std::string::npos;
}

// What a corrupt table stood for, as far as the kernel still knows it: our
// mounts. Volumes that were dirty are found again as new ones.
std::vector<DriveEntry> RebuildFromMounts(const Folders& folders) {
  std::vector<DriveEntry> entries;
  for (const MountRecord& m : CurrentMounts()) {
    char letter = LetterOfMountPoint(folders.media, m.mountPoint);
    if (letter == '\0' || !m.source.starts_with("/dev/")) continue;
    DriveEntry e;
    e.letter = letter;
    e.node = m.source;
    e.mountPoint = m.mountPoint;
    e.state = VolumeState::kMounted;
    e.syspath = linux_sysfs::DeviceFolderByNumber(makedev(m.major, m.minor));
    Probe probe;
    if (e.syspath.empty() || ProbeFilesystem(e.node, &probe) != NO_ERROR || probe.type.empty()) continue;
    e.type = probe.type;
    e.identity = IdentityOf(probe, e.syspath);
    e.label = probe.label;
    std::erase_if(entries, [letter](const DriveEntry& old) { return old.letter == letter; });
    entries.push_back(e);
  }
  return entries;
}

}  // namespace

namespace {

// Those whose node is the very device sysfs shows, in device order.
std::vector<BlockDevice> WithTheirNodes(std::vector<BlockDevice> listed) {
  std::vector<BlockDevice> devices;
  for (BlockDevice& device : listed) {
    struct stat st;
    if (host::stat(device.node.c_str(), &st) != 0 || !S_ISBLK(st.st_mode) || st.st_rdev != device.number)
      continue;
    devices.push_back(std::move(device));
  }
  SortDevices(&devices);
  return devices;
}

}  // namespace

void SortDevices(std::vector<BlockDevice>* devices) {
  std::sort(devices->begin(), devices->end(),
            [](const BlockDevice& a, const BlockDevice& b) { return DeviceNameLess(a.name, b.name); });
}

std::vector<BlockDevice> RemovableBlockDevices() {
  return WithTheirNodes(linux_sysfs::RemovableBlockDevices());
}

std::vector<BlockDevice> RemovableBlockDevicesOn(const std::vector<std::string>& disks) {
  return WithTheirNodes(linux_sysfs::RemovableBlockDevicesOn(disks));
}

APIRET OpenDevice(const std::string& node, int flags, Descriptor* device, dev_t* number) {
  int fd = host::open(node.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | flags);
  if (fd < 0) return VolumeDeviceError(errno, ERROR_GEN_FAILURE);
  Descriptor held(fd);
  struct stat st;
  if (host::fstat(fd, &st) != 0) return VolumeDeviceError(errno, ERROR_GEN_FAILURE);
  if (!S_ISBLK(st.st_mode)) {
    errno = ENOTBLK;
    return ERROR_NOT_READY;
  }
  if (number != nullptr) *number = st.st_rdev;
  *device = std::move(held);
  return NO_ERROR;
}

namespace {

// Probes pr's device for a filesystem: with only given (the names, ending in
// NULL), for those types alone; else ours first, and only where that finds
// no single match every type libblkid knows.
APIRET ProbeWith(blkid_probe pr, char** only, Probe* probe) {
  *probe = Probe{};
  blkid_probe_enable_superblocks(pr, 1);
  blkid_probe_set_superblocks_flags(
      pr, BLKID_SUBLKS_TYPE | BLKID_SUBLKS_UUID | BLKID_SUBLKS_LABEL | BLKID_SUBLKS_USAGE);
  // Most of a full probe's work goes to the types we never mount (the
  // RAID members' signatures near the end of the device above all): ours
  // first. Only a single match there is taken; nothing, two matches or a
  // failed read are left to the full probe, which names the other types.
  int rc = 1;
  if (blkid_probe_filter_superblocks_type(pr, BLKID_FLTR_ONLYIN, only != nullptr ? only : FirstProbers()) ==
      0) {
    errno = 0;
    rc = blkid_do_safeprobe(pr);
  }
  if (rc != 0 && only == nullptr) {
    blkid_probe_reset_superblocks_filter(pr);
    errno = 0;
    rc = blkid_do_safeprobe(pr);
  }
  if (rc < 0) return VolumeDeviceError(errno != 0 ? errno : EIO, ERROR_GEN_FAILURE);
  if (rc == 1) return NO_ERROR;  // nothing on it
  const char* value = nullptr;
  const char* usage = nullptr;
  if (blkid_probe_lookup_value(pr, "USAGE", &usage, nullptr) != 0) return NO_ERROR;
  if (blkid_probe_lookup_value(pr, "TYPE", &value, nullptr) == 0) probe->type = value;
  // A LUKS header is no filesystem, but a volume that may hold one.
  if (std::strcmp(usage, "filesystem") != 0 && probe->type != kLuksType) {
    probe->type.clear();
    return NO_ERROR;
  }
  if (blkid_probe_lookup_value(pr, "UUID", &value, nullptr) == 0) probe->uuid = value;
  if (blkid_probe_lookup_value(pr, "LABEL", &value, nullptr) == 0) probe->label = value;
  return NO_ERROR;
}

}  // namespace

HeldDevice::HeldDevice(HeldDevice&& other) noexcept
    : device_(std::move(other.device_)), number_(other.number_), probe_(other.probe_) {
  other.probe_ = nullptr;
}

HeldDevice& HeldDevice::operator=(HeldDevice&& other) noexcept {
  if (this != &other) {
    if (probe_ != nullptr) blkid_free_probe(probe_);
    device_ = std::move(other.device_);
    number_ = other.number_;
    probe_ = other.probe_;
    other.probe_ = nullptr;
  }
  return *this;
}

HeldDevice::~HeldDevice() {
  if (probe_ != nullptr) blkid_free_probe(probe_);
}

blkid_struct_probe* HeldDevice::probe() {
  if (probe_ != nullptr) return probe_;
  blkid_probe pr = blkid_new_probe();
  if (pr == nullptr) return nullptr;
  errno = 0;
  if (blkid_probe_set_device(pr, device_.get(), 0, 0) != 0) {
    int error = errno;
    blkid_free_probe(pr);
    errno = error;
    return nullptr;
  }
  probe_ = pr;
  return probe_;
}

namespace {

// Probes a held device through its probe (with only as for ProbeWith); a
// probe set up before reads the device anew, not what it read then.
APIRET ProbeHeld(HeldDevice* device, char** only, Probe* probe) {
  *probe = Probe{};
  bool again = device->probed();
  blkid_probe pr = device->probe();
  if (pr == nullptr) return VolumeDeviceError(errno != 0 ? errno : ENOMEM, ERROR_GEN_FAILURE);
  if (again) {
    if (blkid_probe_reset_buffers(pr) != 0) return ERROR_GEN_FAILURE;
    blkid_reset_probe(pr);
  }
  return ProbeWith(pr, only, probe);
}

}  // namespace

APIRET ProbeFilesystem(HeldDevice* device, Probe* probe) {
  return ProbeHeld(device, nullptr, probe);
}

APIRET ProbeFilesystem(int device, Probe* probe) {
  *probe = Probe{};
  errno = 0;
  std::unique_ptr<blkid_struct_probe, void (*)(blkid_probe)> handle(blkid_new_probe(), blkid_free_probe);
  if (!handle) return ERROR_GEN_FAILURE;
  blkid_probe pr = handle.get();
  if (blkid_probe_set_device(pr, device, 0, 0) != 0) return VolumeDeviceError(errno, ERROR_GEN_FAILURE);
  return ProbeWith(pr, nullptr, probe);
}

APIRET ProbeFilesystem(const std::string& node, Probe* probe) {
  *probe = Probe{};
  Descriptor device;
  APIRET rc = OpenDevice(node, 0, &device);
  return rc == NO_ERROR ? ProbeFilesystem(device.get(), probe) : rc;
}

APIRET ReadStart(int device, std::vector<std::uint8_t>* bytes) {
  bytes->assign(kSuperblockBytes, 0);
  ssize_t n;
  do {
    n = host::pread(device, bytes->data(), bytes->size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return VolumeDeviceError(errno, ERROR_GEN_FAILURE);
  bytes->resize(static_cast<std::size_t>(n));
  return NO_ERROR;
}

APIRET ReadStart(const std::string& node, std::vector<std::uint8_t>* bytes) {
  bytes->assign(kSuperblockBytes, 0);
  Descriptor device;
  APIRET rc = OpenDevice(node, 0, &device);
  return rc == NO_ERROR ? ReadStart(device.get(), bytes) : rc;
}

std::string IdentityOf(const Probe& probe, const std::string& syspath) {
  // The size only counts without a UUID: no read of sysfs where it is not needed.
  return VolumeIdentity(probe.uuid, probe.label, probe.uuid.empty() ? linux_sysfs::SizeBytes(syspath) : 0);
}

bool MountedAt(const std::vector<MountRecord>& mounts, const std::string& path, dev_t device) {
  for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) {
    if (it->mountPoint == path) return makedev(it->major, it->minor) == device;
  }
  return false;
}

bool MountedHere(const std::string& path, dev_t device) {
  struct statx st {};
  if (host::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_BASIC_STATS, &st) ==
          0 &&
      (st.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
      (st.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0 &&
      makedev(st.stx_dev_major, st.stx_dev_minor) == device) {
    return true;
  }
  return MountedAt(CurrentMounts(), path, device);
}

dev_t DeviceNumber(const std::string& node) {
  struct stat st;
  return host::stat(node.c_str(), &st) == 0 && S_ISBLK(st.st_mode) ? st.st_rdev : 0;
}

namespace {

// The held device (its number) is still the one the entry's node names, at
// its folder.
bool NodeStillNames(dev_t held, const DriveEntry& entry, std::string* reason) {
  struct stat named;
  if (held == 0 || host::stat(entry.node.c_str(), &named) != 0 || !S_ISBLK(named.st_mode) ||
      named.st_rdev != held || linux_sysfs::DeviceFolderByNumber(held) != entry.syspath) {
    *reason = entry.node + " is no longer the device that was probed";
    return false;
  }
  return true;
}

APIRET SameFilesystem(APIRET rc, const Probe& probe, const DriveEntry& entry, std::string* reason) {
  if (rc != NO_ERROR || probe.type != entry.type || IdentityOf(probe, entry.syspath) != entry.identity) {
    *reason = entry.node + " no longer holds the filesystem that was probed";
    return ERROR_NOT_READY;
  }
  return NO_ERROR;
}

}  // namespace

APIRET SameVolume(int device, const DriveEntry& entry, std::string* reason) {
  struct stat held;
  if (!NodeStillNames(host::fstat(device, &held) == 0 ? held.st_rdev : 0, entry, reason))
    return ERROR_NOT_READY;
  Probe probe;
  APIRET rc = ProbeFilesystem(device, &probe);
  return SameFilesystem(rc, probe, entry, reason);
}

APIRET SameVolume(HeldDevice* device, const DriveEntry& entry, std::string* reason) {
  // A descriptor's device never changes: its number from the open serves.
  if (!NodeStillNames(device->number(), entry, reason)) return ERROR_NOT_READY;
  // Probed before: only the entry's type is looked for, which is what must
  // still be there, as it was. Else the whole probe, as for any device.
  Probe probe;
  char* only[] = {const_cast<char*>(entry.type.c_str()), nullptr};
  APIRET rc = ProbeHeld(device, device->probed() ? only : nullptr, &probe);
  return SameFilesystem(rc, probe, entry, reason);
}

APIRET MountVolume(const DriveEntry& entry, const MountOptions& options, HeldDevice* device) {
  return MountVolume(CurrentFolders(), entry, options, device);
}

APIRET MountVolume(const Folders& folders, const DriveEntry& entry, const MountOptions& options,
                   HeldDevice* device) {
  // A type without a row is never offered to the kernel, which would load
  // whatever driver the stick asks for.
  const Filesystem* filesystem = FindFilesystem(entry.type);
  if (filesystem == nullptr) return ERROR_NOT_SUPPORTED;
  Descriptor media;
  std::string reason;
  int e = OpenFolder(folders, folders.media, false, &media, &reason);
  if (e != 0) {
    Diagnostic(reason);
    return VolumeFolderError(e);
  }
  std::string name(1, entry.letter);
  MountPoint point;
  e = MakeMountPoint(media.get(), name, &point, &reason);
  if (e == EEXIST) {
    Diagnostic(reason);
    return ERROR_ALREADY_EXISTS;
  }
  if (e != 0) {
    if (!reason.empty()) Diagnostic(reason);
    return VolumeFolderError(e);
  }
  // The kernel opens the node by its path: only while that path still names
  // the device probed, holding what was probed.
  APIRET rc = SameVolume(device, entry, &reason);
  if (rc != NO_ERROR) {
    Diagnostic(reason + "; not mounted");
    (void)RemoveMountPoint(media.get(), name, &point.identity);
    return rc;
  }
  // Onto the checked folder itself, whatever its path names by now.
  std::string target = point.Target();
  bool mounted = false;
  int error = ENODEV;
  for (const KernelFilesystem& kernel : filesystem->kernelTypes) {
    if (kernel.name == nullptr || mounted || error != ENODEV) break;
    if (kernel.onlyWhenLoaded && !KernelHas(kernel.name)) continue;
    const std::string& data = options.data;
    unsigned long flags = options.flags;
    // The points time the kernel's (or the helper's) mount alone.
    TimePoint("mount");
    error = MountFilesystem(entry.node, target, kernel, flags, data);
    TimePoint("mounted");
    // A write-protected stick is still readable.
    if (filesystem->readOnlyRetry && (error == EROFS || error == EACCES)) {
      flags |= MS_RDONLY;
      TimePoint("mount");
      error = MountFilesystem(entry.node, target, kernel, flags, data);
      TimePoint("mounted");
    }
    mounted = error == 0;
  }
  if (mounted) return NO_ERROR;
  (void)RemoveMountPoint(media.get(), name, &point.identity);
  if (error == EPERM) return ERROR_ACCESS_DENIED;
  if (error == ENODEV) return ERROR_NOT_SUPPORTED;
  return VolumeDeviceError(error, ERROR_GEN_FAILURE);
}

namespace {

// More than a member can stack between two looks: a release that meets more
// gives up rather than fight a loop of mounts.
constexpr int kMostStacked = 64;

bool AtPoint(const MountStack& stack, const std::string& point) {
  return std::any_of(stack.stacked.begin(), stack.stacked.end(),
                     [&point](const MountRecord& m) { return m.mountPoint == point; });
}

bool Same(const MountRecord& a, const MountRecord& b) {
  return a.mountPoint == b.mountPoint && a.major == b.major && a.minor == b.minor && a.source == b.source;
}

// The number of the filesystem's mounts: its own mount's, else its device's.
dev_t FilesystemNumber(const MountStack& stack, const DriveEntry& entry) {
  return stack.mounted ? makedev(stack.own.major, stack.own.minor) : DeviceNumber(entry.node);
}

}  // namespace

void FlushMount(const std::string& target, const MountRecord& mount) {
  int fd = host::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st;
  if (host::fstat(fd, &st) == 0 && st.st_dev == makedev(mount.major, mount.minor)) (void)host::syncfs(fd);
  close(fd);
}

namespace {

// Closes the mapping of ours an entry's filesystem lay in, once nothing of
// it is mounted; a lazy release leaves it to the kernel to close when the
// last holder lets go. Said on standard error where it cannot be closed.
void CloseContainer(const DriveEntry& entry, ReleaseMode mode) {
  if (entry.container.empty()) return;
  Mapping mapping = MappingAt(entry.syspath);
  if (mapping.name.empty()) return;
  int error = CloseMapping(mapping.name, mode == ReleaseMode::kLazy);
  if (error != 0)
    Diagnostic("cannot close " + mapping.name + " of " + entry.node + ": " + std::strerror(error));
}

}  // namespace

MountStack StackNow(const DriveEntry& entry, ReleaseMode mode) {
  // A pulled stick's node may name another device by now.
  return StackOf(CurrentMounts(), entry, mode == ReleaseMode::kLazy ? 0 : DeviceNumber(entry.node));
}

bool DeviceHeld(const std::string& node, bool wait) {
  for (int tries = 0;; tries++) {
    int fd = host::open(node.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) {
      close(fd);
      return false;
    }
    if (errno != EBUSY) return false;  // gone, or not a device: nothing of it is held
    if (!wait || tries == 50) return true;
    usleep(20000);
  }
}

Released ReleaseVolume(const Folders& folders, const DriveEntry& entry, ReleaseMode mode, bool keepMapping) {
  Released released;
  MountStack first = StackNow(entry, mode);
  released.filesystem = FilesystemNumber(first, entry);
  if (mode != ReleaseMode::kLazy && !first.elsewhere.empty()) {
    released.remaining = first.elsewhere;
    return released;
  }
  // A private copy in another namespace stays whatever is undone here.
  if (mode != ReleaseMode::kLazy && released.filesystem != 0) {
    for (const ForeignMount& f : MountedInOtherNamespaces(released.filesystem)) {
      if (!f.propagates) released.foreign.push_back(f);
    }
    if (!released.foreign.empty()) return released;
  }
  Descriptor media;
  std::string reason;
  std::string name(1, entry.letter);
  bool mounted = first.mounted || AtPoint(first, entry.mountPoint);
  if (int e = OpenFolder(folders, folders.media, false, &media, &reason); e != 0) {
    // Nothing to undo, and no mount point to remove where there is no media folder.
    if (mounted) released.error = e;
    released.remaining = first.elsewhere;
    if (released.Freed() && !keepMapping) CloseContainer(entry, mode);
    return released;
  }
  // The mount point reached from the held media folder: no path another
  // user can redirect leads there.
  std::string target = media.ProcPath() + "/" + name;
  // A mount inside the volume is reached only through the volume's own
  // folders: kIdle names it rather than follow them.
  if (mode == ReleaseMode::kIdle) {
    for (const MountRecord& m : first.stacked) {
      if (m.mountPoint == entry.mountPoint) continue;
      released.error = EBUSY;
      released.failed = m;
      released.inside = true;
      return released;
    }
  }
  MountStack stack = first;
  for (int round = 0; stack.mounted || AtPoint(stack, entry.mountPoint); round++) {
    // umount2 of the point undoes the newest mount there: ours once nothing is stacked.
    auto stacked = std::find_if(stack.stacked.begin(), stack.stacked.end(),
                                [&entry](const MountRecord& m) { return m.mountPoint == entry.mountPoint; });
    bool own = stacked == stack.stacked.end();
    MountRecord top = own ? stack.own : *stacked;
    int error = 0;
    if (round == kMostStacked) {
      error = EAGAIN;
    } else if (host::umount2(target.c_str(),
                             UMOUNT_NOFOLLOW | (mode == ReleaseMode::kLazy ? MNT_DETACH : 0)) != 0) {
      error = errno;
      // Whatever the holders still write is lost with the power; what the
      // cache holds now is written out first (a stacked mount kept the
      // eject's own flush from reaching it).
      if (mode == ReleaseMode::kForced && error == EBUSY) {
        if (own) FlushMount(target, top);
        if (host::umount2(target.c_str(), UMOUNT_NOFOLLOW | MNT_DETACH) == 0) error = 0;
      }
    }
    if (error != 0) {
      released.error = error;
      released.failed = top;
      released.failedOwn = own;
      return released;
    }
    if (!own) released.undone.push_back(top);
    stack = StackNow(entry, mode);
  }
  // Removing the folder would silently detach another namespace's mount on it.
  if (released.filesystem != 0) released.foreign = MountedInOtherNamespaces(released.filesystem);
  if (mode != ReleaseMode::kLazy) released.held = !released.foreign.empty() || DeviceHeld(entry.node, true);
  if (released.foreign.empty() && !released.held) (void)RemoveMountPoint(media.get(), name, nullptr);
  if (mode == ReleaseMode::kLazy) released.foreign.clear();
  // What stays mounted elsewhere, found by the own mount's number before it went.
  std::vector<MountRecord> now = CurrentMounts();
  released.remaining = stack.elsewhere;
  for (const MountRecord& m : first.elsewhere) {
    bool there = std::any_of(now.begin(), now.end(), [&m](const MountRecord& n) { return Same(n, m); });
    bool listed = std::any_of(released.remaining.begin(), released.remaining.end(),
                              [&m](const MountRecord& n) { return Same(n, m); });
    if (there && !listed) released.remaining.push_back(m);
  }
  // The filesystem released first, then the mapping it lies in.
  if (released.Freed() && !keepMapping) CloseContainer(entry, mode);
  return released;
}

std::vector<DriveEntry> LoadTable(const Folders& folders, bool* corrupt) {
  std::vector<DriveEntry> entries;
  std::string error;
  bool bad = ReadDriveTable(folders, &entries, &error) == TableRead::kCorrupt;
  if (bad) {
    Diagnostic("the drive table " + folders.table() + " " + error + "; rebuilt from the mounts");
    entries = RebuildFromMounts(folders);
  }
  if (corrupt != nullptr) *corrupt = bad;
  return entries;
}

std::vector<DriveEntry> TableForReading(const Folders& folders) {
  std::vector<DriveEntry> entries;
  std::string error;
  if (ReadDriveTable(folders, &entries, &error) == TableRead::kCorrupt) entries = RebuildFromMounts(folders);
  return entries;
}

bool StillThere(const DriveEntry& e, Probe* found) {
  // A mapping outlives the device it maps: a stick pulled takes its filesystem.
  if (!e.container.empty() && !linux_sysfs::Exists(e.container)) return false;
  dev_t number = DeviceNumber(e.node);
  if (!linux_sysfs::Exists(e.syspath) || number == 0 ||
      linux_sysfs::DeviceFolderByNumber(number) != e.syspath)
    return false;
  Probe probe;
  APIRET rc = ProbeFilesystem(e.node, &probe);
  if (found != nullptr) *found = probe;
  if (rc != NO_ERROR) return rc != ERROR_NOT_READY;
  return IdentityOf(probe, e.syspath) == e.identity;
}

bool RootReadable(const std::string& path) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(host::opendir(path.c_str()), closedir);
  if (!dir) return errno == EACCES;
  errno = 0;
  return readdir(dir.get()) != nullptr || errno == 0;
}

Remounted MountAgain(const Folders& folders, std::vector<DriveEntry>* entries, DriveEntry* entry) {
  Remounted done;
  Descriptor opened;
  dev_t number = 0;
  done.mount = OpenDevice(entry->node, 0, &opened, &number);
  HeldDevice device(std::move(opened), number);
  if (done.mount == NO_ERROR) {
    linux_settings::LinuxSettings settings;
    (void)linux_settings::MachineSettings(&settings);
    MountOptions options =
        VolumeMountOptions(settings, linux_settings::MediaGroupId(settings), entry->type, entry->name);
    done.mount = MountVolume(folders, *entry, options, &device);
  }
  entry->state = done.mount == NO_ERROR ? VolumeState::kMounted : VolumeState::kFailed;
  done.tableError = WriteDriveTable(folders, *entries);
  if (done.tableError != 0 && done.mount == NO_ERROR)
    (void)ReleaseVolume(folders, *entry, ReleaseMode::kLazy);
  if (done.tableError == 0)
    TellDriveNews(done.mount == NO_ERROR ? DriveEvent::kMounted : DriveEvent::kFailed, *entry,
                  static_cast<int>(done.mount));
  return done;
}

}  // namespace linux_volumes
