// SPDX-License-Identifier: MIT
// The media, run and state folders against a local user: folders the user
// could write or redirect, a held folder replaced, a symbolic link swapped
// in for a mount point or for the media folder, a mount point someone else
// could have made. Needs root and /dev/loop-control; skips without them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/host/instruments/instruments.h"
#include "platform/host/linux/mount_table.h"
#include "platform/host/linux/safe_folders.h"
#include "platform/host/linux/volumes/drive_table.h"
#include "platform/host/linux/volumes/volumes.h"
#include "tests/linux_hardening_machine.h"

namespace {

namespace fs = std::filesystem;

class LinuxSafeFolders : public LinuxHardeningMachine {};

TEST_F(LinuxSafeFolders, FoldersAUserCouldWriteOrRedirectAreRefused) {
  struct Case {
    std::string what;
    std::function<void(const linux_volumes::Folders&)> spoil;
  };
  const std::vector<Case> cases = {
      {"the media folder writable by all", [](const auto& f) { fs::permissions(f.media, fs::perms(0777)); }},
      {"the media folder owned by the user",
       [](const auto& f) { ASSERT_EQ(chown(f.media.c_str(), kUser, kGroup), 0); }},
      {"a folder on the way writable by its group",
       [](const auto& f) { fs::permissions(fs::path(f.state).parent_path(), fs::perms(0775)); }},
      {"the run folder a link to a user's folder",
       [this](const auto& f) {
         fs::create_directories(folder_ + "/users");
         fs::remove_all(f.run);
         fs::create_directory_symlink(folder_ + "/users", f.run);
       }},
      // The user owns the folder above the media folder, and swaps the
      // media folder for a link to a folder of root's: the daemon's own.
      {"the media folder a link to root's folder, below a user's folder",
       [](const auto& f) {
         fs::remove_all(f.media);
         fs::create_directory_symlink(f.state, f.media);
         ASSERT_EQ(lchown(fs::path(f.media).parent_path().c_str(), kUser, kGroup), 0);
       }},
      {"the media folder a link to root's folder, below root's",
       [](const auto& f) {
         fs::remove_all(f.media);
         fs::create_directory_symlink(f.state, f.media);
       }},
  };
  PlugDirtyStick();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(linux_volumes::PrepareFolders(folders_), 0);
    c.spoil(folders_);
    testing::internal::CaptureStderr();
    EXPECT_EQ(LinuxRediscover(), ERROR_ACCESS_DENIED);
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(said.starts_with("velmorand: ") && said.find("refused") != std::string::npos) << said;
    EXPECT_EQ(LinuxDriveMap(), 1u << 2);
    fs::remove_all(folder_ + "/root");
    fs::remove_all(folder_ + "/users");
    fs::create_directories(folder_ + "/root");
  }
}

// The folders are walked to once and held; one that root moves aside and
// makes anew is the new one from then on, and a user's folder put in its
// place is refused as it would be on the first walk.
TEST_F(LinuxSafeFolders, AHeldFolderReplacedIsWalkedToAgain) {
  ASSERT_EQ(linux_volumes::PrepareFolders(folders_), 0);
  ASSERT_EQ(LinuxRediscover(), NO_ERROR);
  fs::rename(folders_.run, folders_.run + ".old");
  fs::create_directory(folders_.run);
  fs::permissions(folders_.run, fs::perms(0755));
  ASSERT_EQ(LinuxRediscover(), NO_ERROR);
  EXPECT_TRUE(fs::exists(folders_.run + "/lock")) << "the pass locked the folder moved aside";

  fs::rename(folders_.run, folders_.run + ".new");
  fs::create_directory(folders_.run);
  ASSERT_EQ(chown(folders_.run.c_str(), kUser, kGroup), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(LinuxRediscover(), ERROR_ACCESS_DENIED);
  std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("refused"), std::string::npos) << said;
}

TEST_F(LinuxSafeFolders, AMountGoesOnTheCheckedFolderEvenWhenALinkIsSwappedIn) {
  linux_volumes::Descriptor media = Media();
  linux_volumes::MountPoint point;
  std::string reason;
  ASSERT_EQ(linux_volumes::MakeMountPoint(media.get(), "D", &point, &reason), 0) << reason;
  EXPECT_EQ(fs::status(folders_.media + "/D").permissions(), fs::perms(0755));
  // The swap a user could make in a media folder it could write: D becomes a
  // link to a stand-in for /etc, and our folder moves aside.
  std::string etc = folder_ + "/etc";
  fs::create_directories(etc);
  std::ofstream(etc + "/passwd") << "root:x:0:0\n";
  fs::create_directory_symlink(etc, folders_.media + "/swap");
  ASSERT_EQ(renameat2(AT_FDCWD, (folders_.media + "/D").c_str(), AT_FDCWD, (folders_.media + "/swap").c_str(),
                      RENAME_EXCHANGE),
            0);
  ASSERT_EQ(
      mount("velmorand-test", point.Target().c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr), 0);
  EXPECT_TRUE(fs::exists(etc + "/passwd")) << "the stand-in for /etc was not covered";
  bool onOurs = false;
  for (const linux_volumes::MountRecord& m : linux_volumes::CurrentMounts()) {
    EXPECT_NE(m.mountPoint, etc);
    if (m.mountPoint == folders_.media + "/swap" && m.source == "velmorand-test") onOurs = true;
  }
  EXPECT_TRUE(onOurs) << "mounted on the folder that was made";
  ASSERT_EQ(umount2((folders_.media + "/swap").c_str(), MNT_DETACH), 0);

  // Removal: only the folder that was made, by its identity.
  EXPECT_EQ(linux_volumes::RemoveMountPoint(media.get(), "D", &point.identity), ESTALE)
      << "D is the link now";
  EXPECT_TRUE(fs::is_symlink(folders_.media + "/D"));
  EXPECT_EQ(linux_volumes::RemoveMountPoint(media.get(), "swap", &point.identity), 0);
  EXPECT_FALSE(fs::exists(folders_.media + "/swap"));
  EXPECT_TRUE(fs::exists(etc + "/passwd"));
}

