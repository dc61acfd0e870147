// The daemon's start-up, event loop, rediscovery pass and stop, run as a
// program on a fresh simulated machine.
#include <gtest/gtest.h>
#include <signal.h>

#include "tests/harness.h"

namespace {

const std::string kBanner = "VELMORAND version 0.0.2\r\n";
const std::string kStarted = "VELMORAND started. Waitig for the event.\r\n";
const std::string kRefreshing = "Refreshing LVM.\r\n";

TEST(Spine, StartsWaitsAndStopsOnBreak) {
  SimMachine machine;
  Daemon daemon(machine, {});
  ASSERT_TRUE(WaitUntilWaiting(machine));
  daemon.Signal(SIGQUIT);
  EXPECT_EQ(daemon.ExitCode(), 0);
  EXPECT_EQ(daemon.Stdout(), kBanner + kStarted + "Terminating program\r\n");
  EXPECT_EQ(daemon.Stderr(), "");
  EXPECT_EQ(machine.Trace(), (std::vector<std::string>{
                                 "DosSetExceptionHandler = 0",
                                 "UsbQueryNumberDevices -> 0 = 0",
                                 "DosCreateEventSem 0x1001 -> 1 = 0",
                                 "DosCreateEventSem 0x1000 -> 2 = 0",
                                 "UsbRegisterChangeNotification 1 2 = 0",
                                 "DosWaitEventSem 1 -1 ...",
                                 "signal 4",
                                 "DosAcknowledgeSignalException 4 = 0",
                                 "UsbDeregisterNotification = 0",
                                 "DosCloseEventSem 2 = 0",
                                 "DosCloseEventSem 1 = 0",
                                 "DosUnsetExceptionHandler = 0",
                             }));
}

}  // namespace
