// SPDX-License-Identifier: MIT
// chkdsk on the Linux machine against what a stick or a user can put in its
// way: a private root folder, a volume live elsewhere or not the table's,
// a user's checker first in root's PATH. Needs root and /dev/loop-control;
// skips without them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/host/linux/volumes/check_disk.h"
#include "platform/host/linux/volumes/volumes.h"
#include "tests/harness.h"
#include "tests/linux_hardening_machine.h"

namespace {

namespace fs = std::filesystem;

class LinuxDiskCheck : public LinuxHardeningMachine {};

TEST_F(LinuxDiskCheck, APrivateRootFolderAnswersAndIsNotCheckedWhileMounted) {
  std::string image = Ext4Image("PRIVATE", false);
  if (image.empty()) GTEST_SKIP() << "needs mkfs.ext4 and debugfs";
  std::string loop = Plug(image);
  ASSERT_EQ(LinuxRediscover(), NO_ERROR);
  std::string d = folders_.media + "/D";
  ASSERT_TRUE(MountedAt(d, loop));
  ASSERT_EQ(chown(d.c_str(), kUser, kGroup), 0);
  ASSERT_EQ(chmod(d.c_str(), 0700), 0);
  EXPECT_EQ(InChild([&d] {
              if (!DropFolderOverrides()) return 90;
              if (access(d.c_str(), R_OK) == 0) return 91;  // the folder must be private to this process
              if (LinuxQueryRoot('D') != NO_ERROR) return 1;
              return LinuxCheckDisk('D', true) == 0 ? 0 : 2;
            }),
            0);
  EXPECT_TRUE(MountedAt(d, loop)) << "still mounted, not detached for a check";
}

// chkdsk /f on a dirty volume, with checkers that record their runs: one
// runs only on a volume that nothing mounts or holds, and that is the one in
// the table. fsck.fat, unlike e2fsck, does not refuse a mounted volume.
TEST_F(LinuxDiskCheck, NoCheckerRunsOnAVolumeThatIsMountedLiveOrNotTheTablesOne) {
  std::string ext4 = Ext4Image("DIRTY", true);
  if (ext4.empty()) GTEST_SKIP() << "needs mkfs.ext4 and debugfs";
  std::string fat = folder_ + "/fat.img";
  ASSERT_TRUE(MakeStickImage(fat, "vfat", "", true));
  std::string otherFat = folder_ + "/other-fat.img";
  ASSERT_TRUE(MakeStickImage(otherFat, "vfat"));
  // The recording checkers where root may take a program from.
  TrustedFolder trusted;
  if (trusted.path().empty()) GTEST_SKIP() << "no folder here that only root can change";
  std::string bin = trusted.path() + "/bin";
  fs::create_directories(bin);
  std::string ran = folder_ + "/ran";
  for (const char* checker : {"fsck.fat", "e2fsck"}) {
    std::ofstream(bin + "/" + checker) << "#!/bin/sh\necho \"$0 $@\" >> " << ran << "\n";
    fs::permissions(bin + "/" + checker, fs::perms(0755));
  }
  std::string elsewhere = folder_ + "/elsewhere";
  fs::create_directories(elsewhere);
  int held = -1;
  struct Case {
    const char* what;
    const std::string& image;
    std::function<void(const std::string& loop)> make;
    int code;
    const char* says;  // in chkdsk's line; "" where the checker runs
  };
  const std::vector<Case> cases = {
      {"FAT, claimed as a mount claims it", fat,
       [&](const std::string& loop) {
         held = open(loop.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
         ASSERT_GE(held, 0);
       },
       8, "is mounted or in use elsewhere"},
      {"ext4, mounted elsewhere", ext4,
       [&](const std::string& loop) { ASSERT_EQ(Quiet("mount -t ext4 " + loop + " " + elsewhere), 0); }, 8,
       "is mounted or in use elsewhere"},
      {"ext4, detached but still live", ext4,
       [&](const std::string& loop) {
         ASSERT_EQ(Quiet("mount -t ext4 " + loop + " " + elsewhere), 0);
         held = open(elsewhere.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
         ASSERT_EQ(umount2(elsewhere.c_str(), MNT_DETACH), 0);
       },
       8, "is mounted or in use elsewhere"},
      {"FAT, another volume than the table's", fat,
       [&](const std::string& loop) {
         ASSERT_EQ(Quiet("dd if=" + otherFat + " of=" + loop + " bs=64k conv=notrunc,fsync"), 0);
       },
       8, "is not the volume in the drive table"},
      {"FAT, nothing holds it", fat, [](const std::string&) {}, 4, ""},
      {"ext4, nothing holds it", ext4, [](const std::string&) {}, 4, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UnplugAll();
    for (const std::string& file : {folders_.table(), folders_.remembered(), ran}) fs::remove(file);
    std::string loop = Plug(c.image);
    ASSERT_EQ(LinuxRediscover(), NO_ERROR);
    ASSERT_EQ(LinuxDriveMap(), (1u << 2) | (1u << 3)) << "the stick was not seen";
    ASSERT_FALSE(MountedAt(folders_.media + "/D")) << "dirty: a letter and no mount";
    c.make(loop);
    std::string out = folder_ + "/out";
    std::string path = bin + ":" + std::getenv("PATH");
    EXPECT_EQ(InChild([&] {
                setenv("PATH", path.c_str(), 1);
                if (std::freopen(out.c_str(), "w", stdout) == nullptr) return 99;
                return LinuxCheckDisk('D', true);
              }),
              c.code);
    std::string said = Output("cat " + out);
    EXPECT_EQ(fs::exists(ran), *c.says == '\0') << "the checker ran: " << said;
    if (*c.says != '\0') {
      EXPECT_NE(said.find(c.says), std::string::npos) << said;
    }
    if (held >= 0) close(held);
    held = -1;
    (void)umount2(elsewhere.c_str(), MNT_DETACH);
  }
}

// A checker that a user could have put or could still change is never
// run by root, wherever it stands in root's PATH: chkdsk takes the system's.
TEST_F(LinuxDiskCheck, AUsersCheckerFirstInRootsPathIsNeverRun) {
  std::string image = Ext4Image("DIRTY", true);
  if (image.empty() || Quiet("command -v e2fsck") != 0) GTEST_SKIP() << "needs mkfs.ext4, debugfs and e2fsck";
  TrustedFolder trusted;
  if (trusted.path().empty()) GTEST_SKIP() << "no folder here that only root can change";
  std::string ran = trusted.path() + "/ran";
  struct Case {
    const char* what;
    std::string folder;
    std::function<void(const std::string& folder, const std::string& checker)> spoil;
  };
  const std::vector<Case> cases = {
      {"in a folder the user owns", trusted.path() + "/users",
       [](const std::string& folder, const std::string&) {
         ASSERT_EQ(chown(folder.c_str(), kUser, kGroup), 0);
       }},
      {"the user's file in root's folder", trusted.path() + "/roots",
       [](const std::string&, const std::string& checker) {
         ASSERT_EQ(chown(checker.c_str(), kUser, kGroup), 0);
       }},
      {"in a folder every user may write", folder_ + "/bin",
       [](const std::string& folder, const std::string&) { fs::permissions(folder, fs::perms(01777)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UnplugAll();
    for (const std::string& file : {folders_.table(), folders_.remembered(), ran}) fs::remove(file);
    fs::create_directories(c.folder);
    std::string checker = c.folder + "/e2fsck";
    std::ofstream(checker) << "#!/bin/sh\n: > " << ran << "\nexit 0\n";
    fs::permissions(checker, fs::perms(0755));
    c.spoil(c.folder, checker);
    Plug(image);
    ASSERT_EQ(LinuxRediscover(), NO_ERROR);
    ASSERT_FALSE(MountedAt(folders_.media + "/D")) << "dirty: a letter and no mount";
    std::string path = c.folder + ":" + std::getenv("PATH");
    EXPECT_EQ(InChild([&] {
                setenv("PATH", path.c_str(), 1);
                return LinuxCheckDisk('D', true);
              }),
              0);
    EXPECT_FALSE(fs::exists(ran)) << "root ran the user's checker";
    EXPECT_TRUE(MountedAt(folders_.media + "/D")) << "the system's e2fsck repaired it";
    (void)umount2((folders_.media + "/D").c_str(), MNT_DETACH);
  }
}

}  // namespace
