// SPDX-License-Identifier: MIT
// Standard output as the user sees it: on a console each message shows as
// soon as it is written; redirected to a file it waits for a full block or
// for the end, while the log has every message at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "tests/expected_output.h"
#include "tests/harness.h"

namespace {

// Why a pseudo-terminal cannot be had here (a chroot or container without
// /dev/pts gives ENODEV), or "" where one can.
std::string MissingPseudoTerminal() {
  int master = -1;
  int slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
    return std::string("no pseudo-terminal here (openpty: ") + std::strerror(errno) +
           "; is /dev/pts mounted?)";
  close(master);
  close(slave);
  return "";
}

// The daemon on the slave side of a raw pseudo-terminal, so that the bytes
// read from the master are exactly the bytes it wrote.
class ConsoleDaemon {
 public:
  ConsoleDaemon(SimMachine& machine, const std::vector<std::string>& args) {
    termios raw{};
    cfmakeraw(&raw);
    std::vector<std::string> argv = {"velmorand.exe"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> pointers;
    for (std::string& a : argv) pointers.push_back(a.data());
    pointers.push_back(nullptr);
    StartReport report;
    pid_ = forkpty(&master_, nullptr, &raw, nullptr);
    if (pid_ == 0) {
      setenv("OS2_MACHINE", machine.folder().c_str(), 1);
      execv(VELMORAND_BINARY, pointers.data());
      report.Failed();
    }
    report.Check(pid_, VELMORAND_BINARY);
  }
  ~ConsoleDaemon() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }
  ConsoleDaemon(const ConsoleDaemon&) = delete;
  ConsoleDaemon& operator=(const ConsoleDaemon&) = delete;

  // Reads until the screen holds text, or the daemon's end; returns all read.
  // An empty text reads to the end.
  const std::string& ReadUntil(const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((text.empty() || screen_.find(text) == std::string::npos) &&
           std::chrono::steady_clock::now() < deadline) {
      pollfd ready = {master_, POLLIN, 0};
      if (poll(&ready, 1, 100) <= 0) continue;
      char bytes[512];
      ssize_t got = read(master_, bytes, sizeof bytes);
      if (got <= 0) break;  // the daemon has ended and closed the console
      screen_.append(bytes, static_cast<std::size_t>(got));
    }
    return screen_;
  }

  int ExitCode() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void Signal(int signalNumber) { kill(pid_, signalNumber); }

 private:
  pid_t pid_ = -1;
  int master_ = -1;
  std::string screen_;
};

TEST(Console, ShowsEachMessageAsSoonAsItIsWritten) {
  SKIP_IF_MISSING(MissingPseudoTerminal());
  SimMachine machine;
  ConsoleDaemon daemon(machine, {"-n"});
  EXPECT_EQ(daemon.ReadUntil(kStarted), kBanner + kStarted);
  ASSERT_TRUE(WaitUntilWaiting(machine));
  ASSERT_EQ(machine.Sim({"plug", "stick", "E"}), 0);
  EXPECT_EQ(daemon.ReadUntil(Added('E')), kBanner + kStarted + kRefreshing + Added('E'));
  ASSERT_TRUE(WaitUntilWaiting(machine, 2));
  daemon.Signal(SIGQUIT);
  EXPECT_EQ(daemon.ExitCode(), 0);
  EXPECT_EQ(daemon.ReadUntil(""), kBanner + kStarted + kRefreshing + Added('E') + kTerminating);
}

TEST(Console, RedirectedOutputWaitsForTheEndWhileTheLogHasEveryMessage) {
  SimMachine machine;
  std::string log = machine.folder() + "/velmorand.log";
  Daemon daemon(machine, {"-n", "-l", log});
  ASSERT_TRUE(WaitUntilWaiting(machine));
  ASSERT_EQ(machine.Sim({"plug", "stick", "E"}), 0);
  ASSERT_TRUE(WaitUntilWaiting(machine, 2));
  EXPECT_EQ(ReadFile(log), kStarted + kRefreshing + Added('E'));
  EXPECT_EQ(daemon.Stdout(), "");  // far from a full block of 4096 bytes
  daemon.Signal(SIGINT);
  EXPECT_EQ(daemon.ExitCode(), 0);
  EXPECT_EQ(daemon.Stdout(), kBanner + kStarted + kRefreshing + Added('E') + kTerminating);
}

}  // namespace
