// The daemon on the real Linux machine of the build computer: OS2_MACHINE
// unset, its folders below a test folder. Without a USB stick it starts,
// waits and stops on a break like on any machine.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/expected_output.h"
#include "tests/harness.h"

namespace {

// The real machine has no trace: the daemon waits once its notification
// thread runs and its main thread sleeps in poll.
bool WaitUntilBlocked(const Daemon& daemon) {
  std::string proc = "/proc/" + std::to_string(daemon.pid());
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    std::size_t threads = 0;
    std::error_code ignored;
    for (auto it = std::filesystem::directory_iterator(proc + "/task", ignored);
         it != std::filesystem::directory_iterator(); ++it) {
      threads++;
    }
    if (threads == 2 && ReadFile(proc + "/wchan").find("poll") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

TEST(LinuxMachineRun, StartsWaitsAndStopsOnABreak) {
  SimMachine scratch;  // only a folder for the output and the machine's tables
  for (int signal : {SIGINT, SIGTERM}) {
    Daemon daemon(scratch, {"-s", "-n"},
                  {{"OS2_MACHINE", std::nullopt}, {"OS2_LINUX_ROOT", scratch.folder() + "/root"}});
    ASSERT_TRUE(WaitUntilBlocked(daemon));
    daemon.Signal(signal);
    EXPECT_EQ(daemon.ExitCode(), 0);
    std::string out = daemon.Stdout();
    // With a USB device attached, -s runs a pass first; there is none here,
    // or it finds no volume of ours.
    EXPECT_TRUE(out == kBanner + kStarted + kTerminating ||
                out == kBanner + kRefreshing + kStarted + kTerminating)
        << out;
    EXPECT_EQ(daemon.Stderr(), "");
  }
}

}  // namespace
