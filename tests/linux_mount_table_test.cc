// SPDX-License-Identifier: MIT
// The kernel's mount table as the machine reads it: the lines of
// mountinfo, and a table past its first mebibyte.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/host/linux/mount_table.h"
#include "tests/harness.h"
#include "tests/linux_hardening_machine.h"

namespace {

namespace fs = std::filesystem;

class LinuxMountTable : public LinuxHardeningMachine {};

TEST(LinuxMountInfo, LinesGiveDeviceMountPointTypeAndSource) {
  const std::string text =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "90 22 7:3 / /run/x/media/velmorand/D rw,nosuid,nodev,noexec master:2 shared:9 - vfat /dev/loop3 rw\n"
      "91 22 0:50 / /mnt/with\\040space rw - tmpfs none rw\n"
      "garbage\n"
      "92 22 8:2 / /x rw no-dash-here ext4 /dev/sda2 rw\n";
  std::vector<linux_volumes::MountRecord> mounts = linux_volumes::ParseMountInfo(text);
  ASSERT_EQ(mounts.size(), 3u);
  EXPECT_EQ(mounts[1].major, 7u);
  EXPECT_EQ(mounts[1].minor, 3u);
  EXPECT_EQ(mounts[1].mountPoint, "/run/x/media/velmorand/D");
  EXPECT_EQ(mounts[1].type, "vfat");
  EXPECT_EQ(mounts[1].source, "/dev/loop3");
  EXPECT_EQ(mounts[2].mountPoint, "/mnt/with space");
}

TEST_F(LinuxMountTable, AMountPastTheFirstMebibyteOfTheMountTableIsSeen) {
  SKIP_IF_MISSING(MissingOwnMountNamespace());
  // A private mount namespace, filled as a user fills the table with FUSE
  // mounts: the same long-named point, stacked until the table is past 1 MiB.
  std::string point = folder_ + "/" + std::string(200, 'm');
  std::string last = folder_ + "/last";
  fs::create_directories(point);
  fs::create_directories(last);
  EXPECT_EQ(
      InChild([&] {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
          return 99;
        for (int i = 0; i < 5000; i++) {
          if (mount("filler", point.c_str(), "tmpfs", 0, "size=4k") != 0) return 98;
        }
        std::ifstream in("/proc/self/mountinfo", std::ios::binary);
        std::size_t size = 0;
        for (char chunk[65536]; in.read(chunk, sizeof chunk) || in.gcount() > 0;) size += in.gcount();
        if (size <= (1u << 20)) return 97;
        if (mount("velmorand-last", last.c_str(), "tmpfs", 0, "size=4k") != 0) return 96;
        for (const linux_volumes::MountRecord& m : linux_volumes::CurrentMounts()) {
          if (m.mountPoint == last && m.source == "velmorand-last" && m.type == "tmpfs") return 0;
        }
        return 1;
      }),
      0);
}

}  // namespace
