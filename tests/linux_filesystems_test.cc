// SPDX-License-Identifier: MIT
// The filesystem table: what each type we mount is tried as, mounted with,
// checked by, and that every other type is never handed to the kernel.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <string>
#include <vector>

#include "platform/host/linux/filesystems.h"

namespace {

std::string Joined(const std::array<linux_volumes::KernelFilesystem, 3>& types) {
  std::string text;
  for (const auto& k : types) {
    if (k.name == nullptr) break;
    text +=
        std::string(text.empty() ? "" : ",") + k.name + (k.onlyWhenLoaded ? "?" : "") + (k.helper ? "!" : "");
  }
  return text;
}

TEST(LinuxFilesystems, EachTypeWeMountIsARow) {
  struct Case {
    std::string type;
    std::string kernelTypes;  // in order; '?' where only a loaded driver is tried, '!' a helper
    std::string checker;      // "program repair readOnly", or "" for none
    bool oneIsCorrected;
  };
  const std::vector<Case> cases = {
      {"vfat", "vfat", "fsck.fat -a -n", true},
      {"exfat", "exfat", "fsck.exfat -p -n", true},
      {"ntfs", "ntfs3?,ntfs-3g!,ntfs!", "ntfsfix -d -n", false},
      {"ext2", "ext2,ext4", "e2fsck -p -n", true},
      {"ext3", "ext3,ext4", "e2fsck -p -n", true},
      {"ext4", "ext4", "e2fsck -p -n", true},
      {"iso9660", "iso9660", "", false},
      {"udf", "udf", "", false},
  };
  for (const Case& c : cases) {
    const linux_volumes::Filesystem* f = linux_volumes::FindFilesystem(c.type);
    ASSERT_NE(f, nullptr) << c.type;
    EXPECT_EQ(Joined(f->kernelTypes), c.kernelTypes) << c.type;
    const linux_volumes::Checker& first = f->checkers[0];
    std::string checker = first.program == nullptr
                              ? ""
                              : std::string(first.program) + " " + first.repair + " " + first.readOnly;
    EXPECT_EQ(checker, c.checker) << c.type;
    if (first.program != nullptr) {
      EXPECT_EQ(first.oneIsCorrected, c.oneIsCorrected) << c.type;
    }
    EXPECT_TRUE(f->readOnlyRetry) << c.type;
  }
  EXPECT_STREQ(linux_volumes::FindFilesystem("vfat")->checkers[1].program, "fsck.vfat");
  EXPECT_EQ(linux_volumes::ForcedMountFlags(), static_cast<unsigned long>(MS_NOSUID | MS_NODEV | MS_NOEXEC));
}

TEST(LinuxFilesystems, OtherTypesAreNoRows) {
  for (const char* type :
       {"minix", "cramfs", "bfs", "btrfs", "xfs", "hfsplus", "squashfs", "swap", "", "VFAT", "ext"}) {
    EXPECT_EQ(linux_volumes::FindFilesystem(type), nullptr) << type;
    EXPECT_FALSE(linux_volumes::IsDirty(type, std::vector<std::uint8_t>(2048, 0xFF))) << type;
  }
}

}  // namespace
