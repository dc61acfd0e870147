// SPDX-License-Identifier: MIT
// The Linux volume manager against a local user without rights and against
// what a stick or a user can put in its way: locks, FIFOs and foreign files
// at the names of its tables, folders a user can write, a symbolic link
// swapped in for a mount point, a device swapped between its probe and its
// mount, a check of a volume that is live elsewhere or not the table's, a
// private root folder, a mount table past 1 MiB. Needs root and
// /dev/loop-control; skips without them.
#include <fcntl.h>
#include <fnmatch.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/host/instruments/instruments.h"
#include "platform/host/linux/mount_table.h"
#include "platform/host/linux/safe_folders.h"
#include "platform/host/linux/volumes/check_disk.h"
#include "platform/host/linux/volumes/drive_table.h"
#include "platform/host/linux/volumes/volumes.h"
#include "tests/harness.h"
#include "tests/linux_loop_machine.h"

namespace {

namespace fs = std::filesystem;

constexpr uid_t kUser = 65534;  // nobody: a local user without rights
constexpr gid_t kGroup = 65534;

// Root as the unit runs it: without the rights to pass over a folder's mode.
bool DropFolderOverrides() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
    data[cap / 32].effective &= ~(1u << (cap % 32));
    data[cap / 32].permitted &= ~(1u << (cap % 32));
  }
  return syscall(SYS_capset, &header, data) == 0;
}

