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
#include <sstream>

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
#include "tests/linux_loop_machine.h"

namespace {

namespace fs = std::filesystem;
using linux_volumes::DriveEntry;
using linux_volumes::VolumeState;

const std::string kTool = fs::path(VELMORAND_BINARY).parent_path() / "velmorandctl";

std::string Output(const std::string& command) {
  std::string text;
  FILE* pipe = popen(("{ " + command + "; } 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return text;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) text += buffer;
  pclose(pipe);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

struct ToolRun {
  int code = -1;
  std::string out;
  std::string err;
};

// The tool with its output in files; prefix runs it as another user.
ToolRun Tool(const std::string& folder, const std::string& args, const std::string& prefix = "") {
  RequireStartable(kTool);
  ToolRun run;
  std::string out = folder + "/tool.out";
  std::string err = folder + "/tool.err";
  int rc =
      std::system((prefix + " " + kTool + " " + args + " >" + out + " 2>" + err + " </dev/null").c_str());
  run.code = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  run.out = ReadFile(out);
  run.err = ReadFile(err);
  return run;
}

// A run of the tool as a row: its arguments and what it must give.
struct ToolCase {
  std::string args;
  int code;
  std::string out;
  std::string err;
};

template <std::size_t N>
void ExpectTool(const std::string& folder, const ToolCase (&cases)[N]) {
  for (const ToolCase& c : cases) {
    ToolRun run = Tool(folder, c.args);
    EXPECT_EQ(run.code, c.code) << c.args << ": " << run.err;
    EXPECT_EQ(run.out, c.out) << c.args;
    EXPECT_EQ(run.err, c.err) << c.args;
  }
}

// One raw request on the socket, as any client may send it.
std::string Raw(const std::string& path, const std::string& request, bool closeWrite = true) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return "no connection";
  }
  (void)!send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  if (closeWrite) shutdown(fd, SHUT_WR);
  std::string reply = DrainFd(fd);
  close(fd);
  return reply;
}

bool KernelMounts(const std::string& type) {
  std::string text;
  return linux_volumes::ReadWholeFile("/proc/filesystems", &text) &&
         text.find("\t" + type + "\n") != std::string::npos;
}

bool Tools(const std::string& names) {
  return Quiet("for t in " + names + "; do command -v $t || exit 1; done") == 0;
}

unsigned MediaGroup() {
  group* g = getgrnam("plugdev");
  return g == nullptr ? 0 : g->gr_gid;
}

std::string MountedAt(const std::string& path) {
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string id, parent, numbers, root, point;
    fields >> id >> parent >> numbers >> root >> point;
    if (point == path) return numbers;
  }
  return "";
}

class LinuxEject : public LinuxLoopMachine {
 protected:
  void SetUp() override {
    LinuxLoopMachine::SetUp();
    if (IsSkipped()) return;
    if (geteuid() != 0) GTEST_SKIP() << "needs root to attach loop devices and mount";
    if (access("/dev/loop-control", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/loop-control";
    if (Quiet("command -v losetup && command -v mkfs.ext4 && command -v e2fsck && command -v debugfs && "
              "command -v setpriv") != 0) {
      GTEST_SKIP() << "needs losetup, mkfs.ext4, e2fsck, debugfs and setpriv";
    }
    chmod(folder_.c_str(), 0755);  // the other users of the test reach the socket
    unsetenv("OS2_MACHINE");
    linux_control::StartControlSocket();
    socket_ = linux_control::ControlSocketPath();
  }

  void TearDown() override {
    if (!socket_.empty()) linux_control::StopControlSocket();
    for (pid_t child : children_) {
      kill(-child, SIGKILL);  // the group of one that leads its own
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
    }
    LinuxLoopMachine::TearDown();
  }

  // An attached stick of one filesystem, its image named for the tests that
  // change it later.
  std::string Stick(const std::string& name, const std::string& type, const std::string& label,
                    const std::string& size = "16M") {
    return Attach(StickImage(name, type, label, false, size));
  }

  std::vector<DriveEntry> Table() {
    std::vector<DriveEntry> entries;
    std::string error;
    (void)linux_volumes::ReadDriveTable(folders_, &entries, &error);
    return entries;
  }

  // A process whose working folder is path, as a shell left open there.
  pid_t SitIn(const std::string& path) {
    std::fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
      if (chdir(path.c_str()) != 0) _exit(1);
      execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
      _exit(127);
    }
    children_.push_back(child);
    // Its cwd is set once it runs sleep.
    for (int i = 0; i < 6000 && fs::read_symlink("/proc/" + std::to_string(child) + "/cwd") != path; i++) {
      usleep(10000);
    }
    return child;
  }

  std::string MountPoint(char letter) { return folders_.media + "/" + letter; }

  std::string socket_;
  std::vector<pid_t> children_;
};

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
    Quiet("losetup -d " + loop);
    std::erase(loops_, loop);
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

