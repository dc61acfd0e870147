// SPDX-License-Identifier: MIT
// The filesystem table, its dirty rules and the rules of its options.
#include "platform/host/linux/filesystems.h"

#include <algorithm>
#include <cstring>

namespace linux_volumes {

namespace {

constexpr Checker kFatCheckers[] = {
    {.program = "fsck.fat", .repair = "-a", .readOnly = "-n", .oneIsCorrected = true},
    {.program = "fsck.vfat", .repair = "-a", .readOnly = "-n", .oneIsCorrected = true},
};
constexpr Checker kExtChecker = {
    .program = "e2fsck", .repair = "-p", .readOnly = "-n", .oneIsCorrected = true, .claimsToRepair = true};
// An error found on a stick makes it read-only, whatever its superblock
// asks for: "panic" would let a stick stop the machine.
constexpr const char* kExtForced = "errors=remount-ro";

// The types USB media carry. FAT writes each file out as it is closed
// (flush), so a pulled stick loses as little as possible; exFAT has no such
// option (the kernel refuses "flush" with EINVAL). Names are UTF-8 on both.
constexpr Filesystem kFilesystems[] = {
    {.type = "vfat",
     .kernelTypes = {{{.name = "vfat"}}},
     .ownerMasks = true,
     .defaults = "flush,utf8",
     .dirty = DirtyRule::kFat,
     .checkers = {kFatCheckers[0], kFatCheckers[1]}},
    {.type = "exfat",
     .kernelTypes = {{{.name = "exfat"}}},
     .ownerMasks = true,
     .defaults = "iocharset=utf8",
     .dirty = DirtyRule::kExfat,
     .checkers = {{{.program = "fsck.exfat",
                    .repair = "-p",
                    .readOnly = "-n",
                    .oneIsCorrected = true,
                    .claimsToRepair = true}}}},
    // Debian's kernel has neither ntfs3 nor ntfs: ntfs-3g mounts it there.
    {.type = "ntfs",
     .kernelTypes = {{{.name = "ntfs3", .onlyWhenLoaded = true},
                      {.name = "ntfs-3g", .helper = true},
                      {.name = "ntfs", .helper = true}}},
     .ownerMasks = true,
     .checkers = {{{.program = "ntfsfix", .repair = "-d", .readOnly = "-n"}}}},
    // ext2 and ext3 are mounted by the ext4 driver where the kernel has no other.
    {.type = "ext2",
     .kernelTypes = {{{.name = "ext2"}, {.name = "ext4"}}},
     .forcedOptions = kExtForced,
     .dirty = DirtyRule::kExt,
     .checkers = {kExtChecker}},
    {.type = "ext3",
     .kernelTypes = {{{.name = "ext3"}, {.name = "ext4"}}},
     .forcedOptions = kExtForced,
     .dirty = DirtyRule::kExt,
     .checkers = {kExtChecker}},
    {.type = "ext4",
     .kernelTypes = {{{.name = "ext4"}}},
     .forcedOptions = kExtForced,
     .dirty = DirtyRule::kExt,
     .checkers = {kExtChecker}},
    {.type = "iso9660", .kernelTypes = {{{.name = "iso9660"}}}},
    {.type = "udf", .kernelTypes = {{{.name = "udf"}}}},
};

// Flags first, as a helper's -o takes them: read-only or not, the forced
// ones, then the rest.
constexpr FlagWord kFlagWords[] = {
    {"ro", MS_RDONLY, true},
    {"rw", MS_RDONLY, false},
    {"nosuid", MS_NOSUID, true},
    {"suid", MS_NOSUID, false},
    {"nodev", MS_NODEV, true},
    {"dev", MS_NODEV, false},
    {"noexec", MS_NOEXEC, true},
    {"exec", MS_NOEXEC, false},
    {"sync", MS_SYNCHRONOUS, true},
    {"async", MS_SYNCHRONOUS, false},
    {"dirsync", MS_DIRSYNC, true},
    {"noatime", MS_NOATIME, true},
    {"atime", MS_NOATIME, false},
    {"nodiratime", MS_NODIRATIME, true},
    {"diratime", MS_NODIRATIME, false},
    {"relatime", MS_RELATIME, true},
    {"norelatime", MS_RELATIME, false},
    {"strictatime", MS_STRICTATIME, true},
    {"nostrictatime", MS_STRICTATIME, false},
    {"lazytime", MS_LAZYTIME, true},
    {"nolazytime", MS_LAZYTIME, false},
    // mount(8)'s rw,suid,dev,exec,async.
    {"defaults", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC | MS_SYNCHRONOUS, false},
};

// Options no row takes from a setting, whatever the type.
constexpr const char* kPanicOption = "errors=panic";
constexpr const char* kMountWords[] = {"auto",   "noauto",  "user",    "nouser", "users", "owner", "group",
                                       "nofail", "_netdev", "remount", "bind",   "rbind", "move"};

std::vector<std::string> Split(const std::string& list) {
  std::vector<std::string> items;
  std::size_t start = 0;
  while (start < list.size()) {
    std::size_t end = std::min(list.find(',', start), list.size());
    if (end > start) items.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  return items;
}

std::string NameOf(const std::string& option) {
  return option.substr(0, option.find('='));
}

// "a", "a and b", "a, b and c".
std::string Listed(const std::vector<std::string>& words) {
  std::string text;
  for (std::size_t i = 0; i < words.size(); i++) {
    if (i > 0) text += i + 1 == words.size() ? " and " : ", ";
    text += words[i];
  }
  return text;
}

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

const Filesystem* FindFilesystem(const std::string& blkidType) {
  for (const Filesystem& f : kFilesystems) {
    if (blkidType == f.type) return &f;
  }
  return nullptr;
}

std::vector<std::string> FilesystemTypes() {
  std::vector<std::string> types;
  for (const Filesystem& f : kFilesystems) types.push_back(f.type);
  return types;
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

std::span<const FlagWord> FlagWords() {
  return kFlagWords;
}

const FlagWord* FindFlagWord(const std::string& word) {
  for (const FlagWord& f : kFlagWords) {
    if (word == f.word) return &f;
  }
  return nullptr;
}

std::string DefaultData(const Filesystem& row, unsigned groupId) {
  std::string data = row.defaults;
  // Files read and written by the group, folders made by it; nothing for
  // others. The owner is root, and noexec stands above the masks anyway.
  if (row.ownerMasks) {
    data =
        "uid=0,gid=" + std::to_string(groupId) + ",fmask=0117,dmask=0007" + (data.empty() ? "" : ",") + data;
  }
  return data;
}

MountOptions LayOptions(const Filesystem& row, const std::string& defaultData,
                        const std::vector<std::string>& options) {
  MountOptions result;
  std::vector<std::string> data = Split(defaultData);
  auto put = [&data](const std::string& option) {
    auto same = std::find_if(data.begin(), data.end(),
                             [&option](const std::string& d) { return NameOf(d) == NameOf(option); });
    if (same != data.end()) {
      *same = option;
    } else {
      data.push_back(option);
    }
  };
  for (const std::string& option : options) {
    if (const FlagWord* f = FindFlagWord(option)) {
      result.flags = f->set ? (result.flags | f->flags) : (result.flags & ~f->flags);
    } else if (!option.empty()) {
      put(option);
    }
  }
  result.flags |= row.forcedFlags;
  for (const std::string& option : Split(row.forcedOptions)) put(option);
  for (const std::string& option : data) result.data += (result.data.empty() ? "" : ",") + option;
  return result;
}

std::optional<std::string> OptionProblem(const Filesystem& row, const std::string& option) {
  if (const FlagWord* f = FindFlagWord(option); f != nullptr && !f->set) {
    std::vector<std::string> undone;
    for (const FlagWord& forced : kFlagWords) {
      if (forced.set && (forced.flags & row.forcedFlags & f->flags) != 0) undone.push_back(forced.word);
    }
    if (!undone.empty()) return "would undo the forced " + Listed(undone);
  }
  for (const std::string& forced : Split(row.forcedOptions)) {
    if (option.starts_with(NameOf(forced) + "=") && option != forced)
      return "would undo the forced " + forced;
  }
  if (option == kPanicOption) return "would let a stick stop the system";
  if (std::any_of(std::begin(kMountWords), std::end(kMountWords),
                  [&option](const char* w) { return option == w; }) ||
      option.starts_with("x-") || option.starts_with("comment=")) {
    return "is a word of fstab or mount(8), not of the kernel";
  }
  return std::nullopt;
}

}  // namespace linux_volumes
