// SPDX-License-Identifier: MIT
// velmorandctl against the control socket of the Linux machine: list and
// eject on loop devices, the checks of who asks, and the request parser.
// The root cases need root and /dev/loop-control, and skip without them.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <pty.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "platform/host/instruments/instruments.h"
#include "platform/host/linux/control/control_request.h"
#include "platform/host/linux/control/control_socket.h"
#include "platform/host/linux/control/drive_control.h"
#include "platform/host/linux/control/monitors.h"
#include "platform/host/linux/mount_table.h"
#include "platform/host/linux/state_files.h"
#include "platform/host/linux/volumes/check_disk.h"
#include "platform/host/linux/volumes/drive_news.h"
#include "platform/host/linux/volumes/drive_table.h"
#include "platform/host/linux/volumes/volume_rules.h"
#include "platform/host/linux/volumes/volumes.h"
#include "tests/harness.h"
#include "tests/linux_control_machine.h"
#include "tests/linux_loop_machine.h"
#include "tests/velmorandctl_tool.h"

namespace {

namespace fs = std::filesystem;
using linux_volumes::DriveEntry;
using linux_volumes::VolumeState;

TEST_F(LinuxEject, EjectFlushesUnmountsAndFreesTheLetterLeavingTheStickClean) {
  struct Case {
    std::string type;
    std::string tools;
    std::string check;  // exits 0 on a clean filesystem
  };
  const Case cases[] = {
      {"vfat", "mkfs.fat fsck.fat", "fsck.fat -n "},
      {"exfat", "mkfs.exfat fsck.exfat", "fsck.exfat -n "},
      {"ext4", "mkfs.ext4 e2fsck", "e2fsck -fn "},
  };
  int tried = 0;
  for (const Case& c : cases) {
    if (!KernelMounts(c.type) || !Tools(c.tools)) continue;
    tried++;
    std::string loop = Stick(c.type + ".img", c.type, "STICK");
    ASSERT_EQ(LinuxRediscover(), NO_ERROR) << c.type;
    ASSERT_EQ(Table().size(), 1u) << c.type;
    std::ofstream(MountPoint('D') + "/written.txt") << "kept\n";

    ToolRun run = Tool(folder_, "eject d");
    EXPECT_EQ(run.code, 0) << c.type << ": " << run.err;
    EXPECT_EQ(run.out, "Drive D: can be removed.\n") << c.type;
    EXPECT_EQ(run.err, "") << c.type;
    EXPECT_EQ(MountedAt(MountPoint('D')), "") << c.type;
    EXPECT_FALSE(fs::exists(MountPoint('D'))) << c.type;
    EXPECT_TRUE(Table().empty()) << c.type;
    EXPECT_EQ(LinuxDriveMap(), 1u << 2) << c.type;
    EXPECT_EQ(Quiet(c.check + loop), 0) << c.type << " left dirty";

    // Found again, it is mounted clean and holds what was written.
    ASSERT_EQ(LinuxRediscover(), NO_ERROR) << c.type;
    ASSERT_EQ(Table().size(), 1u) << c.type;
    EXPECT_EQ(Table()[0].state, VolumeState::kMounted) << c.type;
    EXPECT_EQ(ReadFile(MountPoint('D') + "/written.txt"), "kept\n") << c.type;
    EXPECT_EQ(Tool(folder_, "eject D:").code, 0) << c.type;
    // Gone before the next stick: a probe still holding it would show it again.
    Detach(loop);
  }
  if (tried == 0) GTEST_SKIP() << "the kernel mounts none of vfat, exfat, ext4";

  ToolRun run = Tool(folder_, "eject Q:");
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "Drive Q: is not in use.\n");
  run = Tool(folder_, "eject C:");
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.err, "Drive C: is the system's own and cannot be ejected.\n");
}