  run = Tool(folder_, "eject --force D:");
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "Drive D: can be removed.\n");
  EXPECT_EQ(MountedAt(MountPoint('D')), "");
  EXPECT_TRUE(Table().empty());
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
  Stick("b.img", "ext4", "OTHER");
  ASSERT_EQ(LinuxRediscover(), NO_ERROR);
  std::ofstream(MountPoint('D') + "/written.txt") << "kept\n";
  pid_t holder = SitIn(MountPoint('D'));

  const ToolCase cases[] = {
      {"mount D:", 1, "", "Drive D: is mounted; it was not mounted.\n"},
      {"unmount D:", 1, "",
       "Drive D: is in use by:\n  " + std::to_string(holder) +
           " sleep (root: cwd)\nIt stays mounted: close what holds it, or unmount --force D:\n"},
      {"unmount C:", 1, "", "Drive C: is the system's own and cannot be unmounted.\n"},
      {"unmount Q:", 1, "", "Drive Q: is not in use.\n"},
  };
  ExpectTool(folder_, cases);
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  std::erase(children_, holder);

  ToolRun run = Tool(folder_, "unmount KEPT");
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "Drive D: is unmounted; mount D: mounts it again.\n");
  EXPECT_EQ(MountedAt(MountPoint('D')), "");
  ASSERT_EQ(Table().size(), 2u);
  EXPECT_EQ(Table()[0].state, VolumeState::kUnmounted);
  EXPECT_EQ(Table()[1].state, VolumeState::kMounted);  // the other stick stays
  EXPECT_EQ(LinuxQueryRoot('D'), ERROR_NOT_READY);
  EXPECT_EQ(LinuxDriveMap() & (1u << 3), 1u << 3);  // D: keeps its letter
  EXPECT_EQ(Quiet("e2fsck -fn " + loop), 0) << "left dirty";
  // A pass leaves it as it is: a new letter for nothing, no mount.
  ASSERT_EQ(LinuxRediscover(), NO_ERROR);
  EXPECT_EQ(Table()[0].state, VolumeState::kUnmounted);
  run = Tool(folder_, "list");
  EXPECT_TRUE(run.out.starts_with("D:\t" + loop + "\text4\tKEPT\t")) << run.out;
  EXPECT_NE(run.out.find("\tunmounted\t\n"), std::string::npos) << run.out;
  run = Tool(folder_, "unmount D:");
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.err, "Drive D: is not mounted (unmounted).\n");

  run = Tool(folder_, "mount d");
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "Drive D: is mounted at " + MountPoint('D') + ".\n");
  EXPECT_EQ(Table()[0].state, VolumeState::kMounted);
  EXPECT_EQ(LinuxQueryRoot('D'), NO_ERROR);
  EXPECT_EQ(ReadFile(MountPoint('D') + "/written.txt"), "kept\n");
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

