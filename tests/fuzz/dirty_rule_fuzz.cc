// SPDX-License-Identifier: MIT
// Fuzzes the dirty rules over the first bytes of a device: the first input
// byte chooses the filesystem type, the rest are the device's bytes, in a
// block of their exact size so that a read past them is caught.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>

#include "platform/host/linux/volumes/volume_rules.h"
#include "tests/fuzz/finding.h"

namespace {

const char* const kTypes[] = {"vfat", "exfat", "ext2", "ext3", "ext4", "ntfs", "iso9660", ""};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string type = kTypes[data[0] % (sizeof kTypes / sizeof kTypes[0])];
  std::size_t length = size - 1;
  std::unique_ptr<std::uint8_t[]> bytes(new std::uint8_t[length == 0 ? 1 : length]);
  std::memcpy(bytes.get(), data + 1, length);
  std::span<const std::uint8_t> start(bytes.get(), length);

  bool dirty = linux_volumes::IsDirty(type, start);
  if (dirty != linux_volumes::IsDirty(type, start)) Finding("the rule gives two answers");
  if (dirty && length < linux_volumes::kSuperblockBytes) Finding("short bytes count as dirty");
  if (dirty && type != "vfat" && type != "exfat" && !type.starts_with("ext"))
    Finding("a type without a dirty record counts as dirty");
  if (dirty && type == "vfat" && (start[510] != 0x55 || start[511] != 0xAA))
    Finding("a FAT volume without its boot signature counts as dirty");
  // Only the first kSuperblockBytes count: more bytes after them change nothing.
  if (length > linux_volumes::kSuperblockBytes &&
      dirty != linux_volumes::IsDirty(type, start.first(linux_volumes::kSuperblockBytes)))
    Finding("bytes past the superblock change the answer");
  return 0;
}