TEST_F(LinuxSafeFolders, AnExistingMountPointIsTakenOnlyWhenNoOneElseCanHaveMadeIt) {
  struct Case {
    std::string what;
    std::function<void(const std::string&)> make;  // given the mount point's path
    int result;
  };
  auto folder = [](mode_t mode, uid_t owner) {
    return [mode, owner](const std::string& p) {
      fs::create_directory(p);
      ASSERT_EQ(chmod(p.c_str(), mode), 0);
      ASSERT_EQ(chown(p.c_str(), owner, owner), 0);
    };
  };
  const std::vector<Case> cases = {
      {"an empty folder of root's, 0755", folder(0755, 0), 0},
      {"an empty folder the user owns", folder(0755, kUser), EEXIST},
      {"an empty folder of root's, 0777", folder(0777, 0), EEXIST},
      {"an empty folder of root's, 0700", folder(0700, 0), EEXIST},
      {"a folder with a file in it",
       [](const std::string& p) {
         fs::create_directory(p);
         std::ofstream(p + "/someone's") << "x";
       },
       EEXIST},
      {"a folder something is mounted on",
       [](const std::string& p) {
         fs::create_directory(p);
         ASSERT_EQ(mount("velmorand-test", p.c_str(), "tmpfs", 0, "mode=0755"), 0);
       },
       EEXIST},
      {"a link to a folder", [this](const std::string& p) { fs::create_directory_symlink(folder_, p); },
       EEXIST},
      {"a file", [](const std::string& p) { std::ofstream(p) << "x"; }, EEXIST},
  };
  linux_volumes::Descriptor media = Media();
  char letter = 'D';
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string name(1, letter++);
    c.make(folders_.media + "/" + name);
    linux_volumes::MountPoint point;
    std::string reason;
    EXPECT_EQ(linux_volumes::MakeMountPoint(media.get(), name, &point, &reason), c.result) << reason;
    EXPECT_EQ(point.folder.valid(), c.result == 0);
    EXPECT_EQ(reason.empty(), c.result == 0) << reason;
    // Without a record, only a folder of the shape we make is ever removed.
    int removed = linux_volumes::RemoveMountPoint(media.get(), name, nullptr);
    EXPECT_EQ(removed == 0, c.result == 0) << removed;
  }
}

TEST_F(LinuxSafeFolders, APassMountsOnItsOwnFolderWhenALinkIsSwappedInBeforeTheMount) {
  std::string image = Ext4Image("STICK", false);
  if (image.empty()) GTEST_SKIP() << "needs mkfs.ext4 and debugfs";
  std::string loop = Plug(image);
  std::string etc = folder_ + "/etc";
  fs::create_directories(etc);
  std::ofstream(etc + "/passwd") << "root:x:0:0\n";
  fs::create_directory_symlink(etc, folders_.media + "/swap");
  // Between the checks of D and the mount, D becomes a link to the stand-in.
  hookCall = "mount";
  hookPath = "";
  hook = [this] {
    EXPECT_EQ(renameat2(AT_FDCWD, (folders_.media + "/D").c_str(), AT_FDCWD,
                        (folders_.media + "/swap").c_str(), RENAME_EXCHANGE),
              0);
  };
  InstallInstruments(&kHook);
  EXPECT_EQ(LinuxRediscover(), NO_ERROR);
  InstallInstruments(nullptr);
  EXPECT_FALSE(hook) << "the pass never mounted";
  EXPECT_FALSE(MountedAt(etc)) << "the stick covers the stand-in for /etc";
  EXPECT_TRUE(fs::exists(etc + "/passwd"));
  EXPECT_TRUE(MountedAt(folders_.media + "/swap", loop)) << "mounted on the folder that was checked";
}

// The swap of FoldersAUserCouldWriteOrRedirectAreRefused, with a clean
// stick that a pass would mount: it is mounted nowhere, and in particular
// not below the link's target, the daemon's own state folder.
TEST_F(LinuxSafeFolders, NoStickIsMountedBelowALinkSwappedInForTheMediaFolder) {
  std::string image = Ext4Image("CLEAN", false);
  if (image.empty()) GTEST_SKIP() << "needs mkfs.ext4 and debugfs";
  const std::string parent = fs::path(folders_.media).parent_path();
  ASSERT_EQ(chown(parent.c_str(), kUser, kGroup), 0);
  fs::remove_all(folders_.media);
  fs::create_directory_symlink(folders_.state, folders_.media);
  Plug(image);
  testing::internal::CaptureStderr();
  EXPECT_EQ(LinuxRediscover(), ERROR_ACCESS_DENIED);
  std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("refused"), std::string::npos) << said;
  EXPECT_FALSE(MountedAt(folders_.state + "/D")) << "the stick was mounted below the link's target";
  EXPECT_FALSE(fs::exists(folders_.state + "/D"));
}

}  // namespace
