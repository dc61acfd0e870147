// SPDX-License-Identifier: MIT
// Runs the built daemon on a fresh simulated machine: its standard output
// and standard error go to files, the machine is driven through os2sim, and
// the trace of platform calls tells where the daemon stands.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

// How long any wait of a test may last before it counts as a hang.
constexpr auto kPatience = std::chrono::seconds(60);

// What a bare root or a chroot may lack, each as "" when it is there or a
// one-line reason to skip: /proc (the mount table, the processes, a
// process's own descriptors), /sys (the block devices), and a mount
// namespace of the test's own (in a chroot / is not a mount point).
std::string MissingProc();
std::string MissingSys();
std::string MissingOwnMountNamespace();
// Skips the test, with the reason, when a need above is not met.
#define SKIP_IF_MISSING(need)                                           \
  do {                                                                  \
    if (std::string why_ = (need); !why_.empty()) GTEST_SKIP() << why_; \
  } while (false)

std::string ReadFile(const std::string& path);

// Whether pid names a process that has not ended: one that is gone, or a
// zombie its parent has yet to reap, has.
bool Running(pid_t pid);
// Whether it still runs after a while (2 s): one sent SIGKILL has ended by
// then.
bool StillRunning(pid_t pid);
void WriteFile(const std::string& path, const std::string& bytes);
std::string MakeTempFolder();

// Sets an environment variable (nullptr: unsets it) while it lives, and
// puts back what it was.
class ScopedSetting {
 public:
  ScopedSetting(const char* name, const char* value);
  ScopedSetting(const ScopedSetting&) = delete;
  ScopedSetting& operator=(const ScopedSetting&) = delete;
  ~ScopedSetting();

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A Unix stream socket listening at path, as a pipe reader makes one; -1 on failure.
int ListenAt(const std::string& path);
// Everything read from fd until end of file or until nothing more is there.
std::string DrainFd(int fd);

// The simulated machine that the platform's operations use in this process:
// a fresh one for every test case, removed when the case ends.
const std::string& InProcessMachineFolder();

// Runs work in this process with handles 1 and 2 caught in files, then
// flushes the platform's standard streams into them before restoring both.
struct CapturedHandles {
  std::string out;
  std::string err;
};
CapturedHandles CaptureStandardHandles(const std::function<void()>& work);

// Runs "os2sim --machine FOLDER ARGS..."; returns its exit code.
int RunOs2sim(const std::string& folder, const std::vector<std::string>& args);

class SimMachine {
 public:
  SimMachine();
  ~SimMachine();
  SimMachine(const SimMachine&) = delete;
  SimMachine& operator=(const SimMachine&) = delete;

  const std::string& folder() const { return folder_; }
  // Runs "os2sim --machine FOLDER ARGS..."; returns its exit code.
  int Sim(const std::vector<std::string>& args);
  std::vector<std::string> Trace();
  // How many trace lines equal line.
  int CountInTrace(const std::string& line);
  // Waits (up to a minute) until line stands at least count times in the trace.
  bool WaitForTrace(const std::string& line, int count = 1);

 private:
  std::string folder_;
};

// Tells a parent at once whether the program its child was to run started:
// made before the fork, Failed() in the child after a failed exec (or
// chdir), Check() in the parent. A pipe whose write end closes on exec
// carries the child's errno, so that a program that cannot run fails the
// test then and there, naming the cause, instead of every later wait running
// out. Check() throws std::runtime_error("cannot start PROGRAM: REASON"),
// which ends the test case as failed (and which a build whose programs cannot
// run on this machine may count as a skip).
class StartReport {
 public:
  StartReport();
  ~StartReport();
  StartReport(const StartReport&) = delete;
  StartReport& operator=(const StartReport&) = delete;
  // In the child: writes errno and ends with 127.
  [[noreturn]] void Failed(const char* what = nullptr);
  // In the parent: waits for the exec or the report; on a report reaps the child and throws.
  void Check(pid_t child, const std::string& program);
  // The child's end, for a child that closes every other descriptor.
  int ChildEnd() const { return write_; }

 private:
  int read_ = -1;
  int write_ = -1;
};

// For a built program that a test runs through the shell, which would only
// say "Exec format error" and exit 126: throws as StartReport does when the
// program cannot be started here. It is started for a moment and killed.
void RequireStartable(const std::string& program);

// Environment changes for the daemon: a value sets a variable, nullopt removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

class Daemon {
 public:
  // Starts the daemon as "velmorand.exe ARGS..." on the machine.
  // With outputHandlesClosed it starts with handles 1 and 2 closed, as
  // some parents leave them.
  // program is the built daemon unless a test names another.
  Daemon(SimMachine& machine, const std::vector<std::string>& args, const EnvChanges& env = {},
         const std::string& workingFolder = "", bool outputHandlesClosed = false,
         const std::string& program = VELMORAND_BINARY);
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  void Signal(int signalNumber);
  // Waits until signalNumber has reached the daemon and waits there, sent
  // and not yet taken.
  bool WaitUntilPending(int signalNumber);
  // As a key typed at its console: to the daemon and every child it runs.
  void SignalConsole(int signalNumber);
  // Waits (up to a minute) for the daemon to end; returns its wait status.
  int Wait();
  // Exit code after Wait(), or -1 when it ended by a signal.
  int ExitCode();
  std::string Stdout() const;
  std::string Stderr() const;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  bool ended_ = false;
  std::string outPath_;
  std::string errPath_;
};

// The daemon's usual start: runs until the first wait for an attach.
bool WaitUntilWaiting(SimMachine& machine, int waits = 1);

// Waits (up to kPatience) until path exists.
bool WaitForFile(const std::string& path);

// A folder that only root can change, as a privileged daemon requires of
// the places it takes a program from: below /run or the build folder when
// the test runs as root, any fresh folder otherwise. path() is empty when
// there is no such place. Removed with everything in it.
class TrustedFolder {
 public:
  TrustedFolder();
  ~TrustedFolder();
  TrustedFolder(const TrustedFolder&) = delete;
  TrustedFolder& operator=(const TrustedFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A stand-in interpreter: a shell script named CMD.EXE in folder, running body.
std::string StandInInterpreter(const std::string& folder, const std::string& body);
// One that creates folder/started and runs until folder/go exists.
std::string WaitingInterpreter(const std::string& folder);

// The usual pass: waits until the daemon waits, runs os2sim with plug (a
// stick with E: by default) and returns once the pass is over and the
// daemon waits again.
bool PlugAndWaitForThePass(SimMachine& machine,
                           const std::vector<std::string>& plug = {"plug", "stick", "E"});

// Holds the next pass in Rediscover_PRMs, plugs a stick with the given
// volumes into a waiting daemon and returns once the pass is held there.
bool PlugIntoAHeldPass(SimMachine& machine, const std::vector<std::string>& volumes);
