// The volume manager's decisions over what it has read from the machine:
// which block device is removable media, which letter a volume gets, whether
// a filesystem is dirty (filesystems.h), and the text of its tables. No I/O
// here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/host/linux/filesystems.h"

namespace linux_volumes {

// What a volume's entry says about its mount.
enum class VolumeState { kMounted, kDirty, kFailed };

// One letter in use, as kept in the drive table.
struct DriveEntry {
  char letter = 0;
  std::string node;        // /dev/sdb1
  std::string type;        // as libblkid names it: vfat, exfat, ntfs, ext4...
  std::string identity;    // see VolumeIdentity
  std::string mountPoint;  // .../media/velmorand/E
  VolumeState state = VolumeState::kFailed;
  std::string syspath;  // /sys/devices/...
};

// A letter remembered for a filesystem seen before; the newest last.
struct RememberedLetter {
  std::string identity;
  char letter = 0;
};

constexpr char kFirstLetter = 'D';
constexpr char kLastLetter = 'Z';
constexpr std::size_t kRememberedMax = 64;

// The USB devices' block devices count, and loop devices only when the loop
// test setting allows them. ancestorSubsystems: the subsystem of the device
// and of each of its parents in sysfs.
bool IsRemovableMedia(const std::string& kernelName, const std::vector<std::string>& ancestorSubsystems,
                      bool loopMediaAllowed);

// Kernel names in natural order: runs of digits compare as numbers, runs of
// letters by length first, so sdb1 < sdb2 < sdb10 < sdc < sdz < sdaa.
bool DeviceNameLess(const std::string& a, const std::string& b);

// "UUID=...", or "LABEL=...,SIZE=..." for a filesystem without a UUID.
std::string VolumeIdentity(const std::string& uuid, const std::string& label, std::uint64_t sizeBytes);

// The letters for new volumes (identities in device order): first the
// letter each had last time where it is free, then the first free letter
// from D: up. '\0' where the letters ran out. taken: bit n for letter 'A'+n.
std::vector<char> AssignLetters(const std::vector<std::string>& identities, std::uint32_t taken,
                                const std::vector<RememberedLetter>& remembered);

// Records identity -> letter as the newest, keeping at most kRememberedMax.
void Remember(std::vector<RememberedLetter>* remembered, const std::string& identity, char letter);

// The drive table's text. Parse fails with a reason on anything it would not
// have written itself; mediaFolder is where every mount point must lie.
std::string FormatDriveTable(const std::vector<DriveEntry>& entries);
bool ParseDriveTable(const std::string& text, const std::string& mediaFolder,
                     std::vector<DriveEntry>* entries, std::string* error);

std::string FormatRemembered(const std::vector<RememberedLetter>& remembered);
bool ParseRemembered(const std::string& text, std::vector<RememberedLetter>* remembered);

// A mount from the kernel's mount table (mount_table.h reads it).
struct MountRecord {
  unsigned major = 0;
  unsigned minor = 0;
  std::string mountPoint;
  std::string type;
  std::string source;
};

// The letter whose mount point is path (mediaFolder/X), or '\0'.
char LetterOfMountPoint(const std::string& mediaFolder, const std::string& path);

// Whether syspath is gone's sysfs path or lies below it.
bool LiesOnDevice(const std::string& syspath, const std::string& gone);

}  // namespace linux_volumes
