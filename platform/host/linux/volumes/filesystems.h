// SPDX-License-Identifier: MIT
// What the volume manager knows of each filesystem type it mounts, one row a
// type. A type that libblkid names and that has no row is one the kernel is
// never asked to mount: a stick cannot make it load a rarely used driver.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace linux_volumes {

// How a type records that it was not cleanly unmounted.
enum class DirtyRule { kNone, kFat, kExfat, kExt };

struct KernelFilesystem {
  const char* name = nullptr;
  bool onlyWhenLoaded = false;  // tried only when /proc/filesystems lists it
  // Mounted by the system's helper for the name (/sbin/mount.NAME), as
  // mount(8) would: a driver outside the kernel, such as ntfs-3g's FUSE one.
  // Where no helper is installed the kernel has no driver for it (ENODEV).
  bool helper = false;
};

struct Checker {
  const char* program = nullptr;
  const char* repair = nullptr;    // argument of chkdsk /f
  const char* readOnly = nullptr;  // argument of a check without /f
  bool oneIsCorrected = false;     // exit code 1 after a repair: errors corrected
  // Opens the device exclusively itself when it repairs (and so fails while
  // anyone else holds it so, chkdsk included).
  bool claimsToRepair = false;
};

struct Filesystem {
  const char* type;  // as libblkid names it
  // The kernel's types to try, in order: the next one when the kernel has
  // no driver for one (ENODEV).
  std::array<KernelFilesystem, 3> kernelTypes;
  // Owner root, files read and written by the media group: for types
  // without owners of their own.
  bool ownerMasks;
  // Options given with every mount, besides the forced flags below.
  const char* extraData;
  DirtyRule dirty;
  // Mounted read-only when the device refuses writing (a write-protected stick).
  bool readOnlyRetry;
  std::array<Checker, 2> checkers;  // the first one found
};

// MS_NOSUID | MS_NODEV | MS_NOEXEC, forced on every mount.
unsigned long ForcedMountFlags();

// The row of a libblkid type, or nullptr for a type we never mount.
const Filesystem* FindFilesystem(const std::string& blkidType);

// Bytes from the start of the device that IsDirty needs to see.
constexpr std::size_t kSuperblockBytes = 2048;

// Whether the filesystem records an unclean state: the FAT dirty bit, exFAT's
// VolumeDirty, an ext2/3/4 state not clean or a journal needing recovery.
// Types without such a record, and short or foreign bytes, count as clean.
bool IsDirty(const std::string& type, std::span<const std::uint8_t> start);

// The first type to mount a libblkid type as, the kernel's or a helper's
// (the type itself when it has no row), and the data string for it.
std::string KernelType(const std::string& blkidType, bool haveNtfs3);
std::string MountData(const std::string& kernelType, unsigned groupId);

}  // namespace linux_volumes
