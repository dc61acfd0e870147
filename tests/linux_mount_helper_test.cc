// SPDX-License-Identifier: MIT
// NTFS through its mount helper: ntfs-3g mounts it (a FUSE mount, fuseblk),
// and the volume manager must treat that mount as one of its own. On loop
// devices as root, with ntfs-3g and mkntfs installed; skips without them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "platform/host/instruments/instruments.h"
#include "platform/host/linux/volumes/mount_helper.h"
#include "platform/host/linux/volumes/volumes.h"
#include "tests/harness.h"
#include "tests/linux_loop_machine.h"

namespace {

namespace fs = std::filesystem;
using linux_volumes::DriveEntry;
using linux_volumes::VolumeState;

TEST(LinuxMountHelper, FlagsBecomeTheHelpersOptions) {
  struct Case {
    unsigned long flags;
    std::string data;
    bool given;
    std::string options;
  };
  const std::vector<Case> cases = {
      {MS_NOSUID | MS_NODEV | MS_NOEXEC, "uid=0,gid=46", true, "rw,nosuid,nodev,noexec,uid=0,gid=46"},
      {MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, "", true, "ro,nosuid,nodev,noexec"},
      {MS_NOSUID | MS_NOATIME | MS_SYNCHRONOUS, "", true, "rw,nosuid,sync,noatime"},
      // No word for it: never dropped in silence.
      {MS_NOSUID | MS_BIND, "", false, ""},
      {MS_NOSUID | MS_REMOUNT, "", false, ""},
  };
  for (const Case& c : cases) {
    std::string options;
    EXPECT_EQ(linux_volumes::HelperOptions(c.flags, c.data, &options), c.given) << c.options;
    if (c.given) {
      EXPECT_EQ(options, c.options);
    }
  }
}

TEST(LinuxMountHelper, OnlyAnInstalledHelperOfTheTypesOwnNameRuns) {
  for (const char* name : {"", "no-such-type", "../../bin/sh", "/bin/sh", "ntfs-3g/../ntfs-3g"}) {
    EXPECT_EQ(linux_volumes::MountHelperPath(name), "") << name;
  }
  if (access("/sbin/mount.ntfs-3g", X_OK) == 0) {
    EXPECT_EQ(linux_volumes::MountHelperPath("ntfs-3g"), "/sbin/mount.ntfs-3g");
  }
}

// The process that serves the FUSE mount of node: ntfs-3g's driver.
pid_t DriverOf(const std::string& node) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream words(text);
    bool helper = false;
    bool onNode = false;
    for (std::string word; std::getline(words, word, '\0');) {
      helper = helper || word.find("ntfs-3g") != std::string::npos;
      onNode = onNode || word == node;
    }
    if (helper && onNode) return static_cast<pid_t>(std::stol(name));
  }
  return 0;
}

std::string StatusLine(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key + ":")) return line.substr(line.find_first_not_of(" \t", key.size() + 1));
  }
  return "";
}

// Every mount(2) fails as though the right were missing.
int RefuseMount(const char* call, const char* /*path*/) {
  return std::string(call) == "mount" ? EPERM : 0;
}
const Instruments kRemountRefused = {nullptr, nullptr, RefuseMount, nullptr};

class LinuxNtfs : public LinuxLoopMachine {
 protected:
  // The machine's folder first: its TearDown runs after a skip too, and
  // unmounts what lies below that folder.
  void SetUp() override {
    LinuxLoopMachine::SetUp();
    if (IsSkipped()) return;
    if (std::string why = CannotPlug("ntfs"); !why.empty()) GTEST_SKIP() << why;
    if (linux_volumes::MountHelperPath("ntfs-3g").empty() || access("/dev/fuse", R_OK | W_OK) != 0) {
      GTEST_SKIP() << "needs ntfs-3g (mkntfs, ntfscp, /sbin/mount.ntfs-3g) and /dev/fuse";
    }
    // The helper as such, not through systemd-run where the tests run as a
    // service of systemd's.
    unsetenv("INVOCATION_ID");
  }

  // An NTFS stick holding HELLO.TXT.
  std::string AttachNtfs() { return Stick("ntfs", "NTSTICK"); }

