// SPDX-License-Identifier: MIT
// How sysfs is read (see sysfs.h). Divisions: the root, the attributes, the
// device numbers and folders, the USB device above a block device, and the
// removable block devices.
#include "platform/host/linux/sysfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "platform/host/instruments/host_calls.h"

namespace linux_sysfs {

namespace {

// ---- The root ----

constexpr std::string_view kSys = "/sys";

std::mutex rootLock;
std::string& RootFolder() {
  static std::string* root = new std::string(kSys);
  return *root;
}

// The file a syspath names below the root; "" for a path outside /sys.
std::string FileOf(const std::string& syspath) {
  if (syspath != kSys && !syspath.starts_with("/sys/")) return "";
  return Root() + syspath.substr(kSys.size());
}

std::string RealPath(const std::string& path) {
  char real[PATH_MAX];
  return host::realpath(path.c_str(), real) != nullptr ? real : "";
}

// ---- Attributes ----

// At most kValueMax + 1 bytes of a regular file, never blocking on one that
// is not (a FIFO in a recorded tree); false where it cannot be read.
bool ReadAttribute(const std::string& file, std::string* bytes) {
  bytes->clear();
  if (file.empty()) return false;
  int fd = host::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  bool ok = host::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  char buffer[kValueMax + 1];
  std::size_t length = 0;
  while (ok && length < sizeof buffer) {
    ssize_t n = host::read(fd, buffer + length, sizeof buffer - length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    length += static_cast<std::size_t>(n);
    // A regular file's short read is its end: sysfs gives an attribute in
    // one read, so no second read is needed to see the end.
    if (static_cast<std::size_t>(n) < sizeof buffer - (length - static_cast<std::size_t>(n))) break;
  }
  close(fd);
  if (ok) bytes->assign(buffer, length);
  return ok;
}

// ---- Device folders ----

// A symbolic link's target as it stands, "" where it has none.
std::string LinkTarget(const std::string& file) {
  char target[PATH_MAX];
  ssize_t length = host::readlink(file.c_str(), target, sizeof target);
  return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : "";
}

// The last name of a link's target: one readlink, where resolving the whole
// path would cost one call a component.
std::string LinkTargetName(const std::string& syspath) {
  std::string target = LinkTarget(FileOf(syspath));
  return target.substr(target.rfind('/') + 1);
}

// The device folder a link of /sys/class or /sys/dev leads to:
// "../../devices/..." is read with one readlink rather than resolved
// component by component.
std::string DeviceFolderOfLink(const std::string& link) {
  std::string relative = LinkTarget(FileOf(link));
  if (relative.starts_with("../../devices/")) {
    std::string inside = relative.substr(6);  // devices/...
    if (inside.find("/..") == std::string::npos && inside.find("/./") == std::string::npos)
      return "/sys/" + inside;
  }
  std::string real = RealPath(FileOf(link));
  std::string root = RealPath(Root());
  if (real.empty() || root.empty() || !real.starts_with(root + "/")) return "";
  return "/sys" + real.substr(root.size());
}

// OS2_LINUX_LOOP_MEDIA (see RemovableBlockDevices).
bool LoopAllowed(const std::string& syspath) {
  const char* setting = std::getenv("OS2_LINUX_LOOP_MEDIA");
  if (setting == nullptr || *setting == '\0') return false;
  if (std::string(setting) == "1") return true;
  std::string backing = Value(syspath + "/loop/backing_file");
  std::string folder = RealPath(setting);
  return !folder.empty() && backing.starts_with(folder + "/");
}

bool IsBelow(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

}  // namespace

std::string SetRoot(const std::string& root) {
  std::lock_guard<std::mutex> guard(rootLock);
  std::string before = RootFolder();
  std::string now = root.empty() ? std::string(kSys) : root;
  while (now.size() > 1 && now.back() == '/') now.pop_back();
  RootFolder() = now;
  return before;
}

std::string Root() {
  std::lock_guard<std::mutex> guard(rootLock);
  return RootFolder();
}

std::string Syspath(const std::string& devpath) {
  return devpath.starts_with("/sys/") ? devpath : "/sys" + devpath;
}

std::string KernelName(const std::string& syspath) {
  return syspath.substr(syspath.rfind('/') + 1);
}

std::string TrimmedValue(std::string_view bytes, bool blanks) {
  if (bytes.size() > kValueMax) return "";
  if (!blanks) {
    if (bytes.ends_with('\n')) bytes.remove_suffix(1);
    return std::string(bytes);
  }
  while (!bytes.empty() && (bytes.back() == '\n' || bytes.back() == ' ')) bytes.remove_suffix(1);
  return std::string(bytes);
}

std::string Value(const std::string& syspath) {
  std::string bytes;
  return ReadAttribute(FileOf(syspath), &bytes) ? TrimmedValue(bytes, true) : "";
}

std::string ValueAsGiven(const std::string& syspath) {
  std::string bytes;
  return ReadAttribute(FileOf(syspath), &bytes) ? TrimmedValue(bytes, false) : "";
}

std::string AttributeFile(const std::string& path) {
  std::string bytes;
  return ReadAttribute(path, &bytes) ? TrimmedValue(bytes, true) : "";
}

bool Exists(const std::string& syspath) {
  struct stat st;
  std::string file = FileOf(syspath);
  return !file.empty() && host::lstat(file.c_str(), &st) == 0;
}

bool Writable(const std::string& syspath) {
  std::string file = FileOf(syspath);
  return !file.empty() && host::access(file.c_str(), W_OK) == 0;
}

bool Write(const std::string& syspath, const std::string& value) {
  std::string file = FileOf(syspath);
  if (file.empty()) {
    errno = ENOENT;
    return false;
  }
  int fd = host::open(file.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  ssize_t n = host::write(fd, value.data(), value.size());
  int error = n < 0 ? errno : EIO;
  bool written = n == static_cast<ssize_t>(value.size());
  if (close(fd) != 0 && written) {
    error = errno;
    written = false;
  }
  if (!written) errno = error;
  return written;
}

bool ParseDeviceNumbers(std::string_view text, dev_t* number) {
  *number = 0;
  // The kernel's dev_t: 12 bits of major, 20 of minor.
  constexpr unsigned long kMajorMax = (1ul << 12) - 1;
  constexpr unsigned long kMinorMax = (1ul << 20) - 1;
  auto parse = [](std::string_view digits, unsigned long most, unsigned long* value) {
    if (digits.empty() || digits.size() > 7 || (digits.size() > 1 && digits[0] == '0')) return false;
    *value = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return false;
      *value = *value * 10 + static_cast<unsigned long>(c - '0');
    }
    return *value <= most;
  };
  std::size_t colon = text.find(':');
  unsigned long major = 0;
  unsigned long minor = 0;
  if (colon == std::string_view::npos || !parse(text.substr(0, colon), kMajorMax, &major) ||
      !parse(text.substr(colon + 1), kMinorMax, &minor)) {
    return false;
  }
  *number = makedev(static_cast<unsigned>(major), static_cast<unsigned>(minor));
  return true;
}

dev_t NumberOf(const std::string& syspath) {
  dev_t number = 0;
  (void)ParseDeviceNumbers(Value(syspath + "/dev"), &number);
  return number;
}

std::uint64_t SizeBytes(const std::string& syspath) {
  return std::strtoull(Value(syspath + "/size").c_str(), nullptr, 10) * 512;
}

std::string NodeOf(const std::string& kernelName) {
  std::string name = kernelName;
  std::replace(name.begin(), name.end(), '!', '/');
  return "/dev/" + name;
}

std::string DeviceFolderByName(const std::string& kernelName) {
  if (kernelName.empty() || kernelName.find('/') != std::string::npos || kernelName == "." ||
      kernelName == "..") {
    return "";
  }
  return DeviceFolderOfLink("/sys/class/block/" + kernelName);
}

std::string DeviceFolderByNumber(dev_t number) {
  return DeviceFolderOfLink("/sys/dev/block/" + std::to_string(major(number)) + ":" +
                            std::to_string(minor(number)));
}

std::vector<std::string> NamesIn(const std::string& syspath) {
  std::vector<std::string> names;
  std::string file = FileOf(syspath);
  if (file.empty()) return names;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(host::opendir(file.c_str()), closedir);
  if (!dir) return names;
  while (dirent* d = readdir(dir.get())) {
    std::string name = d->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> PartitionsOf(const std::string& disk) {
  std::vector<std::string> partitions;
  std::string name = KernelName(disk);
  for (const std::string& child : NamesIn(disk)) {
    if (child.starts_with(name) && Exists(disk + "/" + child + "/partition"))
      partitions.push_back(disk + "/" + child);
  }
  return partitions;
}

bool IsUsbDeviceName(std::string_view name) {
  // Digits, one dash after the first run, dots between later runs.
  std::size_t dash = name.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash + 1 == name.size() || name.back() == '.')
    return false;
  for (std::size_t i = 0; i < name.size(); i++) {
    char c = name[i];
    bool digit = c >= '0' && c <= '9';
    if (!(digit || i == dash || (c == '.' && i > dash + 1 && name[i - 1] != '.'))) return false;
  }
  return true;
}

std::string UsbDeviceByName(const std::string& syspath) {
  std::string folder;
  std::size_t start = 0;
  while (start < syspath.size()) {
    std::size_t end = std::min(syspath.find('/', start), syspath.size());
    if (IsUsbDeviceName(std::string_view(syspath).substr(start, end - start)))
      folder = syspath.substr(0, end);
    start = end + 1;
  }
  return folder;
}

std::string UsbDeviceAbove(const std::string& syspath) {
  std::string folder = UsbDeviceByName(syspath);
  return !folder.empty() && LinkTargetName(folder + "/subsystem") == "usb" ? folder : "";
}

UsbIds UsbIdsOf(const std::string& syspath) {
  std::string device = UsbDeviceAbove(syspath);
  if (device.empty()) return {};
  std::string vendor = Value(device + "/idVendor");
  if (vendor.empty()) return {};
  return {vendor + ":" + Value(device + "/idProduct"), Value(device + "/serial")};
}

bool IsRemovableMedia(const std::string& kernelName, const std::vector<std::string>& ancestorSubsystems,
                      bool loopMediaAllowed) {
  if (kernelName.starts_with("loop")) return loopMediaAllowed;
  return std::find(ancestorSubsystems.begin(), ancestorSubsystems.end(), "usb") != ancestorSubsystems.end();
}

namespace {

struct Listed {
  std::string name;
  std::string syspath;
  bool partition;
};

// The removable media among the listed block devices (see RemovableBlockDevices).
std::vector<BlockDevice> RemovableAmong(const std::vector<Listed>& listed) {
  std::vector<BlockDevice> devices;
  // A disk with partitions is served by them: known from the list itself,
  // each partition's folder lying in its disk's.
  auto hasPartitions = [&listed](const std::string& disk) {
    return std::any_of(listed.begin(), listed.end(), [&disk](const Listed& l) {
      return l.partition && IsBelow(l.syspath, disk) &&
             l.syspath.find('/', disk.size() + 1) == std::string::npos;
    });
  };
  for (const Listed& l : listed) {
    // Known from the list alone, before any look at the device.
    if (!l.partition && hasPartitions(l.syspath)) continue;
    BlockDevice device;
    device.name = l.name;
    device.syspath = l.syspath;
    bool loop = device.name.starts_with("loop");
    if (!loop) device.usbDevice = UsbDeviceAbove(device.syspath);
    bool belowUsb = !device.usbDevice.empty();
    if (!IsRemovableMedia(device.name,
                          belowUsb ? std::vector<std::string>{"usb"} : std::vector<std::string>{},
                          loop && LoopAllowed(device.syspath))) {
      continue;
    }
    // An offline SCSI device refuses every read: its disk is fenced while an
    // old medium's filesystems die, and is looked at again once it is back.
    std::string disk = l.partition ? device.syspath.substr(0, device.syspath.rfind('/')) : device.syspath;
    if (belowUsb && Value(disk + "/device/state") == "offline") continue;
    device.sizeBytes = SizeBytes(device.syspath);
    if (device.sizeBytes == 0) continue;
    device.number = NumberOf(device.syspath);
    if (device.number == 0) continue;
    device.node = NodeOf(device.name);
    devices.push_back(device);
  }
  return devices;
}

}  // namespace

std::vector<BlockDevice> RemovableBlockDevices() {
  std::vector<Listed> listed;
  std::string file = FileOf("/sys/class/block");
  std::unique_ptr<DIR, int (*)(DIR*)> dir(host::opendir(file.c_str()), closedir);
  if (!dir) return {};
  while (dirent* d = readdir(dir.get())) {
    std::string name = d->d_name;
    if (name.starts_with(".")) continue;
    std::string syspath = DeviceFolderByName(name);
    if (syspath.empty()) continue;
    listed.push_back({name, syspath, Exists(syspath + "/partition")});
  }
  return RemovableAmong(listed);
}

std::vector<BlockDevice> RemovableBlockDevicesOn(const std::vector<std::string>& disks) {
  std::vector<Listed> listed;
  for (const std::string& disk : disks) {
    // A disk's partitions are the folders in its own that have a partition
    // number, each named after the disk (sdb1, loop0p1, mmcblk0p1). A disk
    // gone has no folder.
    std::string file = FileOf(disk);
    std::string diskName = KernelName(disk);
    std::unique_ptr<DIR, int (*)(DIR*)> dir(host::opendir(file.c_str()), closedir);
    if (!dir) continue;
    listed.push_back({diskName, disk, false});
    while (dirent* d = readdir(dir.get())) {
      std::string name = d->d_name;
      if (!name.starts_with(diskName) || name == diskName ||
          (d->d_type != DT_DIR && d->d_type != DT_UNKNOWN) || !Exists(disk + "/" + name + "/partition"))
        continue;
      listed.push_back({name, disk + "/" + name, true});
    }
  }
  return RemovableAmong(listed);
}

}  // namespace linux_sysfs