TEST_F(LinuxEject, OnlyRootAndTheMediaGroupAreServedAndBadRequestsAreRefused) {
  Stick("a.img", "ext4", "mine");
  ASSERT_EQ(LinuxRediscover(), NO_ERROR);
  struct stat st;
  ASSERT_EQ(stat(socket_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, MediaGroup());

  std::string media = std::to_string(MediaGroup());
  std::string stranger = "setpriv --reuid=61001 --regid=61001 --clear-groups";
  std::string member = "setpriv --reuid=61002 --regid=61002 --groups=" + media;

  ToolRun run = Tool(folder_, "list", stranger);
  EXPECT_EQ(run.code, 1);
  EXPECT_NE(run.err.find("only root and the members of the media group may list and eject drives"),
            std::string::npos)
      << run.err;
  // Past the file's mode, the daemon refuses it all the same.
  ASSERT_EQ(chmod(socket_.c_str(), 0666), 0);
  run = Tool(folder_, "eject D:", stranger);
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.err, "Only root and the members of the media group may list and eject drives.\n");
  EXPECT_EQ(Table().size(), 1u);

  run = Tool(folder_, "list", member);
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_TRUE(run.out.starts_with("D:\t")) << run.out;

  struct Case {
    std::string request;
    std::string reply;
  };
  const Case cases[] = {
      {"format C:\n",
       "refused\nUnknown request; the requests are list, info X:, eject [--force] X:, unmount [--force] X:, "
       "mount X: and monitor.\n"},
      {"list --xml\n", "refused\nUsage: list [--json]\n"},
      {"info D: --json --json\n", "refused\nUsage: info X: [--json]\n"},
      {"info\n", "refused\nUsage: info X: [--json]\n"},
      {"tell mounted D: x\n", "refused\nUsage: tell EVENT X: CODE\n"},
      {"eject\n", "refused\nUsage: eject [--force] X:\n"},
      {"eject D: now\n", "refused\nUsage: eject [--force] X:\n"},
      {"list  \n", "refused\nThe request's words are separated by one space.\n"},
      {"list\x1b[2J\n", "refused\nThe request holds a character that is not printable ASCII.\n"},
      {std::string(100, 'x'), "refused\nThe request is too long.\n"},
      {"", "refused\nThe request is empty.\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(Raw(socket_, c.request), c.reply) << c.request;
  // A client that sends nothing is dropped, and the next one served.
  EXPECT_EQ(Raw(socket_, "", false), "refused\nNo request came in time.\n");
  EXPECT_TRUE(Raw(socket_, "list\n").starts_with("done\nD:\t"));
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
    Quiet("losetup -d " + loop);
    std::erase(loops_, loop);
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

// The service keeps CAP_SETGID and no CAP_CHOWN: the socket still goes to
// the media group.
TEST_F(LinuxEject, WithoutTheRightToChownTheSocketStillGoesToTheMediaGroup) {
  linux_control::StopControlSocket();
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0) _exit(10);
    data[0].effective &= ~(1u << CAP_CHOWN);
    data[0].permitted &= ~(1u << CAP_CHOWN);
    if (syscall(SYS_capset, &header, data) != 0) _exit(11);
    int dumpable = prctl(PR_GET_DUMPABLE);
    linux_control::StartControlSocket();
    if (prctl(PR_GET_DUMPABLE) != dumpable) _exit(15);  // our /proc/PID/fd would be closed to helpers
    struct stat st;
    int code = stat(socket_.c_str(), &st) != 0 ? 12
               : st.st_gid != MediaGroup()     ? 13
               : (st.st_mode & 07777) != 0660  ? 14
                                               : 0;
    linux_control::StopControlSocket();
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "10, 11: capabilities; 12: no socket; 13: its group; 14: its mode; 15: undumpable";
}

TEST_F(LinuxEject, TheDaemonServesTheSocketWhileItWatchesUsb) {
  linux_control::StopControlSocket();  // this process's own server steps aside
  // The daemon finds no USB device here, and runs no pass: this process
  // gives the letter, as a daemon before it would have.
  std::string loop = Stick("a.img", "ext4", "daemon");
  ASSERT_EQ(LinuxRediscover(), NO_ERROR);
  SimMachine scratch;  // only the daemon's output files
  ToolRun run;
  {
    Daemon daemon(scratch, {"-s", "-n"},
                  {{"OS2_MACHINE", std::nullopt},
                   {"OS2_LINUX_ROOT", folder_ + "/root"},
                   {"OS2_LINUX_LOOP_MEDIA", images_}});
    for (int i = 0; i < 6000 && Tool(folder_, "list").code == 3; i++) usleep(10000);
    // While it watches, udisks2 is told to leave USB disks alone.
    EXPECT_TRUE(fs::exists(folder_ + "/root/run/velmorand/udisks-hint"));
    run = Tool(folder_, "list");
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_TRUE(run.out.starts_with("D:\t" + loop + "\text4\tdaemon\t")) << run.out;
    run = Tool(folder_, "eject D:");
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, "Drive D: can be removed.\n");
    EXPECT_EQ(MountedAt(MountPoint('D')), "");
    daemon.Signal(SIGINT);
    EXPECT_EQ(daemon.ExitCode(), 0);
    EXPECT_EQ(daemon.Stderr(), "");
  }
  run = Tool(folder_, "list");
  EXPECT_EQ(run.code, 3);
  EXPECT_TRUE(run.err.starts_with("velmorandctl: the daemon is not running")) << run.err;
  EXPECT_FALSE(fs::exists(folder_ + "/root/run/velmorand/udisks-hint"));
}

// A user who held the control socket's lock as a daemon before locks were
// root's alone left it (0644, opened while it could be) keeps no restarted
// daemon from serving: the lock is made anew, root's alone.
TEST_F(LinuxEject, ARestartedDaemonServesThoughAUserHoldsTheOldControlLock) {
  linux_control::StopControlSocket();
  ASSERT_EQ(linux_volumes::PrepareFolders(folders_), 0);
  std::string lock = folders_.run + "/control.lock";
  std::ofstream(lock) << "";
  ASSERT_EQ(chmod(lock.c_str(), 0644), 0);
  std::fflush(nullptr);
  pid_t holder = fork();
  if (holder == 0) {
    setpgid(0, 0);  // flock and the sleep it starts, ended together
    execl("/bin/sh", "sh", "-c",
          ("exec setpriv --reuid=61001 --regid=61001 --clear-groups flock -x " + lock + " sleep 600").c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  children_.push_back(holder);
  for (int i = 0; i < 6000 && Quiet("flock -n " + lock + " true") == 0; i++) usleep(10000);
  ASSERT_NE(Quiet("flock -n " + lock + " true"), 0) << "the user could not take the old lock";

  SimMachine scratch;  // only the daemon's output files
  Daemon daemon(scratch, {"-n"},
                {{"OS2_MACHINE", std::nullopt},
                 {"OS2_LINUX_ROOT", folder_ + "/root"},
                 {"OS2_LINUX_LOOP_MEDIA", images_}});
  ToolRun run = Tool(folder_, "list");
  for (int i = 0; i < 1000 && run.code == 3; i++) {
    usleep(10000);
    run = Tool(folder_, "list");
  }
  EXPECT_EQ(run.code, 0) << run.err;
  struct stat st;
  ASSERT_EQ(lstat(lock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  daemon.Signal(SIGINT);
  EXPECT_EQ(daemon.ExitCode(), 0);
  EXPECT_EQ(daemon.Stderr(), "");
}

// A velmorandctl of its own, as another user, its output in files; Finish
// waits for it (at most a minute) and gives its exit code.
struct Background {
  pid_t pid = -1;
  std::string out;
  std::string err;
  int Finish() {
    int status = 0;
    for (int i = 0; i < 6000; i++) {
      if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
};

// The tool started through the shell (as a user): a tool that cannot start
// (another machine's build) is said at once, not after the wait for it.
Background StartTool(const std::string& folder, const std::string& name, const std::string& command) {
  RequireStartable(kTool);
  Background run{-1, folder + "/" + name + ".out", folder + "/" + name + ".err"};
  std::fflush(nullptr);
  run.pid = fork();
  if (run.pid == 0) {
    std::string line = "exec " + command + " >" + run.out + " 2>" + run.err + " </dev/null";
    execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return run;
}

bool WaitForMonitors(std::size_t count) {
  for (int i = 0; i < 6000; i++) {
    if (linux_control::MonitorCount() == count) return true;
    usleep(10000);
  }
  return false;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST_F(LinuxEject, TheMonitorTellsAPlugACheckAFailureAPullAndAnEjectAsTextAndJson) {
  if (Quiet("command -v mkfs.minix && command -v python3") != 0)
    GTEST_SKIP() << "needs mkfs.minix and python3";
  std::string member = "setpriv --reuid=61002 --regid=61002 --groups=" + std::to_string(MediaGroup());
  Background text = StartTool(folder_, "text", member + " " + kTool + " monitor");
  Background json = StartTool(folder_, "json", member + " " + kTool + " monitor --json");
  ASSERT_TRUE(WaitForMonitors(2));

  std::string clean = Stick("a.img", "ext4", "clean");
  std::string dirty = Stick("b.img", "ext4", "dirty");
  Quiet("debugfs -w -R 'ssv state 0' " + images_ + "/b.img");
  Quiet("blockdev --flushbufs " + dirty);
  // A filesystem that the daemon never offers to the kernel: its letter fails with 50.
  Quiet("truncate -s 1M " + images_ + "/c.img && mkfs.minix " + images_ + "/c.img");
  std::string minix = Output("losetup --find --show " + images_ + "/c.img");
  loops_.push_back(minix);
  (void)LinuxRediscover();
  std::vector<DriveEntry> table = Table();
  ASSERT_EQ(table.size(), 3u);
  // Letters follow the device names, which other loop devices decide.
  auto letterOf = [&table](const std::string& node) {
    for (const DriveEntry& e : table) {
      if (e.node == node) return std::string(1, e.letter) + ":";
    }
    return std::string("?");
  };
  std::string cleanLetter = letterOf(clean);
  std::string dirtyLetter = letterOf(dirty);
  std::string minixLetter = letterOf(minix);
  ASSERT_EQ(LinuxCheckDisk(dirtyLetter[0], true), 0);
  // Pulled: the release of what went away.
  for (const DriveEntry& e : table) {
    if (e.node == clean) LinuxReleaseGone(e.syspath);
  }
  ToolRun run = Tool(folder_, "eject " + dirtyLetter, member);
  EXPECT_EQ(run.code, 0) << run.err;

  // The list as JSON, read by a JSON parser: only the minix volume is left.
  run = Tool(folder_, "list --json", member);
  EXPECT_EQ(run.code, 0) << run.err;
  std::ofstream(folder_ + "/list.json") << run.out;
  EXPECT_EQ(Output("python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); "
                   "print(len(d), d[0][\"letter\"], d[0][\"device\"], d[0][\"type\"], d[0][\"label\"], "
                   "d[0][\"state\"], repr(d[0][\"mountpoint\"]), d[0][\"size\"], list(d[0]))' " +
                   folder_ + "/list.json"),
            "1 " + minixLetter + " " + minix +
                " minix  failed '' 1048576 ['letter', 'device', 'type', "
                "'label', 'uuid', 'size', 'state', 'mountpoint', 'name']");
  run = Tool(folder_, "info " + minixLetter, member);
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_TRUE(
      run.out.starts_with("letter: " + minixLetter + "\ndevice: " + minix + "\ntype: minix\nlabel: \nuuid: "))
      << run.out;
  EXPECT_TRUE(run.out.ends_with("\nsize: 1048576\nstate: failed\nmountpoint: \nname: \n")) << run.out;
  run = Tool(folder_, "info Q: --json", member);
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.err, "Drive Q: is not in use.\n");

  // Each event as it happened, the time first.
  struct Event {
    std::string event, letter, device, label, mountPoint;
    int code;
  };
  std::string media = folders_.media + "/";
  std::vector<Event> expected;
  // The pass tells its letters in the order of the devices.
  std::vector<std::pair<std::string, Event>> given = {
      {cleanLetter, {"mounted", cleanLetter, clean, "clean", media + cleanLetter.substr(0, 1), 0}},
      {dirtyLetter, {"", dirtyLetter, dirty, "dirty", "", 0}},
      {minixLetter, {"failed", minixLetter, minix, "", "", 50}}};
  std::sort(given.begin(), given.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [letter, then] : given) {
    expected.push_back({"announced", then.letter, then.device, then.label, then.mountPoint, 0});
    if (!then.event.empty()) expected.push_back(then);
  }
  std::string dirtyMount = media + dirtyLetter.substr(0, 1);
  expected.push_back({"checked", dirtyLetter, dirty, "dirty", "", 0});
  expected.push_back({"mounted", dirtyLetter, dirty, "dirty", dirtyMount, 0});
  expected.push_back({"released", cleanLetter, clean, "clean", media + cleanLetter.substr(0, 1), 0});
  expected.push_back({"ejected", dirtyLetter, dirty, "dirty", dirtyMount, 0});

  linux_control::StopControlSocket();
  socket_.clear();
  EXPECT_EQ(text.Finish(), 4);
  EXPECT_EQ(json.Finish(), 4);
  EXPECT_EQ(ReadFile(text.err), "velmorandctl: the daemon stopped\n");
  EXPECT_EQ(ReadFile(json.err), "velmorandctl: the daemon stopped\n");
  std::vector<std::string> textLines = Lines(ReadFile(text.out));
  std::vector<std::string> jsonLines = Lines(ReadFile(json.out));
  ASSERT_EQ(textLines.size(), expected.size()) << ReadFile(text.out);
  ASSERT_EQ(jsonLines.size(), expected.size()) << ReadFile(json.out);
  for (std::size_t i = 0; i < expected.size(); i++) {
    const Event& e = expected[i];
    SCOPED_TRACE(textLines[i]);
    std::vector<std::string> fields;
    std::istringstream in(textLines[i]);
    for (std::string f; std::getline(in, f, '\t');) fields.push_back(f);
    if (textLines[i].back() == '\t') fields.push_back("");
    ASSERT_EQ(fields.size(), 10u);
    EXPECT_EQ(fields[0].size(), std::string("2027-01-02T03:04:05.678Z").size());
    EXPECT_EQ(fields[1], e.event);
    EXPECT_EQ(fields[2], e.letter);
    EXPECT_EQ(fields[3], e.device);
    EXPECT_EQ(fields[4], e.device == minix ? "minix" : "ext4");
    EXPECT_EQ(fields[5], e.label);
    EXPECT_EQ(fields[7], e.mountPoint);
    EXPECT_EQ(fields[8], std::to_string(e.code));
    EXPECT_EQ(fields[9], "");  // no [device] section names it
    std::string python =
        "python3 -c 'import json,sys; d=json.loads(sys.argv[1]); print(list(d)); "
        "print(d[\"event\"], d[\"letter\"], d[\"label\"], d[\"code\"], d[\"uuid\"] == sys.argv[2])' '" +
        jsonLines[i] + "' '" + fields[6] + "'";
    EXPECT_EQ(Output(python),
              "['time', 'event', 'letter', 'device', 'type', 'label', 'uuid', 'mountpoint', "
              "'code', 'name']\n" +
                  e.event + " " + e.letter + " " + e.label + " " + std::to_string(e.code) + " True");
  }
}

TEST_F(LinuxEject, AMonitorThatNeverReadsIsDroppedWhileTheDrivesNewsGoesOn) {
  std::string loop = Stick("a.img", "ext4", "busy");
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_.c_str());
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(send(fd, "monitor\n", 8, MSG_NOSIGNAL), 8);
  ASSERT_TRUE(WaitForMonitors(1));
  // Far more news than the socket's buffer and the queue hold: each is
  // queued, none waits for the client.
  DriveEntry entry;
  entry.letter = 'Q';
  entry.node = loop;
  entry.type = "ext4";
  entry.identity = "LABEL=busy,SIZE=1";
  for (int i = 0; i < 20000; i++) linux_volumes::TellDriveNews(linux_volumes::DriveEvent::kAnnounced, entry);
  ASSERT_TRUE(WaitForMonitors(0));
  // The passes go on.
  EXPECT_EQ(LinuxRediscover(), NO_ERROR);
  EXPECT_EQ(Table().size(), 1u);
  // What the client had not read, then the end; the drop's own line if it
  // found room.
  std::string got = DrainFd(fd);
  close(fd);
  // Dropped at the first full queue or at the first line not taken,
  // whichever came first.
  EXPECT_TRUE(got.starts_with("done\n")) << got.substr(0, 100);
  std::size_t last = got.rfind('\n', got.size() - 2);
  std::string end = got.substr(last + 1);
  EXPECT_TRUE(end.starts_with("event ") || end.starts_with("dropped ")) << end;
}

TEST_F(LinuxEject, SlowClientsOfOneMemberDoNotKeepAnotherFromListing) {
  if (Quiet("command -v python3") != 0) GTEST_SKIP() << "needs python3";
  Stick("a.img", "ext4", "listed");
  ASSERT_EQ(LinuxRediscover(), NO_ERROR);
  std::string media = std::to_string(MediaGroup());
  std::string slow = "setpriv --reuid=61002 --regid=61002 --groups=" + media;
  std::string other = "setpriv --reuid=61003 --regid=61003 --groups=" + media;
  // 30 connections that send nothing, each renewed as it is dropped.
  std::string script = folder_ + "/idle.py";
  std::ofstream(script) << "import select, socket, sys, time\n"
                           "held = []\n"
                           "started = False\n"
                           "end = time.time() + 60\n"
                           "while time.time() < end:\n"
                           "    while len(held) < 30:\n"
                           "        s = socket.socket(socket.AF_UNIX)\n"
                           "        s.connect(sys.argv[1])\n"
                           "        held.append(s)\n"
                           "    if not started:\n"
                           "        print('open', flush=True)\n"
                           "        started = True\n"
                           "    for s in select.select(held, [], [], 0.05)[0]:\n"
                           "        held.remove(s)\n"
                           "        s.close()\n";
  Background idle = StartTool(folder_, "idle", slow + " /usr/bin/python3 " + script + " " + socket_);
  for (int i = 0; i < 6000 && ReadFile(idle.out).empty(); i++) usleep(10000);
  ASSERT_EQ(ReadFile(idle.out), "open\n") << ReadFile(idle.err);
  for (int i = 0; i < 5; i++) {
    ToolRun run = Tool(folder_, "list", other);
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_TRUE(run.out.starts_with("D:\t")) << run.out;
  }
  // The slow member itself is told why, at once.
  ToolRun run = Tool(folder_, "list", slow);
  if (run.code != 0) {
    EXPECT_EQ(run.err, "This user has too many connections to the daemon open.\n");
  }
  kill(idle.pid, SIGKILL);
  EXPECT_EQ(idle.Finish(), -1);
}

TEST(VelmorandCtl, ADaemonThatNeverAnswersIsGivenUpWithAReason) {
  if (Quiet("command -v python3") != 0) GTEST_SKIP() << "needs python3";
  std::string folder = MakeTempFolder();
  fs::create_directories(folder + "/run/velmorand");
  std::string script = folder + "/silent.py";
  std::ofstream(script) << "import socket, sys, time\n"
                           "s = socket.socket(socket.AF_UNIX)\n"
                           "s.bind(sys.argv[1])\n"
                           "s.listen()\n"
                           "c = s.accept()[0]\n"
                           "time.sleep(60)\n";
  Background silent =
      StartTool(folder, "silent", "python3 " + script + " " + folder + "/run/velmorand/control");
  ASSERT_TRUE(WaitForFile(folder + "/run/velmorand/control"));
  ToolRun run = Tool(folder, "list", "OS2_LINUX_ROOT=" + folder + " OS2_MACHINE=");
  EXPECT_EQ(run.code, 3);
  EXPECT_EQ(run.err, "velmorandctl: the daemon gave no answer within 10 s; it may be busy, try again\n");
  kill(silent.pid, SIGKILL);
  (void)silent.Finish();
  fs::remove_all(folder);
}

// What bash would offer after the words, through the shipped completion
// and bash-completion's own helpers.
std::string Completions(const std::string& folder, const std::string& words) {
  std::string script = folder + "/complete.sh";
  std::ofstream(script) << "source /usr/share/bash-completion/bash_completion\n"
                        << "source " << fs::path(SOURCE_FOLDER) / "packaging/bash-completion"
                        << "\nCOMP_WORDS=(" << words << ")\nCOMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n"
                        << "COMP_LINE=\"${COMP_WORDS[*]}\"\nCOMP_POINT=${#COMP_LINE}\n"
                        << "_${COMP_WORDS[0]}\necho \"${COMPREPLY[*]}\"\n";
  RequireStartable(kTool);
  return Output("cd " + folder + " && PATH=" + fs::path(kTool).parent_path().string() + ":$PATH bash " +
                script);
}

TEST_F(LinuxEject, BashCompletesTheVerbsTheLettersInUseTheDaemonsSwitchesAndOs2simsWords) {
  if (access("/usr/share/bash-completion/bash_completion", R_OK) != 0) GTEST_SKIP() << "no bash-completion";
  Stick("a.img", "ext4", "one");
  Stick("b.img", "ext4", "two");
  ASSERT_EQ(LinuxRediscover(), NO_ERROR);
  // A simulated machine with two devices, for os2sim's own words.
  std::string sim = folder_ + "/sim";
  ASSERT_EQ(RunOs2sim(sim, {"init"}), 0);
  ASSERT_EQ(RunOs2sim(sim, {"plug", "stick"}), 0);
  ASSERT_EQ(RunOs2sim(sim, {"plug", "camera"}), 0);
  const std::pair<std::string, std::string> cases[] = {
      {"velmorandctl ''", "list info eject unmount mount monitor check-settings --help --version"},
      {"velmorandctl m", "mount monitor"},
      {"velmorandctl e", "eject"},
      {"velmorandctl eject ''", "D: E: --force"},
      {"velmorandctl eject --force ''", "D: E:"},
      {"velmorandctl eject e", ""},  // lower case is accepted, not offered
      {"velmorandctl eject D: ''", "--force"},
      {"velmorandctl eject D: --force ''", ""},
      {"velmorandctl unmount ''", "D: E: --force"},
      {"velmorandctl mount ''", "D: E:"},
      {"velmorandctl list ''", "--json"},
      {"velmorandctl list --json ''", ""},
      {"velmorandctl monitor ''", "--json"},
      {"velmorandctl info ''", "D: E: --json"},
      {"velmorandctl info D: ''", "--json"},
      {"velmorandctl info D: --json ''", ""},
      {"velmorandctl check-settings -x", "-x"},  // a file, whatever it looks like
      {"os2sim ''",
       "init plug unplug assign fail hold release trace state folder help --machine --help --version"},
      {"os2sim --machine " + sim + " unplug ''", "stick camera"},
      {"os2sim hold ''", "Rediscover_PRMs"},
      {"os2sim hold Rediscover_PRMs ''", ""},
      {"os2sim fail Usb", "UsbQueryNumberDevices UsbRegisterChangeNotification"},
      {"velmorand ''", "-n -s -l -t -c -?"},
      {"velmorand -t ''", ""},
  };
  // A file that -? would match as a pattern.
  std::ofstream(folder_ + "/-x") << "";
  for (const auto& [words, offered] : cases) {
    EXPECT_EQ(Completions(folder_, words), offered) << words;
  }
}

// Each usage error names the word that is wrong, then gives the usage.
TEST(VelmorandCtl, UsageAndAMissingDaemonHaveTheirOwnExitCodes) {
  std::string folder = MakeTempFolder();
  std::string env = "OS2_LINUX_ROOT=" + folder + " OS2_MACHINE=";
  const std::string usage =
      "Usage: velmorandctl list [--json]\n"
      "       velmorandctl info [--json] DRIVE\n"
      "       velmorandctl eject [--force] DRIVE\n"
      "       velmorandctl unmount [--force] DRIVE\n"
      "       velmorandctl mount DRIVE\n"
      "       velmorandctl monitor [--json]\n"
      "       velmorandctl check-settings [FILE]\n";
  const std::pair<const char*, std::string> cases[] = {
      {"", "no command given"},
      {"lst", "unknown command lst"},
      {"bogus eject E:", "unknown command bogus"},
      {"--force eject E:", "unknown option --force"},
      {"eject", "eject: no DRIVE given"},
      {"eject --force", "eject: no DRIVE given"},
      {"eject D: E:", "eject: unexpected E:"},
      {"eject --forse D:", "eject: unknown option --forse"},
      {"eject D: --forse", "eject: unknown option --forse"},
      {"list -l", "list: unknown option -l"},
      {"list E:", "list: unexpected E:"},
      {"check-settings a b", "check-settings: unexpected b"},
      {"mount --force E:", "mount: unknown option --force"},
      {"unmount", "unmount: no DRIVE given"},
      {"info", "info: no DRIVE given"},
      {"info D: E:", "info: unexpected E:"},
      {"info --force D:", "info: unknown option --force"},
      {"monitor D:", "monitor: unexpected D:"},
      {"list --xml", "list: unknown option --xml"},
  };
  for (const auto& [args, message] : cases) {
    ToolRun run = Tool(folder, args, env);
    EXPECT_EQ(run.code, 2) << args;
    EXPECT_EQ(run.out, "") << args;
    EXPECT_EQ(run.err, "velmorandctl: " + message + "\n" + usage) << args;
  }
  const std::string notRunning =
      "velmorandctl: the daemon is not running (no control socket at " + folder + "/run/velmorand/control)\n";
  // A drive that is not a letter is looked up in the daemon's list.
  for (const char* args :
       {"list", "eject E:", "eject E: --force", "eject DD:", "eject -- -x", "eject /dev/sdb1"}) {
    ToolRun run = Tool(folder, args, env);
    EXPECT_EQ(run.code, 3) << args;
    EXPECT_EQ(run.err, notRunning) << args;
  }
  fs::remove_all(folder);
}

TEST(ControlRequest, ParsesTheThreeRequestsAndNothingElse) {
  struct Case {
    std::string text;
    bool ok;
    linux_control::Verb verb;
    char letter;
    bool force;
  };
  using linux_control::Verb;
  const Case cases[] = {
      {"list\n", true, Verb::kList, 0, false},
      {"list", true, Verb::kList, 0, false},
      {"list\r\n", true, Verb::kList, 0, false},
      {"eject e:\n", true, Verb::kEject, 'E', false},
      {"eject Z:", true, Verb::kEject, 'Z', false},
      {"eject --force D:\n", true, Verb::kEject, 'D', true},
      {"LIST", false, Verb::kList, 0, false},
      {"list\n\n", false, Verb::kList, 0, false},
      {"eject D", false, Verb::kList, 0, false},
      {"eject D:\\", false, Verb::kList, 0, false},
      {"eject --force", false, Verb::kList, 0, false},
      {"eject D: --force", false, Verb::kList, 0, false},
      {" list", false, Verb::kList, 0, false},
      {std::string("list\0", 5), false, Verb::kList, 0, false},
      {"eject \xc3\x84:", false, Verb::kList, 0, false},
      {"a b c d e", false, Verb::kList, 0, false},
      {"info d:", true, Verb::kInfo, 'D', false},
      {"info d: --json", true, Verb::kInfo, 'D', false},
      {"info --json d:", false, Verb::kList, 0, false},
      {"monitor", true, Verb::kMonitor, 0, false},
      {"monitor --json", true, Verb::kMonitor, 0, false},
      {"monitor --json x", false, Verb::kList, 0, false},
      {"tell checked E: 4", true, Verb::kTell, 'E', false},
      {"tell checked E: 1234567", false, Verb::kList, 0, false},
      {"tell checked E: -1", false, Verb::kList, 0, false},
  };
  for (const Case& c : cases) {
    linux_control::Request request;
    std::string refusal;
    bool ok = linux_control::ParseRequest(c.text, &request, &refusal);
    EXPECT_EQ(ok, c.ok) << c.text;
    EXPECT_EQ(refusal.empty(), c.ok) << c.text;
    if (!ok || !c.ok) continue;
    EXPECT_EQ(request.verb, c.verb) << c.text;
    EXPECT_EQ(request.letter, c.letter) << c.text;
    EXPECT_EQ(request.force, c.force) << c.text;
  }
}

// What the holder scan reads of a process, which the process can choose:
// its mappings' lines and its name.
TEST(HolderScan, ReadsAMapsLineOnlyInItsOwnFormAndANameAsPrintable) {
  struct Case {
    std::string line;
    bool parsed;
    unsigned major, minor;
    unsigned long inode;
  };
  const Case cases[] = {
      {"7f1c2a000000-7f1c2a001000 r--s 00000000 08:11 1234   /media/velmorand/D/x", true, 8, 17, 1234},
      {"55d0-55d1 r-xp 00001000 fd:00 4294967296 /usr/bin/sleep (deleted)", true, 253, 0, 4294967296},
      {"7ffd-7ffe rw-p 00000000 00:00 0                          [stack]", true, 0, 0, 0},
      {"7ffd-7ffe rw-p 00000000 103:fffff 7", true, 0x103, 0xfffff, 7},
      {"7ffd-7ffe rw-p 00000000 1000:00 7", false, 0, 0, 0},    // a major past 12 bits
      {"7ffd-7ffe rw-p 00000000 08:100000 7", false, 0, 0, 0},  // a minor past 20 bits
      {"7ffd-7ffe rw-p 00000000 08:11 99999999999999999999", false, 0, 0, 0},
      {"7ffd-7ffe rw-p 00000000 0811 7", false, 0, 0, 0},
      {"7ffd-7ffe rw-p 00000000 08:1G 7", false, 0, 0, 0},
      {"7ffd-7ffe rw-p 00000000 08:11", false, 0, 0, 0},
      {"", false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    dev_t device = 0;
    unsigned long inode = 0;
    EXPECT_EQ(linux_control::ParseMapsLine(c.line, &device, &inode), c.parsed) << c.line;
    if (!c.parsed) continue;
    EXPECT_EQ(device, makedev(c.major, c.minor)) << c.line;
    EXPECT_EQ(inode, c.inode) << c.line;
  }
  EXPECT_EQ(linux_control::ProcessName("sleep\n"), "sleep");
  EXPECT_EQ(linux_control::ProcessName("a\x1b[2Jb\nsecond line\n"), "a?[2Jb");
  EXPECT_EQ(linux_control::ProcessName(std::string(100, 'x')), std::string(64, 'x'));
}

TEST(ControlRequest, UntrustedTextIsMadePrintable) {
  const std::pair<std::string, std::string> cases[] = {
      {"STICK", "STICK"},
      {"tab\there", "tab?here"},
      {"new\nline", "new?line"},
      {"\x1b[31mred", "?[31mred"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},  // UTF-8 stays
      {"\xc2\x9b"
       "2J",
       "?"
       "?"
       "2J"},                   // a C1 control in UTF-8
      {"\xff\xfe", "??"},       // not UTF-8
      {"\xe2\x82", "??"},       // cut short
      {"\xc0\xaf", "??"},       // overlong
      {"\xed\xa0\x80", "???"},  // a surrogate
      {"\xf0\x9f\x92\xbe disk", "\xf0\x9f\x92\xbe disk"},
  };
  for (const auto& [text, printable] : cases) EXPECT_EQ(linux_control::Printable(text), printable) << text;
}

}  // namespace