TEST_F(LinuxEject, ABusyVolumeNamesItsHolderAndStaysUntilForced) {
  Stick("a.img", "ext4", "busy");
  ASSERT_EQ(LinuxRediscover(), NO_ERROR);
  pid_t holder = SitIn(MountPoint('D'));

  ToolRun run = Tool(folder_, "eject D:");
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "Drive D: is in use by:\n  " + std::to_string(holder) +
                         " sleep (root: cwd)\nIt stays mounted: close what holds it, or eject --force D:\n");
  EXPECT_NE(MountedAt(MountPoint('D')), "");
  ASSERT_EQ(Table().size(), 1u);
  EXPECT_EQ(LinuxQueryRoot('D'), NO_ERROR);

  // Forced, it is detached; still held, the letter and the power stay.
  run = Tool(folder_, "eject --force D:");
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "Drive D: is unmounted here, but its filesystem is still in use by:\n  " +
                std::to_string(holder) +
                " sleep (root: cwd)\nIt was not ejected: close what holds it, then eject D: again.\n");
  EXPECT_EQ(MountedAt(MountPoint('D')), "");
  ASSERT_EQ(Table().size(), 1u);
  EXPECT_EQ(Table()[0].state, VolumeState::kUnmounted);
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  std::erase(children_, holder);
  run = Tool(folder_, "eject D:");
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "Drive D: can be removed.\n");
  EXPECT_TRUE(Table().empty());
  EXPECT_FALSE(fs::exists(MountPoint('D')));
}

// A pulled stick is released lazily at once, but its mount point's folder
// stays while another namespace mounts the volume there: removing it would
// detach their mount unseen.
TEST_F(LinuxEject, ALazyReleaseLeavesTheMountPointThatAnotherNamespaceStillMounts) {
  if (Quiet("unshare -Urm true") != 0) GTEST_SKIP() << "unshare -Urm cannot make a namespace here";
  Stick("a.img", "ext4", "PULLED");
  ASSERT_EQ(LinuxRediscover(), NO_ERROR);
  ASSERT_EQ(Table().size(), 1u);
  pid_t writer = SitInNamespace(MountPoint('D'));
  std::string mountinfo = "/proc/" + std::to_string(writer) + "/mountinfo";
  linux_volumes::Released released =
      linux_volumes::ReleaseVolume(folders_, Table()[0], linux_volumes::ReleaseMode::kLazy);
  EXPECT_EQ(released.error, 0);
  EXPECT_EQ(MountedAt(MountPoint('D')), "");
  EXPECT_TRUE(fs::exists(MountPoint('D')));
  std::string theirs;
  ASSERT_TRUE(linux_volumes::ReadWholeFile(mountinfo, &theirs));
  EXPECT_NE(theirs.find(" " + MountPoint('D') + " "), std::string::npos) << "their mount was detached";

  // Once they are gone, the next release removes the folder.
  kill(writer, SIGKILL);
  waitpid(writer, nullptr, 0);
  std::erase(children_, writer);
  (void)linux_volumes::ReleaseVolume(folders_, Table()[0], linux_volumes::ReleaseMode::kLazy);
  EXPECT_FALSE(fs::exists(MountPoint('D')));
}

// A label with a right-to-left override and a zero width space is shown
// with them made '?' wherever the daemon shows it: a name that reorders or
// hides what a line says is no name to trust.
TEST_F(LinuxEject, FormatCharactersOfALabelAreShownAsQuestionMarks) {
  Stick("a.img", "ext4",
        "gpj\xe2\x80\xae"
        "exe\xe2\x80\x8b"
        "x");
  ASSERT_EQ(LinuxRediscover(), NO_ERROR);
  const std::string shown = "gpj???exe???x";
  for (const char* command : {"list", "list --json", "info D:", "info --json D:"}) {
    ToolRun run = Tool(folder_, command);
    EXPECT_EQ(run.code, 0) << command << ": " << run.err;
    EXPECT_NE(run.out.find(shown), std::string::npos) << command << ": " << run.out;
    EXPECT_EQ(run.out.find("\xe2\x80"), std::string::npos) << command << ": " << run.out;
  }
}

