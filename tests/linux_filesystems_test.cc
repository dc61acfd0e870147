// SPDX-License-Identifier: MIT
// The filesystem table: what a stick of each type we mount gets, and that
// every other type is never handed to the kernel.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host/linux/filesystems.h"
#include "platform/host/linux/settings.h"
#include "platform/host/linux/state_files.h"
#include "platform/host/linux/volumes/volumes.h"
#include "tests/linux_loop_machine.h"

namespace {

class LinuxFilesystemMounts : public LinuxLoopMachine {
 protected:
  struct MountLine {
    std::string type;
    std::string mountOptions;  // the mount's: rw, nosuid...
    std::string ownOptions;    // the filesystem's
  };

  // The newest mount at point, from /proc/self/mountinfo.
  static MountLine MountOf(const std::string& point) {
    MountLine found;
    (void)linux_volumes::ReadLines("/proc/self/mountinfo", [&](std::string_view line) {
      std::vector<std::string> words;
      for (std::size_t at = 0; at <= line.size();) {
        std::size_t end = std::min(line.find(' ', at), line.size());
        words.emplace_back(line.substr(at, end - at));
        at = end + 1;
      }
      auto dash = std::find(words.begin(), words.end(), "-");
      if (words.size() < 6 || words[4] != point || dash == words.end() || words.end() - dash < 4) return true;
      found = {*(dash + 1), words[5], *(dash + 3)};
      return true;
    });
    return found;
  }

  static bool Has(const std::string& options, const std::string& option) {
    return ("," + options + ",").find("," + option + ",") != std::string::npos;
  }

  static bool KernelHas(const std::string& type) {
    std::string text;
    return linux_volumes::ReadWholeFile("/proc/filesystems", &text) &&
           (text.find("\t" + type + "\n") != std::string::npos || Quiet("modprobe -q " + type) == 0);
  }

  static unsigned MediaGroup() {
    linux_settings::LinuxSettings settings;
    (void)linux_settings::MachineSettings(&settings);
    return linux_settings::MediaGroupId(settings);
  }
};

// What a stick of each type gets from the kernel: the kernel's type, the
// flags no setting undoes, and for the types without owners of their own
// root's files in the media group.
TEST_F(LinuxFilesystemMounts, EachTypeIsMountedAsItsRowSays) {
  struct Case {
    std::string type;
    std::string kernelType;
    std::vector<std::string> options;  // among the filesystem's own
  };
  const std::string group = "gid=" + std::to_string(MediaGroup());
  const Case cases[] = {
      {"vfat", "vfat", {"uid=0", group, "fmask=0117", "dmask=0007"}},
      {"exfat", "exfat", {"uid=0", group, "fmask=0117", "dmask=0007"}},
      {"ext4", "ext4", {"errors=remount-ro"}},
  };
  int tried = 0;
  for (const Case& c : cases) {
    if (!CannotPlug(c.type).empty() || !KernelHas(c.kernelType)) continue;
    tried++;
    NewRoot(c.type);
    ASSERT_FALSE(Stick(c.type).empty()) << c.type;
    ASSERT_EQ(LinuxRediscover(), NO_ERROR) << c.type;
    MountLine mount = MountOf(folders_.media + "/D");
    ASSERT_FALSE(mount.type.empty()) << c.type << " is not mounted";
    EXPECT_EQ(mount.type, c.kernelType);
    for (const char* flag : {"rw", "nosuid", "nodev", "noexec"})
      EXPECT_TRUE(Has(mount.mountOptions, flag))
          << c.type << ": " << flag << " not in " << mount.mountOptions;
    for (const std::string& option : c.options)
      EXPECT_TRUE(Has(mount.ownOptions, option))
          << c.type << ": " << option << " not in " << mount.ownOptions;
  }
  if (tried == 0) GTEST_SKIP() << CannotPlug("vfat");
}

TEST(LinuxFilesystems, OtherTypesAreNoRows) {
  for (const char* type :
       {"minix", "cramfs", "bfs", "btrfs", "xfs", "hfsplus", "squashfs", "swap", "", "VFAT", "ext"}) {
    EXPECT_EQ(linux_volumes::FindFilesystem(type), nullptr) << type;
    EXPECT_FALSE(linux_volumes::IsDirty(type, std::vector<std::uint8_t>(2048, 0xFF))) << type;
  }
}

}  // namespace
