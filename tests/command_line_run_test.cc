// SPDX-License-Identifier: MIT
// The switches seen from outside: the built daemon run on a fresh simulated
// machine, its output bytes, its exit code and the trace of its calls.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/expected_output.h"
#include "tests/harness.h"

namespace {

// Starts the built daemon with various switches and judges it by its output bytes, exit code, log
// and call trace. Refused or help command lines must end before any semaphore is created; the
// other runs reach the wait for a device, where a plug or a signal drives them on. The trace gives
// the order of calls and the length of sleeps, which the output does not show. Standard output is
// compared after the daemon's exit, since redirected output is held back until then.
const std::string kAddedE = Added('E');
// The attributes are DC_SEM_SHARED and DCE_AUTORESET together, 0x0001 + 0x1000. This first
// semaphore marks the point where the daemon begins to set up its wait.
const std::string kStarting = "DosCreateEventSem 0x1001 -> 1 = 0";

// Gives the index of the first line that matches in full, or -1. As -1 sorts before every real
// index, a caller that compares two positions must first make sure the earlier line exists.
int Position(const std::vector<std::string>& trace, const std::string& line) {
  auto found = std::find(trace.begin(), trace.end(), line);
  return found == trace.end() ? -1 : static_cast<int>(found - trace.begin());
}

struct UsageCase {
  const char* name;
  std::vector<std::string> args;
  std::string stderrBytes;
  int exitCode;  // 0 for help, 1 for a command line that was refused
};

class UsageExit : public testing::TestWithParam<UsageCase> {};

TEST_P(UsageExit, PrintsBannerAndUsageThenEndsWithItsExitCode) {
  SimMachine machine;
  Daemon daemon(machine, GetParam().args);
  EXPECT_EQ(daemon.ExitCode(), GetParam().exitCode);
  EXPECT_EQ(daemon.Stdout(), kBanner + kUsage);
  EXPECT_EQ(daemon.Stderr(), GetParam().stderrBytes);
  // No semaphore was created, so the run ended at the command line.
  EXPECT_EQ(machine.CountInTrace(kStarting), 0);
  // The exception handler is taken off exactly once on this early way out too.
  EXPECT_EQ(machine.CountInTrace("DosUnsetExceptionHandler = 0"), 1);
}

// Scanning stops at the first letter that ends the run: "-x?" is refused with exit code 1 and
// never reaches the help, while "-t 100 -?" takes the delay and then ends with 0.
INSTANTIATE_TEST_SUITE_P(
    HelpAndErrors, UsageExit,
    testing::Values(
        UsageCase{"Help", {"-?"}, "", 0}, UsageCase{"SlashHelp", {"/?"}, "", 0},
        UsageCase{"HelpAfterADelay", {"-t", "100", "-?"}, "", 0},
        UsageCase{"HelpGroupedAfterAFlag", {"-n?"}, "", 0},
        UsageCase{"IllegalOption", {"-x"}, "velmorand.exe: illegal option -- x\n", 1},
        UsageCase{"IllegalAfterGoodOnes", {"-ns", "-x"}, "velmorand.exe: illegal option -- x\n", 1},
        UsageCase{"IllegalBeforeHelp", {"-x?"}, "velmorand.exe: illegal option -- x\n", 1},
        UsageCase{"ColonAsALetter", {"-:"}, "velmorand.exe: illegal option -- :\n", 1},
        UsageCase{"DoubleSlash", {"//"}, "velmorand.exe: illegal option -- /\n", 1},
        UsageCase{"MissingArgument", {"-n", "-l"}, "velmorand.exe: option requires an argument -- l\n", 1},
        UsageCase{"MissingDelay", {"-t"}, "velmorand.exe: option requires an argument -- t\n", 1}),
    [](const testing::TestParamInfo<UsageCase>& p) { return p.param.name; });

struct StartUpPassCase {
  const char* name;
  bool plugged;  // a device is attached before the daemon starts
  std::vector<std::string> args;
  bool pass;
};

class StartUpPass : public testing::TestWithParam<StartUpPassCase> {};

TEST_P(StartUpPass, RunsOnlyWithTheSwitchAndAnAttachedDevice) {
  const StartUpPassCase& c = GetParam();
  SimMachine machine;
  if (c.plugged) {
    // The stick is attached before the daemon starts, but E: still counts as new, because the
    // letter comes into use only when the volume manager is called.
    ASSERT_EQ(machine.Sim({"plug", "stick", "E"}), 0);
  }
  Daemon daemon(machine, c.args);
  ASSERT_TRUE(WaitUntilWaiting(machine));
  daemon.Signal(SIGINT);
  EXPECT_EQ(daemon.ExitCode(), 0);
  // With a pass, its messages come before the "started" line, the reverse of a pass set off by a
  // plug.
  std::string pass = c.pass ? kRefreshing + kAddedE : "";
  EXPECT_EQ(daemon.Stdout(), kBanner + pass + kStarted + kTerminating);
  std::vector<std::string> trace = machine.Trace();
  // The device count is the second call in the trace in every case, so it is asked for even
  // without the switch.
  EXPECT_EQ(Position(trace, c.plugged ? "UsbQueryNumberDevices -> 1 = 0" : "UsbQueryNumberDevices -> 0 = 0"),
            1);
  if (c.pass) {
    int done = Position(trace, kPassDone);
    // Without this check a missing line, at -1, would pass the comparison that follows.
    ASSERT_GE(done, 0);
    EXPECT_LT(done, Position(trace, kStarting));
    EXPECT_EQ(machine.CountInTrace(kPassDone), 1);
  } else {
    EXPECT_EQ(machine.CountInTrace(kPassDone), 0);
  }
  // The start-up pass has no settle delay.
  EXPECT_EQ(std::count_if(trace.begin(), trace.end(),
                          [](const std::string& l) { return l.rfind("DosSleep ", 0) == 0; }),
            0);
}

// NoDevice and NoSwitch each lack one of the two conditions, which shows that neither is enough
// alone.
INSTANTIATE_TEST_SUITE_P(Refresh, StartUpPass,
                         testing::Values(StartUpPassCase{"DeviceAttached", true, {"-s"}, true},
                                         StartUpPassCase{"SlashWithDeviceAttached", true, {"/s"}, true},
                                         StartUpPassCase{"NoDevice", false, {"-s"}, false},
                                         StartUpPassCase{"NoSwitch", true, {}, false}),
                         [](const testing::TestParamInfo<StartUpPassCase>& p) { return p.param.name; });

// Starts the daemon, plugs a stick with E:, and stops it after the pass.
void RunOnePass(SimMachine& machine, Daemon& daemon) {
  ASSERT_TRUE(PlugAndWaitForThePass(machine));
  daemon.Signal(SIGINT);
  EXPECT_EQ(daemon.ExitCode(), 0);
}

TEST(CommandLineRun, NoBeepPassSoundsNoTone) {
  SimMachine machine;
  Daemon daemon(machine, {"-n"});
  RunOnePass(machine, daemon);
  // Makes sure a pass took place; otherwise the absence of tones would prove nothing.
  EXPECT_EQ(machine.CountInTrace(kPassDone), 1);
  for (const std::string& line : machine.Trace()) EXPECT_NE(line.rfind("DosBeep", 0), 0u) << line;
  EXPECT_EQ(daemon.Stdout(), kBanner + kStarted + kRefreshing + kAddedE + kTerminating);
}

TEST(CommandLineRun, LogFileGetsTheProgressMessagesWithCrLf) {
  SimMachine machine;
  std::string log = machine.folder() + "/velmorand.log";
  Daemon daemon(machine, {"-l", log});
  RunOnePass(machine, daemon);
  // The log takes the messages from "started" on, without the banner and the closing message.
  EXPECT_EQ(ReadFile(log), kStarted + kRefreshing + kAddedE);
  EXPECT_EQ(daemon.Stdout(), kBanner + kStarted + kRefreshing + kAddedE + kTerminating);
}

TEST(CommandLineRun, LogPipeReaderGetsTheProgressMessages) {
  SimMachine machine;
  std::string fifo = machine.folder() + "/pipes/velmo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The reader must be there before the daemon opens its end, which does not wait for one.
  // O_NONBLOCK keeps this open from waiting for a writer in turn.
  int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  // The pipe name \PIPE\velmo corresponds to pipes/velmo in the machine's folder.
  Daemon daemon(machine, {"-l\\PIPE\\velmo"});
  RunOnePass(machine, daemon);
  // Every message was written whole before the daemon went on.
  std::string got;
  char chunk[512];
  // The daemon has ended, so all its messages are already in the pipe and the loop stops at end of
  // file.
  for (ssize_t n; (n = read(reader, chunk, sizeof chunk)) > 0;)
    got.append(chunk, static_cast<std::size_t>(n));
  close(reader);
  EXPECT_EQ(got, kStarted + kRefreshing + kAddedE);
}

struct DelayCase {
  const char* name;
  std::vector<std::string> args;
  std::string sleep;  // the settle delay's trace line
};

class SettleDelay : public testing::TestWithParam<DelayCase> {};

TEST_P(SettleDelay, IsTheTimeGivenToT) {
  SimMachine machine;
  Daemon daemon(machine, GetParam().args);
  ASSERT_TRUE(WaitUntilWaiting(machine));
  ASSERT_EQ(machine.Sim({"plug", "stick", "E"}), 0);
  // The trace line appears when the sleep begins, so even the longest delay can be checked without
  // sitting it out.
  ASSERT_TRUE(machine.WaitForTrace(GetParam().sleep));
  std::vector<std::string> trace = machine.Trace();
  // One attach leads to a single sleep, with no further one before the pass.
  EXPECT_EQ(std::count_if(trace.begin(), trace.end(),
                          [](const std::string& l) { return l.rfind("DosSleep ", 0) == 0; }),
            1);
  // A saturated delay would not end within the test; the harness kills it.
}

// A repeated -t replaces the earlier value. A negative number is raised to 0 for the sleep, text
// without digits counts as 0, and 99999999999 is cut to 2147483647, the largest 32-bit signed
// value.
INSTANTIATE_TEST_SUITE_P(
    Values, SettleDelay,
    testing::Values(DelayCase{"Separate", {"-t", "250"}, "DosSleep 250 ..."},
                    DelayCase{"LastWins", {"-t100", "/t", "250"}, "DosSleep 250 ..."},
                    DelayCase{"NegativeMeansNone", {"-t", "-5"}, "DosSleep 0 ..."},
                    DelayCase{"NotANumberMeansNone", {"-t", "abc"}, "DosSleep 0 ..."},
                    DelayCase{"OverflowSaturates", {"-t", "99999999999"}, "DosSleep 2147483647 ..."}),
    [](const testing::TestParamInfo<DelayCase>& p) { return p.param.name; });

}  // namespace