// A process of another mount namespace with its working folder in the
// volume keeps the filesystem live whatever is unmounted here: eject and
// unmount, forced or not, refuse and name it, and its mount stays whole.
TEST_F(LinuxEject, AVolumeLiveInAnotherMountNamespaceIsNeitherEjectedNorUnmounted) {
  if (Quiet("unshare -Urm true") != 0) GTEST_SKIP() << "unshare -Urm cannot make a namespace here";
  std::string loop = Stick("a.img", "ext4", "NS");
  ASSERT_EQ(LinuxRediscover(), NO_ERROR);
  pid_t writer = SitInNamespace(MountPoint('D'));
  std::string pid = std::to_string(writer);
  ASSERT_EQ(fs::read_symlink("/proc/" + pid + "/cwd"), MountPoint('D'));
  std::string by = "Drive D: is also mounted in another mount namespace, by:\n  " + pid +
                   " sleep (root: cwd, mounted in its namespace)\n";
  const ToolCase cases[] = {
      {"eject D:", 1, "", by + "It was not ejected: unmount it there first.\n"},
      {"eject --force D:", 1, "", by + "It was not ejected: unmount it there first.\n"},
      {"unmount D:", 1, "", by + "It was not unmounted: unmount it there first.\n"},
      {"unmount --force D:", 1, "", by + "It was not unmounted: unmount it there first.\n"},
  };
  ExpectTool(folder_, cases);
  EXPECT_NE(MountedAt(MountPoint('D')), "");
  ASSERT_EQ(Table().size(), 1u);
  EXPECT_EQ(Table()[0].state, VolumeState::kMounted);
  std::string theirs;
  ASSERT_TRUE(linux_volumes::ReadWholeFile("/proc/" + pid + "/mountinfo", &theirs));
  EXPECT_NE(theirs.find(" " + MountPoint('D') + " "), std::string::npos) << "their mount was detached";
  int exclusive = open(loop.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
  EXPECT_EQ(exclusive, -1) << "the device is not held";
  if (exclusive >= 0) close(exclusive);

  kill(writer, SIGKILL);
  waitpid(writer, nullptr, 0);
  std::erase(children_, writer);
  ToolRun run = Tool(folder_, "eject D:");
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "Drive D: can be removed.\n");
  EXPECT_EQ(Quiet("e2fsck -fn " + loop), 0) << "left dirty";
}

// A holder is named however many mappings it has: here its mapping of a
// file on the volume comes after the first MiB of its maps file.
TEST_F(LinuxEject, AHolderWhoseMapsFileIsPastAMebibyteIsNamed) {
  // Before the holder's pages: under user-mode emulation they are laid out
  // otherwise, and the tool cannot run there anyway.
  RequireStartable(kTool);
  Stick("a.img", "ext4", "mapped");
  ASSERT_EQ(LinuxRediscover(), NO_ERROR);
  std::string file = MountPoint('D') + "/mapped.bin";
  std::ofstream(file) << std::string(4096, 'm');
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  std::fflush(nullptr);
  pid_t holder = fork();
  if (holder == 0) {
    (void)prctl(PR_SET_NAME, "mapper");
    int fd = open(file.c_str(), O_RDONLY);
    if (fd < 0 || mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0) == MAP_FAILED) _exit(1);
    close(fd);
    if (chdir("/") != 0) _exit(2);
    // Mapped below the file, so listed before it: pages that alternate in
    // their rights, so that none merges with the next.
    long page = sysconf(_SC_PAGESIZE);
    for (int i = 0; i < 30000; i++) {
      if (mmap(nullptr, static_cast<std::size_t>(page), i % 2 == 0 ? PROT_READ : PROT_NONE,
               MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) == MAP_FAILED)
        _exit(3);
    }
    (void)!write(ready[1], "x", 1);
    pause();
    _exit(0);
  }
  children_.push_back(holder);
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1) << "the holder could not map its pages";
  close(ready[0]);
  std::string maps;
  ASSERT_TRUE(linux_volumes::ReadWholeFile("/proc/" + std::to_string(holder) + "/maps", &maps));
  std::size_t line = maps.find("/mapped.bin");
  ASSERT_NE(line, std::string::npos);
  ASSERT_GT(line, std::size_t{1} << 20) << "the mapping lies within the first MiB";

  ToolRun run = Tool(folder_, "eject D:");
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.err,
            "Drive D: is in use by:\n  " + std::to_string(holder) +
                " mapper (root: mapped file)\nIt stays mounted: close what holds it, or eject --force D:\n");
  EXPECT_NE(MountedAt(MountPoint('D')), "");
}

