// SPDX-License-Identifier: MIT
// What the machine knows of each filesystem type it mounts, one row a type:
// the kernel's types and helpers to mount it as, the options every mount of
// it gets and those no setting may change, its dirty rule and its checker.
// The settings file and the volume manager both ask this table; adding a
// type is adding a row. A type that libblkid names and that has no row is
// one the kernel is never asked to mount: a stick cannot make it load a
// rarely used driver. No I/O here.
#pragma once

#include <sys/mount.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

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

// MS_NOSUID | MS_NODEV | MS_NOEXEC: what a stick holds never runs as a
// program, a device or with another user's rights.
constexpr unsigned long ForcedMountFlags() {
  return MS_NOSUID | MS_NODEV | MS_NOEXEC;
}

struct Filesystem {
  const char* type = nullptr;  // as libblkid names it
  // The kernel's types to try, in order: the next one when the kernel has
  // no driver for one (ENODEV).
  std::array<KernelFilesystem, 3> kernelTypes = {};
  // Owner root, files read and written by the media group: for types
  // without owners of their own.
  bool ownerMasks = false;
  // Options of every mount, after the owner's; a setting may replace them.
  const char* defaults = "";
  // What every mount gets whatever the settings say; a setting that would
  // undo one is refused when the file is read.
  unsigned long forcedFlags = ForcedMountFlags();
  const char* forcedOptions = "";
  DirtyRule dirty = DirtyRule::kNone;
  // Mounted read-only when the device refuses writing (a write-protected stick).
  bool readOnlyRetry = true;
  std::array<Checker, 2> checkers = {};  // the first one found
};

// The row of a libblkid type, or nullptr for a type we never mount.
const Filesystem* FindFilesystem(const std::string& blkidType);
// Every row's type, in the table's order.
std::vector<std::string> FilesystemTypes();

// Bytes from the start of the device that IsDirty needs to see.
constexpr std::size_t kSuperblockBytes = 2048;

// Whether the filesystem records an unclean state: the FAT dirty bit, exFAT's
// VolumeDirty, an ext2/3/4 state not clean or a journal needing recovery.
// Types without such a record, and short or foreign bytes, count as clean.
bool IsDirty(const std::string& type, std::span<const std::uint8_t> start);

// The first type to mount a libblkid type as, the kernel's or a helper's
// (the type itself when it has no row).
std::string KernelType(const std::string& blkidType, bool haveNtfs3);

// The words of mount(2)'s flags, as fstab and mount(8) write them: a word
// sets its flags, or clears them. These go in the flags, not the data.
struct FlagWord {
  const char* word;
  unsigned long flags;
  bool set;
};
std::span<const FlagWord> FlagWords();
const FlagWord* FindFlagWord(const std::string& word);

// What mount(2) gets.
struct MountOptions {
  unsigned long flags = 0;
  std::string data;
};

// The data every mount of a row gets: the owner and masks for the media
// group where the type has no owners of its own, then its defaults.
std::string DefaultData(const Filesystem& row, unsigned groupId);

// defaultData with options laid over it (an option replaces the one of the
// same name; a flag's word sets or clears the flag), then the row's forced
// flags and options over both.
MountOptions LayOptions(const Filesystem& row, const std::string& defaultData,
                        const std::vector<std::string>& options);

// Why no setting may add an option to a row's mounts, or nothing: it would
// undo a forced flag or option, let a stick stop the system, or is a word of
// fstab or mount(8) that the kernel does not know.
std::optional<std::string> OptionProblem(const Filesystem& row, const std::string& option);

}  // namespace linux_volumes
