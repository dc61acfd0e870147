// SPDX-License-Identifier: MIT
#include "tests/harness.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/host/kernel/privilege.h"
#include "platform/host/kernel/process_end.h"
#include "platform/host/sim/sim_machine.h"

// Starts programs as child processes and follows them through files: a daemon's output lands in
// files in its machine's folder, and a trace file there is polled for the line that marks a state.
// Daemon, RunOs2sim and RequireStartable share one fork-and-exec path, which takes an environment
// built beforehand and throws in the parent when the exec fails. Waits for a trace line, a file, a
// pending signal or the daemon's end poll in short sleeps against kPatience. Separately, a
// listener registered during static initialisation gives each test case an in-process machine,
// distinct from the SimMachine objects a case creates.
extern char** environ;

namespace {

// The returned array points into the strings of storage, so storage must stay alive and unchanged
// until the exec; the caller frees the array with delete[]. Pointers are taken only after the last
// push_back, because a growing vector moves its strings.
char** BuildEnvironment(const EnvChanges& changes, std::vector<std::string>* storage) {
  for (char** e = environ; *e != nullptr; e++) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    // A name in changes is dropped here whether it is to be set or removed, so the child never
    // gets both values. With A=1 inherited, {A: "2"} leaves just A=2, and {A: nullopt} leaves no
    // A.
    if (changes.count(name) == 0) storage->push_back(entry);
  }
  for (const auto& [name, value] : changes) {
    if (value) storage->push_back(name + "=" + *value);
  }
  auto* env = new char*[storage->size() + 1];
  for (std::size_t i = 0; i < storage->size(); i++) env[i] = (*storage)[i].data();
  env[storage->size()] = nullptr;
  return env;
}

// program is the file executed, while argv[0] is merely the name it sees. An empty out or err
// means that handle is closed, not inherited. Environment and arguments are prepared before the
// fork, leaving the child little to do but system calls. The caller must reap the returned pid.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& program, char** env,
            const std::string& out, const std::string& err, const std::string& cwd) {
  std::vector<char*> args;
  std::vector<std::string> copy = argv;
  for (std::string& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  StartReport report;
  pid_t pid = fork();
  if (pid == 0) {
    // The group's id equals the child's pid, which SignalConsole relies on. It is set before the
    // exec, and Check returns only after that, so the group exists once Spawn returns.
    setpgid(0, 0);  // a console of its own: a group signal reaches it and its children
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) report.Failed("chdir");
    int in = open("/dev/null", O_RDONLY);
    int o = out.empty() ? -1 : open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = err.empty() ? -1 : open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(in, 0);
    if (o >= 0) dup2(o, 1);
    if (e >= 0) dup2(e, 2);
    if (o < 0) close(1);
    if (e < 0) close(2);
    // Only descriptors above 2 are spare copies; a lower number is itself one of the program's
    // standard handles and must stay open.
    for (int fd : {in, o, e}) {
      if (fd > 2) close(fd);
    }
    // A blocked-signal mask survives execve, so without this the program would inherit whatever
    // the test thread had blocked.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(program.c_str(), args.data(), env);
    // Reached only when execve has failed, with its errno still in place for the report.
    report.Failed();
  }
  report.Check(pid, program);
  return pid;
}

std::string inProcessFolder;

// Every case that calls the platform in this process gets a machine of its own.
class FreshMachinePerCase : public testing::EmptyTestEventListener {
  void OnTestStart(const testing::TestInfo& /*test*/) override {
    inProcessFolder = MakeTempFolder();
    UseMachine(SimulatedMachine(inProcessFolder));
  }
  void OnTestEnd(const testing::TestInfo& /*test*/) override {
    std::error_code ignored;
    std::filesystem::remove_all(inProcessFolder, ignored);
  }
};

// The initialiser runs before main, so the listener is in place before the first case starts. The
// listener list takes ownership of the object.
const bool kListening = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new FreshMachinePerCase);
  return true;
}();

}  // namespace