// A drive named by its device node (or a link to it), its mount point or its
// label, with the option after it; a name that fits none, or two drives.
TEST_F(LinuxEject, ADriveIsNamedByLetterDeviceMountPointOrLabel) {
  std::string one = Stick("a.img", "ext4", "ONE");
  std::string twin1 = Stick("b.img", "ext4", "TWIN");
  std::string twin2 = Stick("c.img", "ext4", "TWIN");
  ASSERT_EQ(LinuxRediscover(), NO_ERROR);
  ASSERT_EQ(Table().size(), 3u);
  // The letters follow the loop devices' names, which other tests' loops
  // may leave out of the order the sticks were made in.
  auto letterOf = [this](const std::string& node) {
    for (const DriveEntry& e : Table()) {
      if (e.node == node) return std::string(1, e.letter);
    }
    return std::string("?");
  };
  std::string d1 = letterOf(one), t1 = letterOf(twin1), t2 = letterOf(twin2);
  std::string twins = std::min(t1, t2) + ":, " + std::max(t1, t2) + ":";
  std::string link = folder_ + "/link-to-one";
  fs::create_symlink(one, link);

  const ToolCase cases[] = {
      {"eject NONE", 1, "",
       "velmorandctl: no drive is named NONE (by letter, device, mount point or label)\n"},
      {"eject TWIN", 1, "",
       "velmorandctl: TWIN names more than one drive (" + twins + "); give its letter\n"},
      {"eject " + link + " --force", 0, "Drive " + d1 + ": can be removed.\n", ""},
      {"eject " + twin1, 0, "Drive " + t1 + ": can be removed.\n", ""},
      {"eject TWIN", 0, "Drive " + t2 + ": can be removed.\n", ""},  // one drive left with the label
  };
  ExpectTool(folder_, cases);
  EXPECT_TRUE(Table().empty());

  ASSERT_EQ(LinuxRediscover(), NO_ERROR);
  ASSERT_EQ(Table().size(), 3u);
  ToolRun run = Tool(folder_, "eject -- " + MountPoint('D'));
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "Drive D: can be removed.\n");
}

// unmount leaves the stick powered and the letter taken, the volume listed
// as unmounted; mount puts it back where it was, as the pass mounts it.
TEST_F(LinuxEject, UnmountKeepsTheLetterAndMountPutsTheVolumeBack) {
  std::string loop = Stick("a.img", "ext4", "KEPT");
  std::string other = Stick("b.img", "ext4", "OTHER");
  ASSERT_EQ(LinuxRediscover(), NO_ERROR);
  const std::string d = LetterOf(loop);
  ASSERT_EQ(d.size(), 2u);
  const char letter = d[0];
  auto stateOf = [this](const std::string& node) -> std::optional<VolumeState> {
    for (const DriveEntry& e : Table()) {
      if (e.node == node) return e.state;
    }
    return std::nullopt;
  };
  std::ofstream(MountPoint(letter) + "/written.txt") << "kept\n";
  pid_t holder = SitIn(MountPoint(letter));

  const ToolCase cases[] = {
      {"mount " + d, 1, "", "Drive " + d + " is mounted; it was not mounted.\n"},
      {"unmount " + d, 1, "",
       "Drive " + d + " is in use by:\n  " + std::to_string(holder) +
           " sleep (root: cwd)\nIt stays mounted: close what holds it, or unmount --force " + d + "\n"},
      {"unmount C:", 1, "", "Drive C: is the system's own and cannot be unmounted.\n"},
      {"unmount Q:", 1, "", "Drive Q: is not in use.\n"},
  };
  ExpectTool(folder_, cases);
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  std::erase(children_, holder);

  ToolRun run = Tool(folder_, "unmount KEPT");
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "Drive " + d + " is unmounted; mount " + d + " mounts it again.\n");
  EXPECT_EQ(MountedAt(MountPoint(letter)), "");
  ASSERT_EQ(Table().size(), 2u);
  EXPECT_EQ(stateOf(loop), VolumeState::kUnmounted);
  EXPECT_EQ(stateOf(other), VolumeState::kMounted);  // the other stick stays
  EXPECT_EQ(LinuxQueryRoot(letter), ERROR_NOT_READY);
  EXPECT_EQ(LinuxDriveMap() & (1u << (letter - 'A')), 1u << (letter - 'A'));  // it keeps its letter
  EXPECT_EQ(Quiet("e2fsck -fn " + loop), 0) << "left dirty";
  // A pass leaves it as it is: a new letter for nothing, no mount.
  ASSERT_EQ(LinuxRediscover(), NO_ERROR);
  EXPECT_EQ(stateOf(loop), VolumeState::kUnmounted);
  run = Tool(folder_, "list");
  EXPECT_NE(run.out.find(d + "\t" + loop + "\text4\tKEPT\t"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\tunmounted\t\n"), std::string::npos) << run.out;
  run = Tool(folder_, "unmount " + d);
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.err, "Drive " + d + " is not mounted (unmounted).\n");

  run = Tool(folder_, std::string("mount ") + static_cast<char>(letter - 'A' + 'a'));  // lower case
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "Drive " + d + " is mounted at " + MountPoint(letter) + ".\n");
  EXPECT_EQ(stateOf(loop), VolumeState::kMounted);
  EXPECT_EQ(LinuxQueryRoot(letter), NO_ERROR);
  EXPECT_EQ(ReadFile(MountPoint(letter) + "/written.txt"), "kept\n");
}

