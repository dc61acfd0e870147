// SPDX-License-Identifier: MIT
// The platform's shared internals: the one way a child is run, and the
// timed wait under every blocking operation.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/command.h"
#include "platform/host/kernel/privilege.h"
#include "platform/host/kernel/run_child.h"
#include "platform/host/linux/linux_machine.h"
#include "platform/host/machine/machine.h"
#include "platform/host/sim/sim_machine.h"
#include "platform/timing.h"
#include "tests/harness.h"

namespace {

// The fields of the child's /proc/self/status that say what it inherited,
// as the child itself saw them just after it started.
std::map<std::string, std::string> ChildStatus(const ChildOptions& options) {
  std::string out = InProcessMachineFolder() + "/status";
  ChildResult child = RunChild(
      "/bin/sh",
      {"sh", "-c",
       "exec grep -E '^(SigBlk|SigIgn|CapEff|CapPrm|CapBnd|NoNewPrivs):' /proc/self/status > " + out},
      options);
  EXPECT_EQ(child.outcome, ChildResult::Outcome::kExited);
  std::map<std::string, std::string> fields;
  std::string text = ReadFile(out);
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    std::string line = text.substr(at, end - at);
    std::size_t colon = line.find(':');
    fields[line.substr(0, colon)] = line.substr(line.find_first_not_of(" \t", colon + 1));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return fields;
}

TEST(RunChild, StartsTheChildWithDefaultSignalsButBreaksIgnored) {
  SKIP_IF_MISSING(MissingProc());
  sigset_t blocked;
  sigemptyset(&blocked);
  for (int sig : {SIGTERM, SIGHUP, SIGUSR1, SIGCHLD}) sigaddset(&blocked, sig);
  sigset_t before;
  sigprocmask(SIG_BLOCK, &blocked, &before);
  auto oldPipe = std::signal(SIGPIPE, SIG_IGN);
  auto oldUsr2 = std::signal(SIGUSR2, SIG_IGN);
  auto oldInt = std::signal(SIGINT, [](int) {});

  std::map<std::string, std::string> status = ChildStatus({});

  std::signal(SIGINT, oldInt);
  std::signal(SIGUSR2, oldUsr2);
  std::signal(SIGPIPE, oldPipe);
  sigprocmask(SIG_SETMASK, &before, nullptr);
  EXPECT_EQ(status["SigBlk"], "0000000000000000");
  // SIGINT and SIGQUIT, bits 2 and 3; nothing else.
  EXPECT_EQ(status["SigIgn"], "0000000000000006");
}

TEST(RunChild, ClosesEveryDescriptorButTheStandardThree) {
  SKIP_IF_MISSING(MissingProc());
  // No close-on-exec, as a library may leave one. Past the few that the
  // shell itself keeps above 10 for its redirections.
  int null = open("/dev/null", O_RDONLY);
  int low = fcntl(null, F_DUPFD, 100);
  int high = fcntl(null, F_DUPFD, 900);
  close(null);
  ASSERT_GE(low, 100);
  ASSERT_GE(high, 900);
  std::string out = InProcessMachineFolder() + "/open";
  std::string test = "for fd in 0 1 2 " + std::to_string(low) + " " + std::to_string(high) +
                     "; do [ -e /proc/self/fd/$fd ] && printf '%s ' $fd; done > " + out;
  ChildResult child = RunChild("/bin/sh", {"sh", "-c", test});
  EXPECT_EQ(child.outcome, ChildResult::Outcome::kExited);
  // 1 is the redirection's own; 0 and 2 are inherited.
  EXPECT_EQ(ReadFile(out), "0 1 2 ");
  // The one it is told to keep, by its number, close-on-exec as it was.
  ASSERT_EQ(fcntl(low, F_SETFD, FD_CLOEXEC), 0);
  child = RunChild("/bin/sh", {"sh", "-c", test}, {.inherit = low});
  EXPECT_EQ(child.outcome, ChildResult::Outcome::kExited);
  EXPECT_EQ(ReadFile(out), "0 1 2 " + std::to_string(low) + " ");
  close(low);
  close(high);
}

TEST(RunChild, ReportsWhatKeptTheProgramFromStartingAndHowItEnded) {
  std::string folder = InProcessMachineFolder();
  std::string plain = folder + "/plain";
  WriteFile(plain, "not a program\n");
  struct Case {
    std::string program;
    std::vector<std::string> argv;
    ChildResult::Outcome outcome;
    int code;
  };
  for (const Case& c : {
           Case{folder + "/missing", {"missing"}, ChildResult::Outcome::kNotStarted, ENOENT},
           Case{plain, {"plain"}, ChildResult::Outcome::kNotStarted, EACCES},
           Case{"/bin/sh", {"sh", "-c", "exit 7"}, ChildResult::Outcome::kExited, 7},
           Case{"/bin/sh", {"sh", "-c", "kill -KILL $$"}, ChildResult::Outcome::kSignaled, SIGKILL},
       }) {
    ChildResult child = RunChild(c.program, c.argv);
    EXPECT_EQ(child.outcome, c.outcome) << c.program;
    EXPECT_EQ(child.code, c.code) << c.program;
  }
}

// A time limit ends the child and all it started; a child that ends in
// time is reported as without one.
TEST(RunChild, AChildOverItsTimeLimitGoesWithWhatItStarted) {
  std::string pidFile = InProcessMachineFolder() + "/started";
  ChildResult slow = RunChild("/bin/sh", {"sh", "-c", "sleep 60 & echo $! >" + pidFile + "; wait"},
                              {.timeLimit = std::chrono::milliseconds(300)});
  EXPECT_EQ(slow.outcome, ChildResult::Outcome::kTimedOut);
  pid_t started = static_cast<pid_t>(std::stol(ReadFile(pidFile)));
  // Killed by the group's SIGKILL.
  EXPECT_FALSE(StillRunning(started)) << "the grandchild " << started << " outlived the limit";

  ChildResult quick = RunChild("/bin/sh", {"sh", "-c", "exit 3"}, {.timeLimit = std::chrono::seconds(30)});
  EXPECT_EQ(quick.outcome, ChildResult::Outcome::kExited);
  EXPECT_EQ(quick.code, 3);
}

// With endGroup, what the child left in its group ends with it, and what it
// put in a session of its own lives on.
TEST(RunChild, WhatTheChildLeavesInItsGroupEndsWithIt) {
  std::string folder = InProcessMachineFolder();
  struct Case {
    std::string leave;
    bool livesOn;
  };
  // Each waits until what it leaves has its own pid file: in a session of
  // its own by then, where it is to have one.
  for (const Case& c : {Case{"sh -c", false}, Case{"setsid sh -c", true}}) {
    std::string pidFile = folder + "/left";
    std::string script = c.leave + " 'echo $$ >" + pidFile +
                         "; exec sleep 60' </dev/null >/dev/null 2>&1 & " + "while [ ! -s " + pidFile +
                         " ]; do sleep 0.01; done";
    for (ChildOptions options : {ChildOptions{.endGroup = true, .ownSession = true},
                                 ChildOptions{.timeLimit = std::chrono::seconds(30), .endGroup = true}}) {
      SCOPED_TRACE(c.leave + (options.ownSession ? " in a session" : " in a group"));
      std::filesystem::remove(pidFile);
      ChildResult child = RunChild("/bin/sh", {"sh", "-c", script}, options);
      EXPECT_EQ(child.outcome, ChildResult::Outcome::kExited);
      pid_t left = static_cast<pid_t>(std::stol(ReadFile(pidFile)));
      EXPECT_EQ(StillRunning(left), c.livesOn);
      kill(left, SIGKILL);
    }
  }
}

TEST(RunChild, WithoutPrivilegesTheChildHoldsNoCapabilityAndCannotGainOne) {
  SKIP_IF_MISSING(MissingProc());
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  std::map<std::string, std::string> as = ChildStatus({});
  std::map<std::string, std::string> without = ChildStatus({.withoutPrivileges = true});
  EXPECT_NE(as["CapEff"], "0000000000000000");
  EXPECT_EQ(as["NoNewPrivs"], "0");
  for (const char* set : {"CapEff", "CapPrm", "CapBnd"}) EXPECT_EQ(without[set], "0000000000000000") << set;
  EXPECT_EQ(without["NoNewPrivs"], "1");
}

// The one rule by which a root process takes a program to run (the
// interpreter, a checker, a mount helper): it and every folder and link on
// the way as written are root's alone. A link a user could swap, or one
// that leads through a user's folder, is refused even where its target is
// a program of root's.
TEST(ProgramLookup, ARootProcessRunsOnlyAProgramThatRootAloneCanChange) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  TrustedFolder trusted;
  if (trusted.path().empty()) GTEST_SKIP() << "no folder here that only root can change";
  namespace fs = std::filesystem;
  constexpr uid_t kUser = 65534;  // nobody
  const std::string base = trusted.path();
  auto program = [](const std::string& path, mode_t mode) {
    fs::create_directories(fs::path(path).parent_path());
    WriteFile(path, "#!/bin/sh\nexit 0\n");
    chmod(path.c_str(), mode);
  };
  program(base + "/root/bin/tool", 0755);
  fs::create_directories(base + "/user/bin");
  ASSERT_EQ(chown((base + "/user").c_str(), kUser, kUser), 0);
  ASSERT_EQ(chown((base + "/user/bin").c_str(), kUser, kUser), 0);
  struct Case {
    const char* what;
    std::function<std::string()> make;  // the path to look at
    bool runs;
  };
  const std::vector<Case> cases = {
      {"root's program in root's folder", [&] { return base + "/root/bin/tool"; }, true},
      {"root's program owned by the user",
       [&] {
         program(base + "/a/bin/tool", 0755);
         EXPECT_EQ(chown((base + "/a/bin/tool").c_str(), kUser, kUser), 0);
         return base + "/a/bin/tool";
       },
       false},
      {"written by its group",
       [&] {
         program(base + "/b/bin/tool", 0775);
         return base + "/b/bin/tool";
       },
       false},
      {"not executable",
       [&] {
         program(base + "/c/bin/tool", 0644);
         return base + "/c/bin/tool";
       },
       false},
      {"in a folder the user owns",
       [&] {
         program(base + "/user/bin/tool", 0755);
         EXPECT_EQ(chown((base + "/user/bin/tool").c_str(), 0, 0), 0);
         return base + "/user/bin/tool";
       },
       false},
      {"below a folder writable by its group",
       [&] {
         program(base + "/d/sub/bin/tool", 0755);
         fs::permissions(base + "/d/sub", fs::perms(0775));
         return base + "/d/sub/bin/tool";
       },
       false},
      {"root's link in a user's folder to root's program",
       [&] {
         fs::create_symlink(base + "/root/bin/tool", base + "/user/bin/linked");
         EXPECT_EQ(lchown((base + "/user/bin/linked").c_str(), 0, 0), 0);
         return base + "/user/bin/linked";
       },
       false},
      {"root's folder reached through a link in a user's folder",
       [&] {
         fs::create_directory_symlink(base + "/root/bin", base + "/user/bin/root-bin");
         EXPECT_EQ(lchown((base + "/user/bin/root-bin").c_str(), 0, 0), 0);
         return base + "/user/bin/root-bin/tool";
       },
       false},
      {"root's relative link in root's folder",
       [&] {
         fs::create_directories(base + "/e");
         fs::create_symlink("../root/bin/tool", base + "/e/tool");
         return base + "/e/tool";
       },
       true},
      {"root's link in root's folder into a user's folder",
       [&] {
         program(base + "/user/bin/theirs", 0755);
         fs::create_directories(base + "/f");
         fs::create_symlink(base + "/user/bin/theirs", base + "/f/tool");
         return base + "/f/tool";
       },
       false},
      {"a loop of links",
       [&] {
         fs::create_directories(base + "/g");
         fs::create_symlink(base + "/g/one", base + "/g/two");
         fs::create_symlink(base + "/g/two", base + "/g/one");
         return base + "/g/one";
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = c.make();
    EXPECT_EQ(ProgramToRun(path), c.runs ? path : "") << path;
    // Looked up by name, a refused one is passed over for the next folder's.
    std::string folder = path.substr(0, path.find_last_of('/'));
    std::string name = path.substr(path.find_last_of('/') + 1);
    fs::create_directories(base + "/next");
    program(base + "/next/" + name, 0755);
    std::string folders = folder + ":" + base + "/next";
    EXPECT_EQ(FindProgramToRun(folders.c_str(), "", name), c.runs ? path : base + "/next/" + name);
  }
}

// With COMSPEC unset the Linux machine names the installed interpreter,
// found from the daemon's own folder as the install lays them out
// (bin/velmorand, libexec/velmorand/CMD.EXE); a COMSPEC still comes first.
// The simulated machine names none.
TEST(Interpreter, WithoutComspecTheLinuxMachineNamesTheInstalledOne) {
  // The machine finds its own folder through /proc/self/exe.
  SKIP_IF_MISSING(MissingProc());
  std::string self = std::filesystem::canonical("/proc/self/exe").string();
  std::string prefix = self.substr(0, self.find_last_of('/')) + "/..";
  std::string installed = prefix + "/libexec/velmorand";
  if (std::filesystem::exists(installed)) GTEST_SKIP() << installed << " is there already";
  std::string standIn = StandInInterpreter(installed, "exit 42");
  if (geteuid() == 0 && TrustedPath(standIn).empty()) {
    std::filesystem::remove_all(prefix + "/libexec");
    GTEST_SKIP() << "the build folder is not one that only root can change";
  }
  std::string chosen = StandInInterpreter(InProcessMachineFolder() + "/chosen", "exit 7");
  std::string empty = InProcessMachineFolder() + "/empty";
  std::filesystem::create_directories(empty);
  const char* comspec = std::getenv("COMSPEC");
  std::string savedComspec = comspec == nullptr ? "" : comspec;
  std::string savedPath = std::getenv("PATH") == nullptr ? "" : std::getenv("PATH");
  setenv("PATH", empty.c_str(), 1);
  struct Case {
    const MachineOps* machine;
    const char* comspec;
    int code;
  };
  for (const Case& c : {Case{LinuxMachine(), nullptr, 42}, Case{LinuxMachine(), chosen.c_str(), 7},
                        Case{SimulatedMachine(InProcessMachineFolder()), nullptr, -1}}) {
    UseMachine(c.machine);
    if (c.comspec == nullptr) {
      unsetenv("COMSPEC");
    } else {
      setenv("COMSPEC", c.comspec, 1);
    }
    EXPECT_EQ(RunCommand("chkdsk E: /f"), c.code) << c.machine->name << " " << (c.comspec ? c.comspec : "");
  }
  setenv("PATH", savedPath.c_str(), 1);
  if (comspec == nullptr) {
    unsetenv("COMSPEC");
  } else {
    setenv("COMSPEC", savedComspec.c_str(), 1);
  }
  std::filesystem::remove_all(prefix + "/libexec");
}

// Without a timer descriptor the sleep still lasts its time: it waits on
// poll's own time-out instead of ending at once.
TEST(TimedWait, SleepsItsTimeWhenNoTimerCanBeMade) {
  ASSERT_EQ(RunOs2sim(InProcessMachineFolder(), {"fail", "timerfd_create", "EMFILE"}), 0);
  UseMachine(SimulatedMachine(InProcessMachineFolder()));
  for (ULONG ms : {1u, 30u, 120u}) {
    // A thread of its own, so that no timer made earlier is at hand.
    APIRET rc = 1;
    auto start = std::chrono::steady_clock::now();
    std::thread([&rc, ms] { rc = DosSleep(ms); }).join();
    auto slept = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(rc, NO_ERROR);
    EXPECT_GE(slept, std::chrono::milliseconds(ms)) << ms;
  }
}

}  // namespace