  static std::string Output(const std::string& command) {
    std::string text;
    FILE* pipe = popen(("{ " + command + "; } 2>/dev/null").c_str(), "r");
    char buffer[256];
    while (pipe != nullptr && std::fgets(buffer, sizeof buffer, pipe) != nullptr) text += buffer;
    if (pipe != nullptr) pclose(pipe);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  // "per-mount options - type source" of the last mount at path, or "".
  static std::string MountLine(const std::string& path) {
    std::ifstream in("/proc/self/mountinfo");
    std::string found;
    for (std::string line; std::getline(in, line);) {
      std::istringstream fields(line);
      std::string id, parent, numbers, root, point, options;
      fields >> id >> parent >> numbers >> root >> point >> options;
      if (point == path) found = options + line.substr(line.find(" - "));
    }
    return found;
  }

  static bool Eventually(const std::function<bool()>& condition) {
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!condition() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
  }
};

// The pass runs as the daemon's does: its break signals blocked, a
// descriptor of its own open. The helper's driver outlives the pass, so it
// must have neither: it has to take SIGTERM at shutdown.
TEST_F(LinuxNtfs, MountedThroughTheHelperWithSafeFlagsAndReleasedOnUnplug) {
  std::string loop = AttachNtfs();
  sigset_t blocked;
  sigset_t before;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGINT);
  sigaddset(&blocked, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &blocked, &before);
  std::string marker = folder_ + "/marker";
  int ours = open(marker.c_str(), O_RDWR | O_CREAT, 0600);  // inheritable
  ULONG code = LinuxRediscover();
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ASSERT_EQ(code, NO_ERROR);

  std::vector<DriveEntry> entries;
  std::string error;
  ASSERT_EQ(linux_volumes::ReadDriveTable(folders_, &entries, &error), linux_volumes::TableRead::kRead)
      << error;
  ASSERT_EQ(entries.size(), 1u);
  const DriveEntry e = entries[0];
  EXPECT_EQ(e.letter, 'D');
  EXPECT_EQ(e.node, loop);
  EXPECT_EQ(e.type, "ntfs");
  EXPECT_EQ(e.state, VolumeState::kMounted);
  std::string line = MountLine(e.mountPoint);
  EXPECT_TRUE(line.find(" - fuseblk " + loop + " ") != std::string::npos) << line;
  std::string perMount = line.substr(0, line.find(' '));
  for (const char* flag : {"rw", "nosuid", "nodev", "noexec"}) {
    EXPECT_NE(("," + perMount + ",").find(std::string(",") + flag + ","), std::string::npos) << line;
  }

  // Read back, written, and owned as the FAT family is: root and the media group.
  std::string read;
  std::getline(std::ifstream(e.mountPoint + "/HELLO.TXT"), read);
  EXPECT_EQ(read, "hello from ntfs");
  std::ofstream(e.mountPoint + "/NEW.TXT") << "written\n";
  struct stat st;
  ASSERT_EQ(stat((e.mountPoint + "/NEW.TXT").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07, 0u) << std::oct << st.st_mode;
  EXPECT_EQ(st.st_mode & 0111, 0u) << std::oct << st.st_mode;

  pid_t driver = DriverOf(loop);
  ASSERT_NE(driver, 0);
  EXPECT_EQ(StatusLine(driver, "SigBlk"), "0000000000000000");
  unsigned long long ignored = std::stoull(StatusLine(driver, "SigIgn"), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGTERM - 1)), 0u) << std::hex << ignored;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(driver) + "/fd")) {
    std::error_code unreadable;
    EXPECT_NE(fs::read_symlink(fd.path(), unreadable).string(), marker) << "ntfs-3g holds our " << fd.path();
  }
  close(ours);

  // The drive map, the root probe and a rebuild from the mounts know it.
  EXPECT_TRUE(LinuxDriveMap() & (1u << ('D' - 'A')));
  EXPECT_EQ(LinuxQueryRoot('D'), NO_ERROR);
  EXPECT_EQ(LinuxRediscover(), NO_ERROR);  // kept: nothing new
  std::ofstream(folders_.table(), std::ios::trunc) << "not a table\n";
  EXPECT_EQ(LinuxRediscover(), ERROR_INVALID_DATA);
  ASSERT_EQ(linux_volumes::ReadDriveTable(folders_, &entries, &error), linux_volumes::TableRead::kRead)
      << error;
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].letter, 'D');
  EXPECT_EQ(entries[0].node, loop);
  EXPECT_EQ(entries[0].identity, e.identity);

  // Unplugged: unmounted, the mount point gone, the driver ended.
  LinuxReleaseGone(e.syspath);
  EXPECT_EQ(MountLine(e.mountPoint), "");
  EXPECT_FALSE(fs::exists(e.mountPoint));
  EXPECT_EQ(LinuxDriveMap() & (1u << ('D' - 'A')), 0u);
  // Ended, or a zombie that init has yet to reap.
  EXPECT_TRUE(Eventually([driver] {
    return kill(driver, 0) != 0 || StatusLine(driver, "State").starts_with("Z");
  })) << "ntfs-3g "
      << driver << " still runs";
}