TEST_F(LinuxEject, ListShowsAlignedColumnsOnATerminalAndTabsInAPipe) {
  std::string holiday = Stick("a.img", "ext4", "HOLIDAY");
  std::string notes = Stick("b.img", "ext4", "notes", "8M");
  std::string dirty = Stick("c.img", "ext4", "dirty");
  Quiet("debugfs -w -R 'ssv state 0' " + images_ + "/c.img");
  Quiet("blockdev --flushbufs " + dirty);
  ASSERT_EQ(LinuxRediscover(), NO_ERROR);

  // Letters go in the order of the devices, which other tests' loop devices
  // decide: the expected lines follow that order too.
  struct Row {
    std::string node, label, size, state;
  };
  std::vector<Row> sticks = {{holiday, "HOLIDAY", "16777216", "mounted"},
                             {notes, "notes", "8388608", "mounted"},
                             {dirty, "dirty", "16777216", "dirty"}};
  std::sort(sticks.begin(), sticks.end(), [](const Row& a, const Row& b) {
    return linux_volumes::DeviceNameLess(a.node.substr(5), b.node.substr(5));
  });
  std::string expected;
  char letter = 'D';
  for (const Row& r : sticks) {
    expected += std::string(1, letter) + ":\t" + r.node + "\text4\t" + r.label + "\t" + r.size + "\t" +
                r.state + "\t" + (r.state == "mounted" ? MountPoint(letter) : "") + "\n";
    letter++;
  }
  ToolRun run = Tool(folder_, "list");
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, expected);

  int master = -1;
  std::fflush(nullptr);
  pid_t child = forkpty(&master, nullptr, nullptr, nullptr);
  if (child == 0) {
    execl(kTool.c_str(), "velmorandctl", "list", static_cast<char*>(nullptr));
    _exit(127);
  }
  std::string screen;
  char buffer[1024];
  for (ssize_t n; (n = read(master, buffer, sizeof buffer)) > 0;) screen.append(buffer, n);
  close(master);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::vector<std::string> rows;
  std::istringstream lines(screen);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    rows.push_back(line);
  }
  ASSERT_EQ(rows.size(), 4u) << screen;
  EXPECT_TRUE(rows[0].starts_with("Drive  Device")) << rows[0];
  // Every column starts where its heading does; sizes end under "Size".
  for (const char* heading : {"Device", "Type", "Label", "State", "Mounted on"}) {
    std::size_t at = rows[0].find(heading);
    for (std::size_t r = 1; r < rows.size(); r++) {
      ASSERT_GT(rows[r].size(), at) << rows[r];
      EXPECT_NE(rows[r][at], ' ') << heading << " in " << rows[r];
      EXPECT_EQ(rows[r][at - 1], ' ') << heading << " in " << rows[r];
    }
  }
  std::size_t sizeEnd = rows[0].find("Size") + 4;
  std::size_t mountedOn = rows[0].find("Mounted on");
  for (std::size_t r = 1; r < rows.size(); r++) {
    const Row& stick = sticks[r - 1];
    SCOPED_TRACE(rows[r]);
    EXPECT_NE(rows[r].find(stick.label), std::string::npos);
    EXPECT_EQ(rows[r].substr(sizeEnd - 4, 4), stick.size == "8388608" ? "8.0M" : " 16M");
    EXPECT_EQ(rows[r].substr(mountedOn),
              stick.state == "mounted" ? MountPoint(static_cast<char>('D' + r - 1)) : "-");
  }
}

// Mounts stacked on a volume's mount point, the way a member of the media
// group can put one there (FAT, exFAT and NTFS roots are the group's to
// write) and root can: none may be left behind by a release, nor keep the
// stick's own filesystem mounted below it while its letter is freed.
class LinuxStackedMounts : public LinuxEject {
 protected:
  enum class Stack { kMemberFuse, kRootBind };

  void SetUp() override {
    LinuxEject::SetUp();
    if (IsSkipped()) return;
    // FAT where the kernel has it, else an ext4 stick whose root is the
    // media group's to write, as a stick made so may have.
    type_ = KernelMounts("vfat") && Tools("mkfs.fat fsck.fat") ? "vfat" : "ext4";
    source_ = folder_ + "/source";
    fs::create_directories(source_);
    chmod(source_.c_str(), 0755);
    std::ofstream(source_ + "/top.txt") << "on top\n";
  }

