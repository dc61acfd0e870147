// SPDX-License-Identifier: MIT
// The volume manager's decisions over what it has read from the machine:
// the order of its devices (which are media is sysfs.h's rule), which letter
// a volume gets, whether a filesystem is dirty (filesystems.h), and the text
// of its tables. No I/O here.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/host/linux/filesystems.h"
#include "platform/host/linux/mount_table.h"

namespace linux_volumes {

// What a volume's entry says about its mount.
// kUnmounted: unmounted on request (velmorandctl unmount), its letter kept
// until it is mounted again or its device goes. kElsewhere: mounted by
// another program, with no letter; never in the drive table (see
// LinuxOtherMounts).
enum class VolumeState { kMounted, kDirty, kFailed, kUnmounted, kElsewhere };

// "mounted", "dirty" or "failed", as the drive table writes a state.
const char* StateName(VolumeState state);

// One letter in use, as kept in the drive table.
struct DriveEntry {
  char letter = 0;
  std::string node;        // /dev/sdb1
  std::string type;        // as libblkid names it: vfat, exfat, ntfs, ext4...
  std::string identity;    // see VolumeIdentity
  std::string mountPoint;  // .../media/velmorand/E
  VolumeState state = VolumeState::kFailed;
  std::string syspath;  // /sys/devices/...
  // As the pass probed it, for those who show the drive without a probe;
  // "" in a table written before there was one.
  std::string label = {};
  std::string name = {};  // of the settings' [device NAME] section it matched; empty for none
  // For the filesystem inside an opened LUKS volume (a mapping of ours): the
  // syspath of that volume's device. Empty for the rest.
  std::string container = {};
};

// A letter remembered for a filesystem seen before; the newest last.
// device tells apart sticks copied from one another, which share the
// filesystem's identity (see DeviceKey); empty for a loop device, and in
// the entries of files written before there was one.
struct RememberedLetter {
  std::string identity;
  char letter = 0;
  std::string device = {};
};

constexpr char kFirstLetter = 'D';
constexpr char kLastLetter = 'Z';
constexpr std::size_t kRememberedMax = 64;

// Kernel names in natural order: runs of digits compare as numbers, runs of
// letters by length first, so sdb1 < sdb2 < sdb10 < sdc < sdz < sdaa.
bool DeviceNameLess(const std::string& a, const std::string& b);

// "UUID=...", or "LABEL=...,SIZE=..." for a filesystem without a UUID.
std::string VolumeIdentity(const std::string& uuid, const std::string& label, std::uint64_t sizeBytes);

// "SERIAL=..." for a USB device with a serial number, else "PORT=1-2.3" by
// the port it is plugged into; empty where it has neither.
std::string DeviceKey(const std::string& serial, const std::string& portPath);

// The letters for new volumes (identities and their device keys in device
// order; no keys: none has one): first the letter each had last time on
// that device where it is free, then the letter an entry without a device
// gives its identity, then the first free letter from firstLetter up; a
// letter below firstLetter is never given. '\0' where the letters ran out.
// taken: bit n for letter 'A'+n.
std::vector<char> AssignLetters(const std::vector<std::string>& identities, std::uint32_t taken,
                                const std::vector<RememberedLetter>& remembered,
                                const std::vector<std::string>& devices = {},
                                char firstLetter = kFirstLetter);

// Records identity on device -> letter as the newest, keeping at most
// kRememberedMax. A device's entry replaces the one of its identity without
// a device.
void Remember(std::vector<RememberedLetter>* remembered, const std::string& identity, char letter,
              const std::string& device = "");

// The drive table's text. Parse fails with a reason on anything it would not
// have written itself; mediaFolder is where every mount point must lie.
std::string FormatDriveTable(const std::vector<DriveEntry>& entries);
bool ParseDriveTable(const std::string& text, const std::string& mediaFolder,
                     std::vector<DriveEntry>* entries, std::string* error);

std::string FormatRemembered(const std::vector<RememberedLetter>& remembered);
bool ParseRemembered(const std::string& text, std::vector<RememberedLetter>* remembered);

// The letter whose mount point is path (mediaFolder/X), or '\0'.
char LetterOfMountPoint(const std::string& mediaFolder, const std::string& path);

// What is mounted of an entry's volume, and on its mount point, as the mount
// table shows it. Its release undoes stacked, then own; it is released only
// when elsewhere is empty, since a mount left anywhere keeps its filesystem
// live, and a stick powered off or pulled under it loses what it holds.
struct MountStack {
  bool mounted = false;  // own holds a mount of the entry's device
  MountRecord own;       // the lowest mount of the device at the mount point
  // Everything else at or below the mount point (a member's FUSE mount on
  // top of ours, a mount inside the volume), the newest first.
  std::vector<MountRecord> stacked;
  std::vector<MountRecord> elsewhere;  // the same filesystem mounted outside the mount point
};
// device: the entry's block device now, or 0 when it is gone. A mount is
// the device's by its number, by the number of own (a FUSE mount's, which
// its bind mounts share) or by its source.
MountStack StackOf(const std::vector<MountRecord>& mounts, const DriveEntry& entry, dev_t device);
// "PATH (TYPE from SOURCE)": a mount as a line names it.
std::string MountName(const MountRecord& mount);

// Whether syspath is gone's sysfs path or lies below it.
bool LiesOnDevice(const std::string& syspath, const std::string& gone);

}  // namespace linux_volumes
