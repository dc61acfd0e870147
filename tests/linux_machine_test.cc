// SPDX-License-Identifier: MIT
// The daemon on the real Linux machine of the build computer: OS2_MACHINE
// unset, its folders below a test folder. Without a USB stick it starts,
// waits and stops on a break like on any machine. And the machine's pipe
// folder, for each kind of user.
#include "platform/host/linux/linux_machine.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "platform/host/machine/machine.h"
#include "tests/expected_output.h"
#include "tests/harness.h"

namespace {

const std::string kNotServedToAUser =
    "velmorand: the control socket /run/velmorand/control is not served: only a daemon run as root serves "
    "it\r\n";

// The real machine has no trace: the daemon waits once its notification
// thread runs (when it registered) and its main thread sleeps in poll. A
// device that goes away meanwhile (another test's loop device) starts the
// releaser's thread too: up to threadsAtMost.
bool WaitUntilBlocked(pid_t pid, std::size_t threadsWanted = 2, std::size_t threadsAtMost = 0) {
  if (threadsAtMost < threadsWanted) threadsAtMost = threadsWanted;
  std::string proc = "/proc/" + std::to_string(pid);
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    std::size_t threads = 0;
    std::error_code ignored;
    for (auto it = std::filesystem::directory_iterator(proc + "/task", ignored);
         it != std::filesystem::directory_iterator(); ++it) {
      threads++;
    }
    if (threads >= threadsWanted && threads <= threadsAtMost &&
        ReadFile(proc + "/wchan").find("poll") != std::string::npos)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// The daemon on the real machine with "-n", its output in the files out and
// err, all signals unblocked and OS2_MACHINE unset; inChild runs in the
// child just before the exec (what the case changes). Stopped with SIGINT
// once it waits with threads threads (no more): its exit code, or -1.
int RunUntilItWaits(const std::string& out, const std::string& err, std::size_t threads,
                    const std::function<void(int reportEnd)>& inChild) {
  StartReport report;
  pid_t pid = fork();
  if (pid == 0) {
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(o, 1);
    dup2(e, 2);
    unsetenv("OS2_MACHINE");
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    inChild(report.ChildEnd());
    execl(VELMORAND_BINARY, "velmorand.exe", "-n", static_cast<char*>(nullptr));
    report.Failed();
  }
  report.Check(pid, VELMORAND_BINARY);
  EXPECT_TRUE(WaitUntilBlocked(pid, threads));
  kill(pid, SIGINT);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(LinuxMachineRun, StartsWaitsAndStopsOnABreak) {
  SKIP_IF_MISSING(MissingProc());
  SimMachine scratch;  // only a folder for the output and the machine's tables
  // The machine's root, where a root daemon makes its folders and serves.
  std::filesystem::create_directories(scratch.folder() + "/root");
  for (int signal : {SIGINT, SIGTERM}) {
    Daemon daemon(scratch, {"-s", "-n"},
                  {{"OS2_MACHINE", std::nullopt}, {"OS2_LINUX_ROOT", scratch.folder() + "/root"}});
    // As root it may serve its control socket too (not when the scratch
    // root's path is too long for a socket's name), on a thread of its own.
    ASSERT_TRUE(WaitUntilBlocked(daemon.pid(), 2, geteuid() == 0 ? 4 : 3));
    daemon.Signal(signal);
    EXPECT_EQ(daemon.ExitCode(), 0);
    std::string out = daemon.Stdout();
    // With a USB device attached, -s runs a pass first; there is none here,
    // or it finds no volume of ours.
    EXPECT_TRUE(out == kBanner + kStarted + kTerminating ||
                out == kBanner + kRefreshing + kStarted + kTerminating)
        << out;
    // A user's daemon says once why it serves no control socket.
    EXPECT_EQ(daemon.Stderr(), geteuid() == 0 ? "" : kNotServedToAUser);
  }
}

// Run by a user, the daemon starts, waits and stops as root's does, and says
// on standard error why velmorandctl will not find it.
TEST(LinuxMachineRun, AUsersDaemonSaysWhyItServesNoControlSocket) {
  SKIP_IF_MISSING(MissingProc());
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to run the daemon as another user";
  SimMachine scratch;
  std::string out = scratch.folder() + "/out";
  std::string err = scratch.folder() + "/err";
  chmod(scratch.folder().c_str(), 0777);
  int code = RunUntilItWaits(out, err, 2, [](int) {
    unsetenv("OS2_LINUX_ROOT");  // the machine's own folders, which the user cannot touch
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(126);
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(ReadFile(out), kBanner + kStarted + kTerminating);
  EXPECT_EQ(ReadFile(err), kNotServedToAUser);
}

// With no descriptor left for the netlink socket the USB stack cannot
// register: the daemon says so in one line and still stops on a break.
TEST(LinuxMachineRun, AFailedRegistrationIsReportedNotSilent) {
  SKIP_IF_MISSING(MissingProc());
  SimMachine scratch;
  std::string out = scratch.folder() + "/out";
  std::string err = scratch.folder() + "/err";
  std::string root = scratch.folder() + "/root";
  // No notification thread: it waits with one.
  int code = RunUntilItWaits(out, err, 1, [&root](int reportEnd) {
    int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    // The report's end closes on exec, and leaves the daemon its six.
    for (int fd = 3; fd < 1024; fd++) {
      if (fd != reportEnd) close(fd);
    }
    // 0-2, the signal descriptor and the two semaphores; nothing more.
    rlimit six{6, 6};
    setrlimit(RLIMIT_NOFILE, &six);
    setenv("OS2_LINUX_ROOT", root.c_str(), 1);
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(ReadFile(out), kBanner + kStarted + kTerminating);
  EXPECT_EQ(ReadFile(err), "ERROR: UsbRegisterChangeNotification returned 4\r\n");
}

// What systemd would hear on NOTIFY_SOCKET: a datagram socket of the test's.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() < sizeof address.sun_path) {
      std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
      bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
  }
  ~NotifySocket() { close(fd_); }
  bool bound() const { return bound_; }
  // The next message, or "" when none comes within the time.
  std::string Next(std::chrono::milliseconds within = kPatience) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(within.count())) != 1) return "";
    char buffer[256];
    ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "";
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

// Run by systemd (Type=notify), the real machine says it is ready once it
// waits for its first event and that it is stopping when it takes the stop
// request; a daemon that does not start, or the simulated machine, says
// nothing.
TEST(LinuxMachineRun, TellsTheServiceManagerWhenReadyAndWhenStopping) {
  SimMachine scratch;
  std::string root = scratch.folder() + "/root";
  std::string path = scratch.folder() + "/service-notify";
  NotifySocket listener(path);
  if (!listener.bound()) GTEST_SKIP() << "no datagram socket at " << path;
  {
    Daemon daemon(scratch, {"-n"},
                  {{"OS2_MACHINE", std::nullopt}, {"OS2_LINUX_ROOT", root}, {"NOTIFY_SOCKET", path}});
    EXPECT_EQ(listener.Next(), "READY=1");
    daemon.Signal(SIGTERM);
    EXPECT_EQ(listener.Next(), "STOPPING=1");
    EXPECT_EQ(daemon.ExitCode(), 0);
    EXPECT_EQ(daemon.Stdout(), kBanner + kStarted + kTerminating);
  }
  {
    std::filesystem::create_directories(root + "/etc/velmorand");
    WriteFile(root + "/etc/velmorand/machine.conf", "[mount]\nfirst-letter = B\n");
    chmod((root + "/etc/velmorand/machine.conf").c_str(), 0644);
    Daemon daemon(scratch, {"-n"},
                  {{"OS2_MACHINE", std::nullopt}, {"OS2_LINUX_ROOT", root}, {"NOTIFY_SOCKET", path}});
    daemon.Wait();
    EXPECT_EQ(daemon.ExitCode(), 1);
    EXPECT_EQ(listener.Next(std::chrono::milliseconds(0)), "");
  }
  {
    Daemon daemon(scratch, {"-n"}, {{"NOTIFY_SOCKET", path}});
    ASSERT_TRUE(WaitUntilWaiting(scratch));
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.ExitCode(), 0);
    EXPECT_EQ(listener.Next(std::chrono::milliseconds(0)), "");
  }
}

struct PipeFolderCase {
  const char* name;
  uid_t euid;
  const char* runtimeDir;  // XDG_RUNTIME_DIR, nullptr: unset
  const char* root;        // OS2_LINUX_ROOT, nullptr: unset
  std::string folder;
};

class LinuxPipeFolder : public testing::TestWithParam<PipeFolderCase> {};

// Asked in a child, which can take the case's user where we are root.
TEST_P(LinuxPipeFolder, IsTheUsersRuntimeFolder) {
  const PipeFolderCase& c = GetParam();
  if (geteuid() != 0 && geteuid() != c.euid) GTEST_SKIP() << "needs root to ask as user " << c.euid;
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(out[0]);
    ScopedSetting runtime("XDG_RUNTIME_DIR", c.runtimeDir);
    ScopedSetting root("OS2_LINUX_ROOT", c.root);
    if (geteuid() != c.euid && seteuid(c.euid) != 0) _exit(2);
    std::string folder = LinuxMachine()->pipeFolder();
    _exit(write(out[1], folder.data(), folder.size()) == static_cast<ssize_t>(folder.size()) ? 0 : 3);
  }
  close(out[1]);
  std::string folder;
  char buffer[256];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) folder.append(buffer, n);
  close(out[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(folder, c.folder);
}

INSTANTIATE_TEST_SUITE_P(
    Users, LinuxPipeFolder,
    testing::Values(
        PipeFolderCase{"Root", 0, "/run/user/0", nullptr, "/run/velmorand/pipes"},
        PipeFolderCase{"RootUnderTestRoot", 0, nullptr, "/tmp/m", "/tmp/m/run/velmorand/pipes"},
        PipeFolderCase{"User", 1000, "/run/user/1000", "/tmp/m", "/run/user/1000/velmorand/pipes"},
        PipeFolderCase{"UserWithoutRuntimeDir", 1000, nullptr, nullptr, "/run/user/1000/velmorand/pipes"},
        PipeFolderCase{"UserWithRelativeRuntimeDir", 1000, "tmp", "/tmp/m",
                       "/tmp/m/run/user/1000/velmorand/pipes"}),
    [](const testing::TestParamInfo<PipeFolderCase>& p) { return std::string(p.param.name); });

}  // namespace