  // A stick of one volume, mounted at D: with a root the media group may write.
  std::string Mounted(const std::string& name, const std::string& label) {
    std::string loop = Stick(name, type_, label);
    EXPECT_EQ(LinuxRediscover(), NO_ERROR);
    EXPECT_EQ(Table().size(), 1u);
    if (type_ == "ext4") {
      EXPECT_EQ(chown(MountPoint('D').c_str(), 0, MediaGroup()), 0);
      EXPECT_EQ(chmod(MountPoint('D').c_str(), 0770), 0);
    }
    return loop;
  }

  std::string Clean(const std::string& loop) {
    return (type_ == "vfat" ? "fsck.fat -n " : "e2fsck -fn ") + loop;
  }

  // A member's FUSE mount (bindfs, through fusermount3) or root's bind
  // mount of a folder over path; false where this machine cannot make it.
  bool StackOn(Stack stack, const std::string& path) {
    std::size_t before = CurrentMounts(path);
    if (stack == Stack::kRootBind) {
      if (Quiet("mount --bind " + source_ + " " + path) != 0) return false;
    } else {
      // fusermount3 wants the member to have a name: nobody, in the media group.
      passwd* nobody = getpwnam("nobody");
      if (nobody == nullptr || !Tools("bindfs fusermount3")) return false;
      std::string member = "setpriv --reuid=" + std::to_string(nobody->pw_uid) +
                           " --regid=" + std::to_string(nobody->pw_gid) +
                           " --groups=" + std::to_string(MediaGroup());
      if (Quiet("timeout 20 " + member + " bindfs --no-allow-other -o nonempty " + source_ + " " + path) != 0)
        return false;
    }
    return CurrentMounts(path) > before;
  }

  std::size_t CurrentMounts(const std::string& path) {
    std::vector<linux_volumes::MountRecord> mounts = linux_volumes::CurrentMounts();
    return static_cast<std::size_t>(
        std::count_if(mounts.begin(), mounts.end(), [&path](const auto& m) { return m.mountPoint == path; }));
  }

  // The newest mount at path, as the mount table names it.
  linux_volumes::MountRecord Top(const std::string& path) {
    linux_volumes::MountRecord top;
    for (const linux_volumes::MountRecord& m : linux_volumes::CurrentMounts()) {
      if (m.mountPoint == path) top = m;
    }
    return top;
  }

  // Whether any mount of node's filesystem is left, wherever it is.
  bool MountedAnywhere(const std::string& node) {
    struct stat st;
    if (stat(node.c_str(), &st) != 0) return false;
    std::string number = std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
    for (const linux_volumes::MountRecord& m : linux_volumes::CurrentMounts()) {
      if (std::to_string(m.major) + ":" + std::to_string(m.minor) == number) return true;
    }
    return false;
  }

  // Ejects with args the stick at loop, which has a mount stacked on it.
  void Eject(const std::string& args, const std::string& loop);

  std::string source_;
  std::string type_;
};

// Every open of the sticks' nodes refused once the pass is done: what list
// and info show comes from what the pass kept, not from a probe as root.
const char* refusedNode = nullptr;
int RefuseTheNode(const char* call, const char* path) {
  return refusedNode != nullptr && std::string(call) == "open" && std::string(path) == refusedNode ? EACCES
                                                                                                   : 0;
}
const Instruments kRefuseTheNode = {nullptr, nullptr, RefuseTheNode, nullptr};

TEST_F(LinuxEject, ListAndInfoNameTheKeptLabelAndProbeNothing) {
  std::string stick = Stick("a.img", "ext4", "KEPT");
  ASSERT_EQ(LinuxRediscover(), NO_ERROR);
  refusedNode = stick.c_str();
  InstallInstruments(&kRefuseTheNode);
  ToolRun list = Tool(folder_, "list");
  ToolRun info = Tool(folder_, "info D:");
  InstallInstruments(nullptr);
  refusedNode = nullptr;
  EXPECT_EQ(list.code, 0) << list.err;
  EXPECT_NE(list.out.find("\text4\tKEPT\t"), std::string::npos) << list.out;
  EXPECT_EQ(info.code, 0) << info.err;
  EXPECT_NE(info.out.find("KEPT"), std::string::npos) << info.out;
}