// O_CLOEXEC is what signals success: a successful exec closes the child's write end, and the
// parent reads end of file.
StartReport::StartReport() {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
  read_ = ends[0];
  write_ = ends[1];
}

StartReport::~StartReport() {
  for (int fd : {read_, write_}) {
    if (fd >= 0) close(fd);
  }
}

// _exit skips the exit handlers and the stdio buffers copied from the parent, which would
// otherwise run or be written a second time.
void StartReport::Failed(const char* what) {
  int report[2] = {errno, what != nullptr ? 1 : 0};
  ssize_t ignored = write(write_, report, sizeof report);
  (void)ignored;
  _exit(127);
}

void StartReport::Check(pid_t child, const std::string& program) {
  // The parent must drop its own write end first, or its read would never see end of file. The -1
  // keeps the destructor from closing the number again.
  close(write_);
  write_ = -1;
  int report[2] = {0, 0};
  ssize_t got;
  do {
    got = read(read_, report, sizeof report);
  } while (got < 0 && errno == EINTR);
  if (got != static_cast<ssize_t>(sizeof report)) return;  // closed by the exec: it runs
  if (child > 0) waitpid(child, nullptr, 0);
  throw std::runtime_error("cannot start " + program + ": " + (report[1] != 0 ? "chdir: " : "") +
                           std::strerror(report[0]));
}

const std::string& InProcessMachineFolder() {
  return inProcessFolder;
}

// A file that cannot be opened reads as "", just like an empty one. The polling callers depend on
// this: a trace not yet written simply has no lines.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

bool Running(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The command name stands in parentheses and may itself contain spaces or ')', so the last ')'
  // is the one that counts. In "12 (a) b) S 1" it is at index 8, and the state letter S at 10. A
  // process that is gone has no stat file, so nothing is found.
  std::size_t end = stat.rfind(')');
  return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z';
}

bool StillRunning(pid_t pid) {
  for (int tries = 0; tries < 200 && Running(pid); tries++) usleep(10000);
  return Running(pid);
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string MakeTempFolder() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/velmorand-test-XXXXXX";
  char* made = mkdtemp(pattern.data());
  return made != nullptr ? made : "";
}

// Only the pointer to the name is kept, so the name must outlive the object. The old value is
// copied, since setenv may invalidate what getenv returned, and the optional tells an unset
// variable from an empty one.
ScopedSetting::ScopedSetting(const char* name, const char* value) : name_(name) {
  const char* old = std::getenv(name);
  if (old != nullptr) old_ = old;
  if (value == nullptr) {
    unsetenv(name);
  } else {
    setenv(name, value, 1);
  }
}

ScopedSetting::~ScopedSetting() {
  if (old_) {
    setenv(name_, old_->c_str(), 1);
  } else {
    unsetenv(name_);
  }
}

int ListenAt(const std::string& path) {
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 16) != 0) {
    close(listener);
    return -1;
  }
  return listener;
}

// On a blocking descriptor this waits until every writer has closed; on a non-blocking one it
// stops when nothing is waiting. The descriptor stays open for the caller.
std::string DrainFd(int fd) {
  std::string bytes;
  char chunk[4096];
  for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;) bytes.append(chunk, static_cast<std::size_t>(n));
  return bytes;
}

CapturedHandles CaptureStandardHandles(const std::function<void()>& work) {
  std::string folder = MakeTempFolder();
  std::string outPath = folder + "/out";
  std::string errPath = folder + "/err";
  int savedOut = dup(1);
  int savedErr = dup(2);
  int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  dup2(out, 1);
  dup2(err, 2);
  work();
  // Must come before the handles are restored, or text still buffered would go to the real output
  // instead of the files.
  FlushStandardStreams();
  dup2(savedOut, 1);
  dup2(savedErr, 2);
  for (int fd : {out, err, savedOut, savedErr}) close(fd);
  CapturedHandles caught{ReadFile(outPath), ReadFile(errPath)};
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return caught;
}

