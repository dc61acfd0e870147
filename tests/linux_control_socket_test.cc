// SPDX-License-Identifier: MIT
// The control socket: who is served, what is refused, that it is served
// while the daemon watches USB and across a restart, and that slow clients
// keep no one else out.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/command.h"
#include "platform/host/linux/control/control_request.h"
#include "platform/host/linux/control/control_socket.h"
#include "platform/host/linux/control/monitors.h"
#include "platform/host/linux/linux_machine.h"
#include "platform/host/linux/volumes/check_disk.h"
#include "platform/host/linux/volumes/drive_news.h"
#include "platform/host/linux/volumes/volumes.h"
#include "platform/host/machine/machine.h"
#include "tests/harness.h"
#include "tests/linux_control_machine.h"
#include "tests/linux_loop_machine.h"
#include "tests/velmorandctl_tool.h"

namespace {

namespace fs = std::filesystem;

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
    linux_control::StartControlSocket(linux_control::LinuxControlMachine());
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

TEST_F(LinuxEject, SlowClientsOfOneMemberDoNotKeepAnotherFromListing) {
  if (Quiet("command -v python3") != 0) GTEST_SKIP() << "needs python3";
  Stick("a.img", "ext4", "listed");
  ASSERT_EQ(LinuxRediscover(), NO_ERROR);
  std::string media = std::to_string(MediaGroup());
  std::string slow = "setpriv --reuid=61002 --regid=61002 --groups=" + media;
  std::string other = "setpriv --reuid=61003 --regid=61003 --groups=" + media;
  // 30 connections that send nothing, each renewed as it is dropped.
  Background idle = StartPython(folder_, "idle",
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
                                "        s.close()\n",
                                socket_, slow);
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

// Only the interpreter that the daemon runs for a disk check may tell what
// the check did: a forged tell from another process of root's, with no
// descriptor or a pipe of its own, is refused and reaches no monitor.
TEST_F(LinuxEject, OnlyTheDaemonsOwnDiskCheckMayTellWhatItDid) {
  RequireStartable(INTERPRETER_BINARY);
  std::string dirty = Stick("a.img", "ext4", "dirty");
  Quiet("debugfs -w -R 'ssv state 0' " + images_ + "/a.img");
  Quiet("blockdev --flushbufs " + dirty);
  ASSERT_EQ(LinuxRediscover(), NO_ERROR);
  ASSERT_EQ(Table().size(), 1u);
  ASSERT_EQ(Table()[0].letter, 'D');
  int monitor = Connect(socket_);
  ASSERT_GE(monitor, 0);
  ASSERT_EQ(send(monitor, "monitor\n", 8, MSG_NOSIGNAL), 8);
  ASSERT_TRUE(WaitForMonitors(1));

  const std::string refused = "refused\nOnly the daemon's own disk check may tell it what the check did.\n";
  EXPECT_EQ(Raw(socket_, "tell released D: 77\n"), refused);
  int own[2];
  ASSERT_EQ(pipe2(own, O_CLOEXEC), 0);
  EXPECT_EQ(Raw(socket_, "tell released D: 77\n", true, own[0]), refused);
  close(own[0]);
  close(own[1]);
  // The key is the daemon's: nothing else of root's has it, not even a
  // stand-in interpreter handed the number alone.
  setenv("VELMORAND_TELL", "3", 1);
  linux_volumes::DriveEntry entry = Table()[0];
  linux_control::TellTheDaemon({linux_volumes::DriveEvent::kReleased, entry, 77});
  unsetenv("VELMORAND_TELL");

  // The daemon's own check, through its interpreter.
  UseMachine(LinuxMachine());
  const char* comspec = std::getenv("COMSPEC");
  std::string savedComspec = comspec == nullptr ? "" : comspec;
  setenv("COMSPEC", INTERPRETER_BINARY, 1);
  EXPECT_EQ(RunCommand("chkdsk D: /f"), 0);
  if (comspec == nullptr) {
    unsetenv("COMSPEC");
  } else {
    setenv("COMSPEC", savedComspec.c_str(), 1);
  }
  EXPECT_EQ(Table()[0].state, linux_volumes::VolumeState::kMounted);

  linux_control::StopControlSocket();
  socket_.clear();
  std::vector<std::string> events;
  for (const std::string& line : Lines(DrainFd(monitor))) {
    std::vector<std::string> fields;
    std::istringstream in(line);
    for (std::string f; std::getline(in, f, '\t');) fields.push_back(f);
    events.push_back(fields.size() > 2 ? fields[1] + " " + fields[2] : line);
  }
  close(monitor);
  EXPECT_EQ(events, (std::vector<std::string>{"done", "checked D:", "mounted D:", "stopped"}));
}

// Members who hold every connection the members may have, as monitors
// that never end, keep out the next member but neither root's requests nor
// the disk check's tell: root's connections are its own.
TEST_F(LinuxEject, MembersHoldingEveryShareKeepOutTheNextMemberButNotRoot) {
  if (Quiet("command -v python3") != 0) GTEST_SKIP() << "needs python3";
  Stick("a.img", "ext4", "listed");
  ASSERT_EQ(LinuxRediscover(), NO_ERROR);
  std::string media = std::to_string(MediaGroup());
  const std::string hold =
      "held = []\n"
      "for i in range(int(sys.argv[2])):\n"
      "    s = socket.socket(socket.AF_UNIX)\n"
      "    s.connect(sys.argv[1])\n"
      "    s.sendall(b'monitor\\n')\n"
      "    held.append(s)\n"
      "print(' '.join(s.recv(64).decode().split('\\n')[0] for s in held), flush=True)\n"
      "time.sleep(60)\n";
  std::vector<Background> members;
  const int users = linux_control::kConnectionsMax / linux_control::kConnectionsPerUser;
  for (int i = 0; i < users; i++) {
    std::string as = "setpriv --reuid=" + std::to_string(61010 + i) + " --regid=61010 --groups=" + media;
    members.push_back(StartPython(folder_, "member" + std::to_string(i), hold,
                                  socket_ + " " + std::to_string(linux_control::kConnectionsPerUser), as));
  }
  // Each member has its share, and all of them every connection there is.
  std::string served;
  for (int i = 0; i < linux_control::kConnectionsPerUser; i++) served += std::string(i ? " " : "") + "done";
  for (const Background& m : members) {
    for (int i = 0; i < 6000 && ReadFile(m.out).empty(); i++) usleep(10000);
    EXPECT_EQ(ReadFile(m.out), served + "\n") << ReadFile(m.err);
  }
  EXPECT_TRUE(WaitForMonitors(static_cast<std::size_t>(linux_control::kConnectionsMax)));
  ToolRun run = Tool(folder_, "list", "setpriv --reuid=61030 --regid=61030 --groups=" + media);
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.err, "The daemon serves too many clients; try again.\n");
  // Root is served, and so is root's monitor.
  run = Tool(folder_, "list");
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_TRUE(run.out.starts_with("D:\t")) << run.out;
  EXPECT_EQ(Raw(socket_, "tell checked D: 0\n"),
            "refused\nOnly the daemon's own disk check may tell it what the check did.\n");
  for (Background& m : members) {
    kill(m.pid, SIGKILL);
    EXPECT_EQ(m.Finish(), -1);
  }
}

// Who is turned away at the door, by how many connections are open.
TEST(ControlSocket, RootHasConnectionsOfItsOwnBesideTheMembersShares) {
  using linux_control::ConnectionRefusal;
  using linux_control::kConnectionsMax;
  using linux_control::kConnectionsPerUser;
  using linux_control::kRootConnections;
  const std::string fullHouse = "The daemon serves too many clients; try again.";
  const std::string fullShare = "This user has too many connections to the daemon open.";
  const std::string fullRoot = "Root has too many connections to the daemon open.";
  struct Case {
    unsigned uid;
    int ofUser, ofMembers;
    std::string refusal;  // "" for served
  };
  const Case cases[] = {
      {61002, 0, 0, ""},
      {61002, kConnectionsPerUser - 1, kConnectionsMax - 1, ""},
      {61002, kConnectionsPerUser, kConnectionsPerUser, fullShare},
      {61002, 0, kConnectionsMax, fullHouse},
      {0, 0, kConnectionsMax, ""},
      {0, kRootConnections - 1, kConnectionsMax, ""},
      {0, kRootConnections, 0, fullRoot},
  };
  for (const Case& c : cases) {
    const char* got = ConnectionRefusal(c.uid, c.ofUser, c.ofMembers);
    EXPECT_EQ(got == nullptr ? "" : got, c.refusal) << c.uid << " " << c.ofUser << " " << c.ofMembers;
  }
}

}  // namespace
