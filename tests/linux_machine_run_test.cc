// The daemon on the real Linux machine of the build computer: OS2_MACHINE
// unset, its folders below a test folder. Without a USB stick it starts,
// waits and stops on a break like on any machine.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/expected_output.h"
#include "tests/harness.h"

namespace {

// The real machine has no trace: the start message says it waits.
bool WaitForOutput(const Daemon& daemon, const std::string& bytes) {
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (daemon.Stdout() != bytes) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(LinuxMachineRun, StartsWaitsAndStopsOnABreak) {
  SimMachine scratch;  // only a folder for the output and the machine's tables
  for (int signal : {SIGINT, SIGTERM}) {
    Daemon daemon(scratch, {"-s", "-n"},
                  {{"OS2_MACHINE", std::nullopt}, {"OS2_LINUX_ROOT", scratch.folder() + "/root"}});
    // Line-buffered on a terminal only: the banner shows once the daemon ends,
    // so wait for the process to block instead.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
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