SimMachine::SimMachine() : folder_(MakeTempFolder()) {
  Sim({"init"});
}

SimMachine::~SimMachine() {
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

int SimMachine::Sim(const std::vector<std::string>& args) {
  return RunOs2sim(folder_, args);
}

// Spawn returning without a throw is already the answer; the rest ends the program and reaps it.
void RequireStartable(const std::string& program) {
  std::vector<std::string> storage;
  std::unique_ptr<char*[]> env(BuildEnvironment({}, &storage));
  pid_t pid = Spawn({program}, program, env.get(), "/dev/null", "/dev/null", "");
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

int RunOs2sim(const std::string& folder, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"os2sim", "--machine", folder};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> storage;
  std::unique_ptr<char*[]> env(BuildEnvironment({}, &storage));
  pid_t pid = Spawn(argv, OS2SIM_BINARY, env.get(), "/dev/null", "/dev/null", "");
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> SimMachine::Trace() {
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(folder_ + "/trace"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

int SimMachine::CountInTrace(const std::string& line) {
  int count = 0;
  for (const std::string& l : Trace()) count += l == line ? 1 : 0;
  return count;
}

// Counts over the whole trace, not from the moment of the call: to wait for a second occurrence,
// pass 2.
bool SimMachine::WaitForTrace(const std::string& line, int count) {
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (CountInTrace(line) < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

Daemon::Daemon(SimMachine& machine, const std::vector<std::string>& args, const EnvChanges& env,
               const std::string& workingFolder, bool outputHandlesClosed, const std::string& program) {
  // Shared by all daemons of the process, so two on one machine write to separate files, such as
  // daemon1.out and daemon2.out.
  static int serial = 0;
  std::string stem = machine.folder() + "/daemon" + std::to_string(++serial);
  outPath_ = stem + ".out";
  errPath_ = stem + ".err";
  EnvChanges changes = env;
  // An entry of nullopt counts as present too, so a test can start the daemon with OS2_MACHINE
  // unset.
  if (changes.count("OS2_MACHINE") == 0) changes["OS2_MACHINE"] = machine.folder();
  std::vector<std::string> argv = {"velmorand.exe"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> storage;
  std::unique_ptr<char*[]> envp(BuildEnvironment(changes, &storage));
  pid_ = Spawn(argv, program, envp.get(), outputHandlesClosed ? "" : outPath_,
               outputHandlesClosed ? "" : errPath_, workingFolder);
}

Daemon::~Daemon() {
  // Once Wait has reaped the daemon its pid may belong to another process, so it must not be
  // signalled again.
  if (!ended_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

void Daemon::Signal(int signalNumber) {
  kill(pid_, signalNumber);
}

void Daemon::SignalConsole(int signalNumber) {
  killpg(pid_, signalNumber);
}

// The first call reaps the daemon and later ones return the stored status. A daemon that outlasts
// kPatience is killed and reported as -1, which is no wait status, so ExitCode tests for it before
// using the macros.
int Daemon::Wait() {
  if (ended_) return status_;
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  for (;;) {
    pid_t done = waitpid(pid_, &status_, WNOHANG);
    if (done == pid_) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status_, 0);
      status_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ended_ = true;
  return status_;
}

int Daemon::ExitCode() {
  int status = Wait();
  return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Daemon::Stdout() const {
  return ReadFile(outPath_);
}
std::string Daemon::Stderr() const {
  return ReadFile(errPath_);
}

std::string MissingProc() {
  return access("/proc/self/mountinfo", R_OK) == 0 ? "" : "needs /proc, which is not mounted here";
}

std::string MissingSys() {
  return access("/sys/class/block", R_OK) == 0 ? "" : "needs /sys, which is not mounted here";
}

// Tried in a forked child, so the test process keeps its own mount namespace whatever the outcome.
std::string MissingOwnMountNamespace() {
  pid_t child = fork();
  if (child == 0) {
    bool own = unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    _exit(own ? 0 : 1);
  }
  int status = 0;
  bool own =
      child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return own ? "" : "needs a mount namespace of its own (root, and / a mount point: not a chroot)";
}

bool WaitUntilWaiting(SimMachine& machine, int waits) {
  return machine.WaitForTrace("DosWaitEventSem 1 -1 ...", waits);
}

bool Daemon::WaitUntilPending(int signalNumber) {
  std::string mask;
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    std::istringstream status(ReadFile("/proc/" + std::to_string(pid_) + "/status"));
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("ShdPnd:", 0) != 0) continue;
      // The mask is hexadecimal and bit n-1 stands for signal n: a pending SIGTERM (15) is bit 14,
      // so 0000000000004000. The 7 skips "ShdPnd:". This is the process-wide mask, where a signal
      // sent with kill is held.
      unsigned long long pending = std::strtoull(line.c_str() + 7, nullptr, 16);
      if ((pending >> (signalNumber - 1)) & 1) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

bool WaitForFile(const std::string& path) {
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!std::filesystem::exists(path)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TrustedFolder::TrustedFolder() {
  if (geteuid() != 0) {
    path_ = MakeTempFolder();
    return;
  }
  std::string binary = VELMORAND_BINARY;
  // Each candidate is tested with a real file, because TrustedPath decides whether the place
  // qualifies. mkdtemp creates folders with mode 0700, so the modes are set explicitly. If neither
  // base passes, path_ stays empty.
  for (std::string base : {std::string("/run"), binary.substr(0, binary.find_last_of('/'))}) {
    std::string pattern = base + "/velmorand-test-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) continue;
    chmod(pattern.c_str(), 0755);
    std::string probe = pattern + "/probe";
    WriteFile(probe, "");
    chmod(probe.c_str(), 0644);
    bool trusted = !TrustedPath(probe).empty();
    std::filesystem::remove(probe);
    if (trusted) {
      path_ = pattern;
      return;
    }
    std::filesystem::remove_all(pattern);
  }
}

TrustedFolder::~TrustedFolder() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

std::string StandInInterpreter(const std::string& folder, const std::string& body) {
  std::filesystem::create_directories(folder);
  std::string path = folder + "/CMD.EXE";
  WriteFile(path, "#!/bin/sh\nPATH=/usr/bin:/bin\n" + body + "\n");
  chmod(path.c_str(), 0755);
  return path;
}

// A handshake through two files: the test waits for started, does its work while the script loops,
// then creates go to let it exit with 0. The folder is put in single quotes, so its path must not
// contain one.
std::string WaitingInterpreter(const std::string& folder) {
  return StandInInterpreter(folder, ": > '" + folder + "/started'\nwhile [ ! -e '" + folder +
                                        "/go' ]; do sleep 0.05; done\nexit 0");
}

// The hold is set before the plug, or the pass could run through Rediscover_PRMs before anything
// stopped it. A failed step ends the chain and gives false.
bool PlugIntoAHeldPass(SimMachine& machine, const std::vector<std::string>& volumes) {
  std::vector<std::string> plug = {"plug", "stick"};
  plug.insert(plug.end(), volumes.begin(), volumes.end());
  return machine.Sim({"hold", "Rediscover_PRMs"}) == 0 && WaitUntilWaiting(machine) &&
         machine.Sim(plug) == 0 && machine.WaitForTrace("Rediscover_PRMs held");
}

// The second wait asks for a total of two waits in the trace, so this suits the first pass on a
// machine; with two already recorded it would return without waiting for the pass.
bool PlugAndWaitForThePass(SimMachine& machine, const std::vector<std::string>& plug) {
  return WaitUntilWaiting(machine) && machine.Sim(plug) == 0 && WaitUntilWaiting(machine, 2);
}
