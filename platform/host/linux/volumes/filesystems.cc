// SPDX-License-Identifier: MIT
// The filesystems we mount, and their dirty rules.
#include "platform/host/linux/volumes/filesystems.h"

#include <sys/mount.h>

#include <algorithm>
#include <cstring>

namespace linux_volumes {

namespace {

constexpr Checker kFatCheckers[] = {{"fsck.fat", "-a", "-n", true}, {"fsck.vfat", "-a", "-n", true}};
constexpr Checker kExtChecker = {"e2fsck", "-p", "-n", true, true};
// An error found on a stick makes it read-only, whatever its superblock
// asks for: "panic" would let a stick stop the machine.
constexpr const char* kExtData = "errors=remount-ro";

// The types USB media carry. FAT writes each file out as it is closed
// (flush), so a pulled stick loses as little as possible; exFAT has no such
// option (the kernel refuses "flush" with EINVAL). Names are UTF-8 on both.
constexpr Filesystem kFilesystems[] = {
    {"vfat", {{{"vfat"}}}, true, "flush,utf8", DirtyRule::kFat, true, {kFatCheckers[0], kFatCheckers[1]}},
    {"exfat",
     {{{"exfat"}}},
     true,
     "iocharset=utf8",
     DirtyRule::kExfat,
     true,
     {{{"fsck.exfat", "-p", "-n", true, true}}}},
    // Debian's kernel has neither ntfs3 nor ntfs: ntfs-3g mounts it there.
    {"ntfs",
     {{{"ntfs3", true}, {"ntfs-3g", false, true}, {"ntfs", false, true}}},
     true,
     "",
     DirtyRule::kNone,
     true,
     {{{"ntfsfix", "-d", "-n", false}}}},
    // ext2 and ext3 are mounted by the ext4 driver where the kernel has no other.
    {"ext2", {{{"ext2"}, {"ext4"}}}, false, kExtData, DirtyRule::kExt, true, {kExtChecker}},
    {"ext3", {{{"ext3"}, {"ext4"}}}, false, kExtData, DirtyRule::kExt, true, {kExtChecker}},
    {"ext4", {{{"ext4"}}}, false, kExtData, DirtyRule::kExt, true, {kExtChecker}},
    {"iso9660", {{{"iso9660"}}}, false, "", DirtyRule::kNone, true, {}},
    {"udf", {{{"udf"}}}, false, "", DirtyRule::kNone, true, {}},
};

std::uint32_t Little(std::span<const std::uint8_t> bytes, std::size_t offset, std::size_t width) {
  std::uint32_t value = 0;
  for (std::size_t i = width; i > 0; i--) value = (value << 8) | bytes[offset + i - 1];
  return value;
}

bool FatDirty(std::span<const std::uint8_t> start) {
  if (start[510] != 0x55 || start[511] != 0xAA) return false;
  // FAT32 has no 16-bit FAT size (offset 22); its state byte sits after
  // its larger BPB. Bit 0 of that byte is the kernel's dirty flag.
  bool fat32 = Little(start, 22, 2) == 0;
  return (start[fat32 ? 0x41 : 0x25] & 0x01) != 0;
}

bool ExfatDirty(std::span<const std::uint8_t> start) {
  static constexpr std::uint8_t kName[] = {'E', 'X', 'F', 'A', 'T', ' ', ' ', ' '};
  if (!std::equal(std::begin(kName), std::end(kName), start.begin() + 3)) return false;
  return (Little(start, 106, 2) & 0x0002) != 0;  // VolumeDirty
}

bool ExtDirty(std::span<const std::uint8_t> start) {
  constexpr std::size_t kSuper = 1024;
  if (Little(start, kSuper + 0x38, 2) != 0xEF53) return false;
  std::uint32_t state = Little(start, kSuper + 0x3A, 2);
  std::uint32_t incompat = Little(start, kSuper + 0x60, 4);
  constexpr std::uint32_t kValid = 0x0001;
  constexpr std::uint32_t kError = 0x0002;
  constexpr std::uint32_t kNeedsRecovery = 0x0004;
  return (state & kValid) == 0 || (state & kError) != 0 || (incompat & kNeedsRecovery) != 0;
}

}  // namespace

unsigned long ForcedMountFlags() {
  return MS_NOSUID | MS_NODEV | MS_NOEXEC;
}

const Filesystem* FindFilesystem(const std::string& blkidType) {
  for (const Filesystem& f : kFilesystems) {
    if (blkidType == f.type) return &f;
  }
  return nullptr;
}

bool IsDirty(const std::string& type, std::span<const std::uint8_t> start) {
  const Filesystem* f = FindFilesystem(type);
  if (f == nullptr || start.size() < kSuperblockBytes) return false;
  switch (f->dirty) {
    case DirtyRule::kNone: return false;
    case DirtyRule::kFat: return FatDirty(start);
    case DirtyRule::kExfat: return ExfatDirty(start);
    case DirtyRule::kExt: return ExtDirty(start);
  }
  return false;
}

std::string KernelType(const std::string& blkidType, bool haveNtfs3) {
  const Filesystem* f = FindFilesystem(blkidType);
  if (f == nullptr) return blkidType;
  for (const KernelFilesystem& k : f->kernelTypes) {
    if (k.name == nullptr) break;
    if (!k.onlyWhenLoaded || (haveNtfs3 && std::strcmp(k.name, "ntfs3") == 0)) return k.name;
  }
  return blkidType;
}

std::string MountData(const std::string& kernelType, unsigned groupId) {
  for (const Filesystem& f : kFilesystems) {
    bool carries = std::any_of(f.kernelTypes.begin(), f.kernelTypes.end(), [&kernelType](const auto& k) {
      return k.name != nullptr && kernelType == k.name;
    });
    if (!carries) continue;
    std::string data = f.extraData;
    // Files read and written by the group, folders made by it; nothing for
    // others. The owner is root, and noexec stands above the masks anyway.
    if (f.ownerMasks) {
      data = "uid=0,gid=" + std::to_string(groupId) + ",fmask=0117,dmask=0007" + (data.empty() ? "" : ",") +
             data;
    }
    return data;
  }
  return "";
}

}  // namespace linux_volumes