std::string Output(const std::string& command) {
  std::string text;
  FILE* pipe = popen(command.c_str(), "r");
  char buffer[256];
  while (pipe != nullptr && std::fgets(buffer, sizeof buffer, pipe) != nullptr) text += buffer;
  if (pipe != nullptr) pclose(pipe);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// A host-call hook of the test's own: run once, at the first use of a call
// (on a path that matches hookPath, where one is set).
std::string hookCall;
std::string hookPath;
std::function<void()> hook;

int RunHook(const char* call, const char* path) {
  if (hook && hookCall == call && (hookPath.empty() || fnmatch(hookPath.c_str(), path, 0) == 0)) {
    std::function<void()> once = std::move(hook);
    hook = nullptr;
    once();
  }
  return 0;
}

const Instruments kHook = {nullptr, nullptr, RunHook, nullptr};

class LinuxHardening : public LinuxLoopMachine {
 protected:
  void SetUp() override {
    LinuxLoopMachine::SetUp();
    if (IsSkipped()) return;
    if (geteuid() != 0) GTEST_SKIP() << "needs root to attach loop devices, mount and act as another user";
    if (access("/dev/loop-control", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/loop-control";
    if (Quiet("command -v losetup && command -v mkfs.fat") != 0) GTEST_SKIP() << "needs losetup and mkfs.fat";
    fs::permissions(folder_, fs::perms(0755));  // the user may reach the machine's folders
    unsetenv("OS2_MACHINE");
    ASSERT_EQ(linux_volumes::PrepareFolders(folders_), 0);
  }

  // An ext4 image, labelled, outside the media the machine may see; dirty:
  // marked not cleanly unmounted. "" where the machine cannot make one.
  std::string Ext4Image(const std::string& label, bool dirty) {
    std::string image = folder_ + "/" + label + ".img";
    return MakeStickImage(image, "ext4", label, dirty, "8M") ? image : "";
  }

  // Plugs a copy of image; its loop device.
  std::string Plug(const std::string& image) {
    std::string copy = images_ + "/stick" + std::to_string(sticks_++) + ".img";
    fs::copy_file(image, copy);
    return Attach(copy);
  }

  // Detaches the sticks, and waits until the kernel has let each one go: a
  // probe still holding one (blkid, udev) defers its detach.
  void UnplugAll() {
    for (const std::string& loop : loops_) DetachLoop(loop);
    loops_.clear();
  }

  // A FAT stick with its dirty bit set: it gets a letter and no mount.
  void PlugDirtyStick() { ASSERT_NE(Stick("vfat", "", true), ""); }

  linux_volumes::Descriptor Media() {
    linux_volumes::Descriptor media;
    std::string reason;
    EXPECT_EQ(linux_volumes::OpenFolder(folders_, folders_.media, false, &media, &reason), 0) << reason;
    return media;
  }
};

TEST_F(LinuxHardening, AUserCannotHoldTheLocksNorKeepAnOldLockHeld) {
  PlugDirtyStick();
  // The user holds each lock as it was before locks were root's alone: 0644,
  // opened by the user while it could be and held for as long as it likes.
  int toUser[2];
  int ready[2];
  ASSERT_EQ(pipe(toUser), 0);
  ASSERT_EQ(pipe(ready), 0);
  for (const char* name : {"lock", "daemon.lock"}) {
    std::string path = folders_.run + "/" + name;
    std::ofstream(path) << "";
    fs::permissions(path, fs::perms(0644));
  }
  pid_t holder = fork();
  if (holder == 0) {
    if (!BecomeUser(kUser)) _exit(99);
    for (const char* name : {"lock", "daemon.lock"}) {
      int fd = open((folders_.run + "/" + name).c_str(), O_RDONLY);
      if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(98);
    }
    (void)!write(ready[1], "x", 1);
    char c;
    (void)!read(toUser[0], &c, 1);  // holds both until the test ends it
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1) << "the user could not take the old locks";

  // A restarted daemon gets the machine and gives the letter; chkdsk gets the table.
  EXPECT_EQ(InChild([] { return static_cast<int>(LinuxRediscover()); }), static_cast<int>(NO_ERROR));
  EXPECT_EQ(LinuxDriveMap(), (1u << 2) | (1u << 3));
  for (const char* name : {"lock", "daemon.lock"}) {
    struct stat st;
    ASSERT_EQ(lstat((folders_.run + "/" + name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
    EXPECT_EQ(st.st_uid, 0u) << name;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
  }
  // And the user can no longer open either lock, to hold it afresh.
  EXPECT_EQ(InChild([this] {
              if (!BecomeUser(kUser)) return 99;
              for (const char* name : {"lock", "daemon.lock"}) {
                int fd = open((folders_.run + "/" + name).c_str(), O_RDONLY | O_NONBLOCK);
                if (fd >= 0) return 1;
              }
              return errno == EACCES ? 0 : 2;
            }),
            0);
  (void)!write(toUser[1], "x", 1);
  waitpid(holder, nullptr, 0);
  for (int fd : {toUser[0], toUser[1], ready[0], ready[1]}) close(fd);
}

TEST_F(LinuxHardening, WhatIsNotAFileOfOursAtATablesNameIsReplacedWithoutBlocking) {
  struct Case {
    const char* name;
    const char* what;  // fifo, user (a file the user owns), link
    bool folder;       // run/ (true) or state/
    ULONG code;
  };
  const std::vector<Case> cases = {
      {"drives", "fifo", true, ERROR_INVALID_DATA},   {"drives", "user", true, ERROR_INVALID_DATA},
      {"drives", "link", true, ERROR_INVALID_DATA},   {"drives.new", "fifo", true, NO_ERROR},
      {"letters", "fifo", false, ERROR_INVALID_DATA}, {"letters", "user", false, ERROR_INVALID_DATA},
      {"letters.new", "fifo", false, NO_ERROR},
  };
  fs::create_directories(folder_ + "/elsewhere");
  std::ofstream(folder_ + "/elsewhere/table") << "velmorand-drives 1\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " as " + c.what);
    for (const std::string& file : {folders_.table(), folders_.remembered()}) fs::remove(file);
    UnplugAll();
    PlugDirtyStick();
    std::string path = (c.folder ? folders_.run : folders_.state) + "/" + c.name;
    std::string kind = c.what;
    if (kind == "fifo") {
      ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
    }
    if (kind == "user") {
      std::ofstream(path) << (c.folder ? "velmorand-drives 1\n" : "velmorand-letters 1\n");
      ASSERT_EQ(chown(path.c_str(), kUser, kGroup), 0);
    }
    if (kind == "link") fs::create_symlink(folder_ + "/elsewhere/table", path);

    EXPECT_EQ(InChild([] { return static_cast<int>(LinuxRediscover()); }), static_cast<int>(c.code));
    for (const std::string& file : {folders_.table(), folders_.remembered()}) {
      struct stat st;
      ASSERT_EQ(lstat(file.c_str(), &st), 0) << file;
      EXPECT_TRUE(S_ISREG(st.st_mode)) << file;
      EXPECT_EQ(st.st_uid, 0u) << file;
    }
    EXPECT_EQ(LinuxDriveMap(), (1u << 2) | (1u << 3));
    EXPECT_EQ(InChild([] { return static_cast<int>(LinuxRediscover()); }), static_cast<int>(NO_ERROR));
    // The readers of the table never block on what was there either.
    EXPECT_EQ(InChild([] { return LinuxDriveMap() == ((1u << 2) | (1u << 3)) ? 0 : 1; }), 0);
  }
}

TEST_F(LinuxHardening, FoldersAUserCouldWriteOrRedirectAreRefused) {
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
TEST_F(LinuxHardening, AHeldFolderReplacedIsWalkedToAgain) {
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

TEST_F(LinuxHardening, AMountGoesOnTheCheckedFolderEvenWhenALinkIsSwappedIn) {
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

TEST_F(LinuxHardening, AnExistingMountPointIsTakenOnlyWhenNoOneElseCanHaveMadeIt) {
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

TEST_F(LinuxHardening, AMountPastTheFirstMebibyteOfTheMountTableIsSeen) {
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

namespace {

bool MountedAt(const std::string& point, const std::string& source = "") {
  for (const linux_volumes::MountRecord& m : linux_volumes::CurrentMounts()) {
    if (m.mountPoint == point && (source.empty() || m.source == source)) return true;
  }
  return false;
}

TEST_F(LinuxHardening, APassMountsOnItsOwnFolderWhenALinkIsSwappedInBeforeTheMount) {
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

// A device swapped between its probe and its mount: held open since the
// probe, the loop device cannot be given another image; overwritten, it no
// longer holds what was probed, and is mounted only by the next pass, as
// the volume it now is.
TEST_F(LinuxHardening, AVolumeSwappedBetweenProbeAndMountIsNeverMountedAsTheProbedOne) {
  struct Case {
    const char* what;
    const char* swap;               // with LOOP for the device, OTHER for the other image
    const char* labelAfterOnePass;  // of what is mounted at D, "" for nothing
  };
  const std::vector<Case> cases = {
      {"the loop device given another image", "losetup -d LOOP; losetup LOOP OTHER", "FIRST"},
      {"the device overwritten with another volume", "dd if=OTHER of=LOOP bs=64k conv=notrunc,fsync", ""},
  };
  std::string first = Ext4Image("FIRST", false);
  std::string other = Ext4Image("OTHER", false);
  if (first.empty() || other.empty()) GTEST_SKIP() << "needs mkfs.ext4 and debugfs";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Quiet("umount " + folders_.media + "/D");
    UnplugAll();
    for (const std::string& file : {folders_.table(), folders_.remembered()}) fs::remove(file);
    std::string loop = Plug(first);
    std::string command = c.swap;
    for (auto [from, to] : {std::pair<std::string, std::string>{"LOOP", loop}, {"OTHER", other}}) {
      for (std::size_t at = command.find(from); at != std::string::npos;
           at = command.find(from, at + to.size()))
        command.replace(at, from.size(), to);
    }
    // The mount point's mkdir comes after the probe and before the mount.
    hookCall = "mkdir";
    hookPath = "*/D";
    hook = [command] { (void)Quiet(command); };
    InstallInstruments(&kHook);
    EXPECT_EQ(LinuxRediscover(), NO_ERROR);
    InstallInstruments(nullptr);
    EXPECT_FALSE(hook);
    std::string label = Output("blkid -p -s LABEL -o value " + loop);
    bool mounted = MountedAt(folders_.media + "/D", loop);
    EXPECT_EQ(mounted ? label : "", c.labelAfterOnePass);
    if (!mounted) {
      EXPECT_EQ(LinuxDriveMap(), 1u << 2) << "no letter for what was probed";
      EXPECT_EQ(LinuxRediscover(), NO_ERROR);
      EXPECT_TRUE(MountedAt(folders_.media + "/D", loop));
      EXPECT_EQ(label, "OTHER");
    }
  }
}

TEST_F(LinuxHardening, APrivateRootFolderAnswersAndIsNotCheckedWhileMounted) {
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
TEST_F(LinuxHardening, NoCheckerRunsOnAVolumeThatIsMountedLiveOrNotTheTablesOne) {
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
TEST_F(LinuxHardening, AUsersCheckerFirstInRootsPathIsNeverRun) {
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

// The swap of FoldersAUserCouldWriteOrRedirectAreRefused, with a clean
// stick that a pass would mount: it is mounted nowhere, and in particular
// not below the link's target, the daemon's own state folder.
TEST_F(LinuxHardening, NoStickIsMountedBelowALinkSwappedInForTheMediaFolder) {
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