TEST_F(LinuxStackedMounts, EjectUndoesWhatIsStackedOnTheVolumeBeforeItCanBeRemoved) {
  struct Case {
    Stack stack;
    std::string args;
  };
  const Case cases[] = {
      {Stack::kMemberFuse, "eject D:"},
      {Stack::kMemberFuse, "eject --force D:"},
      {Stack::kRootBind, "eject D:"},
      {Stack::kRootBind, "eject --force D:"},
  };
  int tried = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args +
                 (c.stack == Stack::kMemberFuse ? " over a member's FUSE mount" : " over a bind mount"));
    std::string loop = Mounted("stacked.img", "STACKED");
    ASSERT_EQ(Table().size(), 1u);
    std::ofstream(MountPoint('D') + "/below.txt") << "below\n";
    bool stacked = StackOn(c.stack, MountPoint('D'));
    if (stacked) {
      tried++;
      Eject(c.args, loop);
    }
    // Gone before the next case's stick, which the pass would see beside it
    // while a probe or a lazy unmount still holds it.
    Detach(loop);
    fs::remove(images_ + "/stacked.img");
    if (stacked) {
      ASSERT_EQ(LinuxRediscover(), NO_ERROR);
      ASSERT_TRUE(Table().empty());
    }
  }
  if (tried == 0) GTEST_SKIP() << "neither a member's FUSE mount (bindfs, fusermount3) nor a bind mount";
}

void LinuxStackedMounts::Eject(const std::string& args, const std::string& loop) {
  std::string stacked = linux_volumes::MountName(Top(MountPoint('D')));

  ToolRun run = Tool(folder_, args);
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out,
            "Drive D: had " + stacked + " mounted on it; it was unmounted.\nDrive D: can be removed.\n");
  EXPECT_EQ(run.err, "");
  EXPECT_FALSE(MountedAnywhere(loop)) << "the stick's own filesystem was left mounted";
  EXPECT_EQ(MountedAt(MountPoint('D')), "");
  EXPECT_FALSE(fs::exists(MountPoint('D')));
  EXPECT_TRUE(Table().empty());
  EXPECT_EQ(Quiet(Clean(loop)), 0) << "left dirty";
}

TEST_F(LinuxStackedMounts, AStackedMountInUseIsNamedAndTheVolumeStaysUntilForced) {
  std::string loop = Mounted("a.img", "HELD");
  // A filesystem of its own, so that the sleeper is its only holder.
  ASSERT_EQ(Quiet("mount -t tmpfs held " + source_), 0);
  if (!StackOn(Stack::kRootBind, MountPoint('D'))) GTEST_SKIP() << "no bind mount here";
  std::string stacked = linux_volumes::MountName(Top(MountPoint('D')));
  pid_t holder = SitIn(MountPoint('D'));

  ToolRun run = Tool(folder_, "eject D:");
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.err, "Drive D: has " + stacked + " mounted on it, which is in use by:\n  " +
                         std::to_string(holder) +
                         " sleep (root: cwd)\nIt stays mounted: close what holds it, or eject --force D:\n");
  EXPECT_TRUE(MountedAnywhere(loop));
  EXPECT_EQ(Table().size(), 1u);

  run = Tool(folder_, "eject --force D:");
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out,
            "Drive D: had " + stacked + " mounted on it; it was unmounted.\nDrive D: can be removed.\n");
  EXPECT_FALSE(MountedAnywhere(loop));
  EXPECT_TRUE(Table().empty());
}

// A member's FUSE mount answers no one but the member, root included: its
// holders are found by the mount their cwd and files lie on, as the kernel
// tells it (fdinfo's mnt_id), not by looking at the files.
TEST_F(LinuxStackedMounts, AMembersFuseMountInUseIsNamedWithItsHolders) {
  std::string loop = Mounted("a.img", "FUSED");
  if (!StackOn(Stack::kMemberFuse, MountPoint('D'))) GTEST_SKIP() << "no member's FUSE mount here";
  std::string stacked = linux_volumes::MountName(Top(MountPoint('D')));
  passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  std::fflush(nullptr);
  pid_t holder = fork();
  if (holder == 0) {
    if (setgroups(0, nullptr) != 0 || setresgid(nobody->pw_gid, nobody->pw_gid, nobody->pw_gid) != 0 ||
        setresuid(nobody->pw_uid, nobody->pw_uid, nobody->pw_uid) != 0 || chdir(MountPoint('D').c_str()) != 0)
      _exit(1);
    int fd = open("top.txt", O_RDONLY);  // kept open across the exec
    if (fd < 0) _exit(2);
    (void)!write(ready[1], "x", 1);
    execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
    _exit(127);
  }
  children_.push_back(holder);
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1) << "the member could not sit in its FUSE mount";
  close(ready[0]);
  for (int i = 0; i < 500 && ReadFile("/proc/" + std::to_string(holder) + "/comm") != "sleep\n"; i++)
    usleep(10000);

  ToolRun run = Tool(folder_, "eject D:");
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.err, "Drive D: has " + stacked + " mounted on it, which is in use by:\n  " +
                         std::to_string(holder) + " sleep (" + nobody->pw_name +
                         ": cwd, open file)\nIt stays mounted: close what holds it, or eject --force D:\n");
  EXPECT_TRUE(MountedAnywhere(loop));
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  std::erase(children_, holder);
  run = Tool(folder_, "eject D:");
  EXPECT_EQ(run.code, 0) << run.err;
}