// The mount effect may hand over the checked folder as its descriptor: the
// helper, another process, must still mount onto that very folder.
TEST_F(LinuxNtfs, TheHelperMountsOntoAFolderGivenByItsDescriptor) {
  std::string loop = AttachNtfs();
  std::string folder = folder_ + "/target";
  fs::create_directories(folder);
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::string target = "/proc/self/fd/" + std::to_string(fd);
  const linux_volumes::KernelFilesystem helper = {"ntfs-3g", false, true};
  const unsigned long flags = linux_volumes::ForcedMountFlags();

  EXPECT_EQ(linux_volumes::MountFilesystem(loop, target, {"no-such-helper", false, true}, flags, ""), ENODEV);
  EXPECT_EQ(linux_volumes::MountFilesystem(loop, target, helper, flags | MS_BIND, ""), EINVAL);
  EXPECT_EQ(linux_volumes::MountFilesystem(folder_ + "/gone", target, helper, flags, ""), ENOENT);
  EXPECT_EQ(MountLine(folder), "");

  ASSERT_EQ(linux_volumes::MountFilesystem(loop, target, helper, flags | MS_RDONLY, "uid=0,gid=0"), 0);
  close(fd);
  std::string line = MountLine(folder);
  EXPECT_TRUE(line.starts_with("ro,nosuid,nodev,noexec")) << line;
  EXPECT_NE(line.find(" - fuseblk " + loop + " "), std::string::npos) << line;
  EXPECT_TRUE(fs::exists(folder + "/HELLO.TXT"));
  EXPECT_EQ(umount2(folder.c_str(), 0), 0);
}

// A helper that drops the safe flags (as mount(8) passing them to ntfs-3g
// did): the mount gets them by a remount, or is undone.
TEST_F(LinuxNtfs, AMountWithoutTheSafeFlagsGetsThemOrIsUndone) {
  std::string loop = AttachNtfs();
  std::string folder = folder_ + "/target";
  fs::create_directories(folder);
  const unsigned long flags = linux_volumes::ForcedMountFlags();
  EXPECT_EQ(linux_volumes::EnsureMountFlags(loop, folder, flags), EIO);  // nothing mounted there

  ASSERT_EQ(Quiet("ntfs-3g " + loop + " " + folder), 0);
  ASSERT_TRUE(MountLine(folder).starts_with("rw,relatime ")) << MountLine(folder);
  EXPECT_EQ(linux_volumes::EnsureMountFlags(loop, folder, flags | MS_RDONLY), 0);
  EXPECT_TRUE(MountLine(folder).starts_with("ro,nosuid,nodev,noexec")) << MountLine(folder);
  EXPECT_TRUE(fs::exists(folder + "/HELLO.TXT"));
  ASSERT_EQ(umount2(folder.c_str(), 0), 0);

  // The remount refused: the bare mount must not stay.
  ASSERT_EQ(Quiet("ntfs-3g " + loop + " " + folder), 0);
  ASSERT_NE(MountLine(folder), "");
  InstallInstruments(&kRemountRefused);
  int error = linux_volumes::EnsureMountFlags(loop, folder, flags);
  InstallInstruments(nullptr);
  EXPECT_EQ(error, EIO);
  EXPECT_EQ(MountLine(folder), "");
}

// What the helper says is ours to say, in our diagnostics' form, rather
// than bare lines on the daemon's console.
TEST_F(LinuxNtfs, WhatTheHelperSaysBecomesOurDiagnostics) {
  std::string image = folder_ + "/images/zeros.img";
  ASSERT_EQ(Quiet("truncate -s 4M " + image), 0);
  std::string loop = Attach(image);
  ASSERT_TRUE(loop.starts_with("/dev/loop")) << loop;
  std::string folder = folder_ + "/target";
  fs::create_directories(folder);

  testing::internal::CaptureStderr();
  int error = linux_volumes::MountFilesystem(loop, folder, {"ntfs-3g", false, true},
                                             linux_volumes::ForcedMountFlags(), "");
  std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(error, EINVAL);  // not NTFS
  EXPECT_EQ(MountLine(folder), "");
  EXPECT_NE(said.find("velmorand: /sbin/mount.ntfs-3g: NTFS signature is missing.\r\n"), std::string::npos)
      << said;
  std::istringstream lines(said);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(line.starts_with("velmorand: /sbin/mount.ntfs-3g: ") && line.ends_with("\r")) << line;
  }
}

// ntfs-3g mounts, then stops where it cannot drop its privileges (a
// bounding set without CAP_SETGID, as a service may have): the mount it
// left must not stay.
TEST_F(LinuxNtfs, AHelperThatFailsAfterItsMountLeavesNoMount) {
  std::string loop = AttachNtfs();
  std::string folder = folder_ + "/target";
  fs::create_directories(folder);
  std::fflush(nullptr);
  pid_t child = fork();
  if (child == 0) {
    if (prctl(PR_CAPBSET_DROP, CAP_SETGID, 0, 0, 0) != 0) _exit(2);
    testing::internal::CaptureStderr();
    int error = linux_volumes::MountFilesystem(loop, folder, {"ntfs-3g", false, true},
                                               linux_volumes::ForcedMountFlags(), "");
    std::string said = testing::internal::GetCapturedStderr();
    if (error == 0) _exit(3);
    _exit(said.find("velmorand: /sbin/mount.ntfs-3g: ") == std::string::npos ? 4 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(MountLine(folder), "");
}

}  // namespace