TEST_F(LinuxStackedMounts, AVolumeAlsoMountedElsewhereIsNeitherEjectedNorForced) {
  std::string loop = Mounted("a.img", "ELSEWHERE");
  std::string elsewhere = folder_ + "/elsewhere";
  fs::create_directories(elsewhere);
  ASSERT_EQ(Quiet("mount --bind " + MountPoint('D') + " " + elsewhere), 0);
  for (const char* args : {"eject D:", "eject --force D:"}) {
    ToolRun run = Tool(folder_, args);
    EXPECT_EQ(run.code, 1) << args;
    EXPECT_EQ(run.out, "") << args;
    EXPECT_EQ(run.err, "Drive D: is also mounted at " + elsewhere + " (" + type_ + " from " + loop +
                           ").\nIt was not ejected: unmount it there first.\n")
        << args;
    EXPECT_NE(MountedAt(MountPoint('D')), "") << args;
    EXPECT_EQ(Table().size(), 1u) << args;
  }
  ASSERT_EQ(umount2(elsewhere.c_str(), 0), 0);
  ToolRun run = Tool(folder_, "eject D:");
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "Drive D: can be removed.\n");
  EXPECT_FALSE(MountedAnywhere(loop));
}

TEST_F(LinuxStackedMounts, AnUnpluggedStickLeavesNoMountBelowAStackAndKeepsItsLetterWhileMountedElsewhere) {
  std::string loop = Mounted("a.img", "PULLED");
  ASSERT_EQ(Table().size(), 1u);
  std::string syspath = Table()[0].syspath;
  bool fuse = StackOn(Stack::kMemberFuse, MountPoint('D'));
  if (!fuse) {
    ASSERT_TRUE(StackOn(Stack::kRootBind, MountPoint('D')));
  }
  LinuxReleaseGone(syspath);
  EXPECT_FALSE(MountedAnywhere(loop)) << (fuse ? "below a member's FUSE mount" : "below a bind mount");
  EXPECT_EQ(MountedAt(MountPoint('D')), "");
  EXPECT_FALSE(fs::exists(MountPoint('D')));
  EXPECT_TRUE(Table().empty());

  // Mounted elsewhere too: the mount point goes, the letter stays, and no
  // other stick is given it, until no mount of the stick is left.
  ASSERT_EQ(LinuxRediscover(), NO_ERROR);
  ASSERT_EQ(Table().size(), 1u);
  std::string elsewhere = folder_ + "/elsewhere";
  fs::create_directories(elsewhere);
  ASSERT_EQ(Quiet("mount --bind " + MountPoint('D') + " " + elsewhere), 0);
  syspath = Table()[0].syspath;
  LinuxReleaseGone(syspath);
  EXPECT_EQ(MountedAt(MountPoint('D')), "");
  EXPECT_TRUE(MountedAnywhere(loop));
  ASSERT_EQ(Table().size(), 1u);
  EXPECT_EQ(Table()[0].letter, 'D');
  EXPECT_EQ(LinuxDriveMap(), (1u << 2) | (1u << 3));
  // Pulled for good: the loop device stays until its last mount goes.
  Quiet("losetup -d " + loop);
  std::erase(loops_, loop);
  std::string other = Stick("b.img", type_, "OTHER");
  ASSERT_EQ(LinuxRediscover(), NO_ERROR);
  ASSERT_EQ(Table().size(), 2u);
  EXPECT_EQ(Table()[0].letter, 'D');
  EXPECT_EQ(Table()[1].letter, 'E');
  EXPECT_EQ(Table()[1].node, other);

  ASSERT_EQ(umount2(elsewhere.c_str(), 0), 0);
  ASSERT_EQ(LinuxRediscover(), NO_ERROR);
  ASSERT_EQ(Table().size(), 1u);
  EXPECT_EQ(Table()[0].letter, 'E');
}

}  // namespace
