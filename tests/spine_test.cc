// SPDX-License-Identifier: MIT
// The daemon's start-up, event loop, rediscovery pass and stop, run as a
// program on a fresh simulated machine.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>

#include "tests/expected_output.h"
#include "tests/harness.h"

namespace {

// Index of the first trace line equal to line, or -1.
int Position(const std::vector<std::string>& trace, const std::string& line, int from = 0) {
  // The result counts from the start of trace even when from is above 0, so it can index trace
  // directly. Of equal lines the first one at or after from is taken, and -1 has to be ruled out
  // before the result is used as an index.
  auto found = std::find(trace.begin() + from, trace.end(), line);
  return found == trace.end() ? -1 : static_cast<int>(found - trace.begin());
}

// Pairs a Linux signal with the trace line the daemon must produce for it. The numbers differ:
// SIGINT is expected as "signal 1" and SIGQUIT as "signal 4".
struct StopCase {
  int signal;
  const char* traced;
};

class StopSignal : public testing::TestWithParam<StopCase> {};

TEST_P(StopSignal, StopsWhileWaitingInOrder) {
  SimMachine machine;
  Daemon daemon(machine, {});
  // The signal must find the daemon already in its event loop; sent earlier, it could land in
  // start-up and the trace below would not match.
  ASSERT_TRUE(WaitUntilWaiting(machine));
  daemon.Signal(GetParam().signal);
  EXPECT_EQ(daemon.ExitCode(), 0);
  EXPECT_EQ(daemon.Stdout(), kBanner + kStarted + kTerminating);
  EXPECT_EQ(daemon.Stderr(), "");
  // The whole trace is compared, so an extra, missing or reordered call fails the test. Shutdown
  // mirrors start-up: the notification goes before the semaphores it was registered with,
  // semaphore 2 closes before 1, and the exception handler, set first, is removed last.
  EXPECT_EQ(machine.Trace(), (std::vector<std::string>{
                                 "DosSetExceptionHandler = 0",
                                 "UsbQueryNumberDevices -> 0 = 0",
                                 "DosCreateEventSem 0x1001 -> 1 = 0",
                                 "DosCreateEventSem 0x1000 -> 2 = 0",
                                 "UsbRegisterChangeNotification 1 2 = 0",
                                 "DosWaitEventSem 1 -1 ...",
                                 GetParam().traced,
                                 "DosAcknowledgeSignalException 4 = 0",
                                 "UsbDeregisterNotification = 0",
                                 "DosCloseEventSem 2 = 0",
                                 "DosCloseEventSem 1 = 0",
                                 "DosUnsetExceptionHandler = 0",
                             }));
}

// SIGTERM and SIGHUP are both expected as "signal 3", so their two runs must leave identical
// traces.
INSTANTIATE_TEST_SUITE_P(CtrlCBreakAndKill, StopSignal,
                         testing::Values(StopCase{SIGINT, "signal 1"}, StopCase{SIGQUIT, "signal 4"},
                                         StopCase{SIGTERM, "signal 3"}, StopCase{SIGHUP, "signal 3"}));

TEST(Spine, AttachRunsOnePassAfterTheSettleDelay) {
  SimMachine machine;
  Daemon daemon(machine, {});
  ASSERT_TRUE(PlugAndWaitForThePass(machine));
  daemon.Signal(SIGINT);
  EXPECT_EQ(daemon.ExitCode(), 0);
  EXPECT_EQ(daemon.Stdout(), kBanner + kStarted + kRefreshing + Added('E') + kTerminating);

  std::vector<std::string> trace = machine.Trace();
  int wait = Position(trace, "DosWaitEventSem 1 -1 ...");
  ASSERT_GE(wait, 0);
  // The end iterator is exclusive: with the first wait at index 5, this takes entries 6 to 14, the
  // nine lines listed below. Adding a line to that list means raising the 10 as well.
  std::vector<std::string> pass(trace.begin() + wait + 1, trace.begin() + wait + 10);
  // The drive letters are queried on both sides of the rediscovery, and the difference between C
  // and CE is what makes E new. The path query on E follows, and the closing wait shows the daemon
  // back in its loop.
  EXPECT_EQ(pass, (std::vector<std::string>{
                      "DosSleep 600 ...",
                      "DosBeep 300 100 ...",
                      "DosBeep 100 100 ...",
                      "DosQueryCurrentDisk -> C = 0",
                      kPassDone,
                      "DosQueryCurrentDisk -> CE = 0",
                      "DosError 0 = 0",
                      "DosQueryPathInfo E:\\ 1 24 = 0",
                      "DosWaitEventSem 1 -1 ...",
                  }));
}

TEST(Spine, AttachesDuringAPassCauseExactlyOneMorePass) {
  SimMachine machine;
  // The hold has to be in place before the first plug, so that the first pass stops inside the
  // call and the later plugs surely fall within it.
  ASSERT_EQ(machine.Sim({"hold", "Rediscover_PRMs"}), 0);
  Daemon daemon(machine, {});
  ASSERT_TRUE(WaitUntilWaiting(machine));
  ASSERT_EQ(machine.Sim({"plug", "first", "E"}), 0);
  ASSERT_TRUE(machine.WaitForTrace("Rediscover_PRMs held"));
  // These three plugs bring no letters, so the pass they cause prints its refreshing line and
  // reports no drive.
  for (const char* name : {"second", "third", "fourth"}) ASSERT_EQ(machine.Sim({"plug", name}), 0);
  ASSERT_EQ(machine.Sim({"release", "Rediscover_PRMs"}), 0);
  // The first wait is the one after start-up and each pass ends in another, so the third means
  // that two passes are over.
  ASSERT_TRUE(WaitUntilWaiting(machine, 3));
  daemon.Signal(SIGINT);
  EXPECT_EQ(daemon.ExitCode(), 0);
  // Four plugs make two passes: one for the first plug, and one shared by the three that came
  // while it was held.
  EXPECT_EQ(machine.CountInTrace(kPassDone), 2);
  EXPECT_EQ(daemon.Stdout(), kBanner + kStarted + kRefreshing + Added('E') + kRefreshing + kTerminating);
}

TEST(Spine, DetachCausesNoPass) {
  SimMachine machine;
  Daemon daemon(machine, {});
  ASSERT_TRUE(WaitUntilWaiting(machine));
  ASSERT_EQ(machine.Sim({"plug", "stick", "E"}), 0);
  ASSERT_TRUE(WaitUntilWaiting(machine, 2));
  ASSERT_EQ(machine.Sim({"unplug", "stick"}), 0);
  // A fresh letter tells this attach's report apart from the first one's: the second pass must add
  // F and must not name E again.
  ASSERT_EQ(machine.Sim({"plug", "other", "F"}), 0);
  ASSERT_TRUE(WaitUntilWaiting(machine, 3));
  daemon.Signal(SIGINT);
  EXPECT_EQ(daemon.ExitCode(), 0);
  // A pass for the detach would have left the attach's post for a third.
  EXPECT_EQ(machine.CountInTrace(kPassDone), 2);
  EXPECT_EQ(daemon.Stdout(),
            kBanner + kStarted + kRefreshing + Added('E') + kRefreshing + Added('F') + kTerminating);
}

TEST(Spine, BreaksDuringAPassAreEachTakenAndStopOnce) {
  SKIP_IF_MISSING(MissingProc());
  SimMachine machine;
  Daemon daemon(machine, {});
  ASSERT_TRUE(PlugIntoAHeldPass(machine, {"E"}));
  // Two different signals are needed, because a standard signal that is already pending is not
  // queued again: a second SIGINT would merge with the first.
  daemon.Signal(SIGQUIT);
  ASSERT_TRUE(daemon.WaitUntilPending(SIGQUIT));
  daemon.Signal(SIGINT);
  ASSERT_TRUE(daemon.WaitUntilPending(SIGINT));
  // A held call takes no signal: both wait until it has returned.
  EXPECT_EQ(machine.CountInTrace("signal 1") + machine.CountInTrace("signal 4"), 0);
  ASSERT_EQ(machine.Sim({"release", "Rediscover_PRMs"}), 0);
  EXPECT_EQ(daemon.ExitCode(), 0);
  // Both terminating lines come before the report of E: the signals are taken once the held call
  // returns, and the pass still finishes its report.
  EXPECT_EQ(daemon.Stdout(), kBanner + kStarted + kRefreshing + kTerminating + kTerminating + Added('E'));
  EXPECT_EQ(machine.CountInTrace("UsbDeregisterNotification = 0"), 1);
  // The one wait is that from before the plug; after the interrupted pass the daemon must leave
  // its loop without waiting again.
  EXPECT_EQ(machine.CountInTrace("DosWaitEventSem 1 -1 ..."), 1);
}

// Handles left closed by the parent must not be taken by the daemon's own
// files, or its output would land in them.
TEST(Spine, ClosedOutputHandlesWriteIntoNoFileOfTheDaemon) {
  SimMachine machine;
  // The failing call makes the pass write an error line, which gives the search for ERROR in the
  // trace something to catch.
  ASSERT_EQ(machine.Sim({"fail", "Rediscover_PRMs", "5"}), 0);
  std::string log = machine.folder() + "/velmorand.log";
  Daemon daemon(machine, {"-l", log}, {}, "", true);
  ASSERT_TRUE(PlugAndWaitForThePass(machine));
  daemon.Signal(SIGINT);
  EXPECT_EQ(daemon.ExitCode(), 0);
  // The log is expected to hold neither the banner nor the terminating line.
  EXPECT_EQ(ReadFile(log), kStarted + kRefreshing + Added('E'));
  std::string trace = ReadFile(machine.folder() + "/trace");
  // The trace is searched as raw text, so stray output is found even where it is joined to a trace
  // line.
  EXPECT_EQ(trace.find("ERROR"), std::string::npos);
  EXPECT_EQ(trace.find("VELMORAND"), std::string::npos);
}

struct StartFailure {
  // Used as the suffix of the test's name, so it must be unique within the suite and made of
  // letters, digits or underscores.
  const char* name;
  std::vector<std::string> fault;  // os2sim fail arguments
  std::vector<std::string> args;
  std::string stdoutBytes;
  std::string stderrBytes;
  bool unregisters;  // the handler was installed and is removed again
};

class StartUpFailure : public testing::TestWithParam<StartFailure> {};

TEST_P(StartUpFailure, EndsWithItsErrorLineAndExitCodeOne) {
  const StartFailure& c = GetParam();
  SimMachine machine;
  std::vector<std::string> fail = {"fail"};
  fail.insert(fail.end(), c.fault.begin(), c.fault.end());
  ASSERT_EQ(machine.Sim(fail), 0);
  Daemon daemon(machine, c.args);
  EXPECT_EQ(daemon.ExitCode(), 1);
  EXPECT_EQ(daemon.Stdout(), c.stdoutBytes);
  EXPECT_EQ(daemon.Stderr(), c.stderrBytes);
  // An exact count also catches a handler that is removed twice, or removed though it was never
  // installed.
  EXPECT_EQ(machine.CountInTrace("DosUnsetExceptionHandler = 0"), c.unregisters ? 1 : 0);
  // Each of these faults strikes before the registration, so no successful one may be traced.
  EXPECT_EQ(machine.CountInTrace("UsbRegisterChangeNotification 1 2 = 0"), 0);
}

// The cases follow the order of start-up. DeviceCount passes -? and still expects empty output,
// which fixes the device query ahead of both the banner and the switches. The trailing "1" in
// RemovedSemaphore lets one eventfd call succeed, so the second semaphore fails instead of the
// first.
INSTANTIATE_TEST_SUITE_P(
    EachStep, StartUpFailure,
    testing::Values(
        StartFailure{"Handler",
                     {"signalfd", "EINVAL"},
                     {},
                     "",
                     "ERROR: DosSetExceptionHandler error: return code = 87\r\n",
                     false},
        StartFailure{"DeviceCount",
                     {"UsbQueryNumberDevices", "5"},
                     {"-?"},
                     "",
                     "ERROR: can`t query number devices, rc=5",
                     true},
        StartFailure{
            "AddedSemaphore", {"eventfd", "ENOMEM"}, {}, kBanner, "ERROR: Can`t create event sem.\r\n", true},
        StartFailure{"RemovedSemaphore",
                     {"eventfd", "ENOMEM", "1"},
                     {},
                     kBanner,
                     "ERROR: Can`t create event sem.\r\n",
                     true}),
    [](const testing::TestParamInfo<StartFailure>& p) { return p.param.name; });

struct RegistrationFault {
  const char* name;
  std::vector<std::string> fault;  // os2sim fail arguments
  // The code expected in the message, which need not resemble the fault: a mkfifo refused with
  // EACCES is reported as 5, an eventfd failing with EMFILE as 4.
  const char* code;
};

class FailedRegistration : public testing::TestWithParam<RegistrationFault> {};

// Said once on standard error, then the daemon runs on until a break.
TEST_P(FailedRegistration, IsReportedWithItsCodeAndTheDaemonStillStartsAndStops) {
  SimMachine machine;
  std::vector<std::string> fail = {"fail"};
  fail.insert(fail.end(), GetParam().fault.begin(), GetParam().fault.end());
  ASSERT_EQ(machine.Sim(fail), 0);
  Daemon daemon(machine, {});
  ASSERT_TRUE(WaitUntilWaiting(machine));
  daemon.Signal(SIGINT);
  EXPECT_EQ(daemon.ExitCode(), 0);
  EXPECT_EQ(daemon.Stdout(), kBanner + kStarted + kTerminating);
  EXPECT_EQ(daemon.Stderr(),
            std::string("ERROR: UsbRegisterChangeNotification returned ") + GetParam().code + "\r\n");
}

// NoStopDescriptor lets two eventfd calls through for the two semaphores, so the third, made
// during registration, is the one that fails.
INSTANTIATE_TEST_SUITE_P(
    Faults, FailedRegistration,
    testing::Values(RegistrationFault{"TheStackRefuses", {"UsbRegisterChangeNotification", "5"}, "5"},
                    RegistrationFault{"NoEventFifo", {"mkfifo", "EACCES"}, "5"},
                    RegistrationFault{"NoStopDescriptor", {"eventfd", "EMFILE", "2"}, "4"}),
    [](const testing::TestParamInfo<RegistrationFault>& p) { return p.param.name; });

TEST(Spine, FailedAcknowledgementReportsAndLeavesTheSignalToTheSystem) {
  SimMachine machine;
  ASSERT_EQ(machine.Sim({"fail", "DosAcknowledgeSignalException", "5"}), 0);
  Daemon daemon(machine, {});
  ASSERT_TRUE(WaitUntilWaiting(machine));
  daemon.Signal(SIGTERM);
  // The raw wait status is needed here, since a process ended by a signal has no exit code.
  int status = daemon.Wait();
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_EQ(daemon.Stderr(), "ERROR: DosAcknowledgeSignalException: return code = 5\r\n");
  // The signal's default action ends the process at once, so the orderly shutdown, deregistration
  // included, does not run.
  EXPECT_EQ(machine.CountInTrace("UsbDeregisterNotification = 0"), 0);
}

// Standard output redirected to a file is block-buffered: a signal that ends
// the process still leaves the file with what the daemon had written.
TEST(Spine, ASignalNobodyTakesStillWritesOutWhatStandardOutputHeld) {
  // Each signal ends its daemon, so every round needs a new machine and a new daemon.
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SimMachine machine;
    ASSERT_EQ(machine.Sim({"fail", "DosAcknowledgeSignalException", "6"}), 0);
    Daemon daemon(machine, {});
    ASSERT_TRUE(WaitUntilWaiting(machine));
    daemon.Signal(signal);
    int status = daemon.Wait();
    ASSERT_TRUE(WIFSIGNALED(status)) << signal;
    EXPECT_EQ(WTERMSIG(status), signal);
    // A signal's default action flushes no stdio buffers, so this text reaches the file only if
    // the daemon writes it out beforehand. The terminating line is absent because the
    // acknowledgement failed.
    EXPECT_EQ(daemon.Stdout(), kBanner + kStarted) << signal;
    EXPECT_EQ(daemon.Stderr(), "ERROR: DosAcknowledgeSignalException: return code = 6\r\n");
  }
}

// One pass on a machine prepared by os2sim commands; returns stdout.
struct PassCase {
  const char* name;
  std::vector<std::vector<std::string>> before;  // run before the daemon starts
  std::vector<std::string> plug;
  std::string reported;  // the pass's stdout lines after "Refreshing LVM."
  std::string stderrBytes;
};

class Pass : public testing::TestWithParam<PassCase> {};

TEST_P(Pass, ReportsExactlyTheLettersThatCameIntoUse) {
  const PassCase& c = GetParam();
  SimMachine machine;
  // Letters assigned here are in use before the daemon starts, and so belong to the state the pass
  // compares against.
  for (const auto& command : c.before) ASSERT_EQ(machine.Sim(command), 0);
  Daemon daemon(machine, {});
  ASSERT_TRUE(PlugAndWaitForThePass(machine, c.plug));
  daemon.Signal(SIGINT);
  EXPECT_EQ(daemon.ExitCode(), 0);
  EXPECT_EQ(daemon.Stdout(), kBanner + kStarted + kRefreshing + c.reported + kTerminating);
  EXPECT_EQ(daemon.Stderr(), c.stderrBytes);
}

// Plugging G before E still reports E first, so the order is by letter and not by arrival. Of A, B
// and Z, Z alone is reported. With F assigned beforehand, a stick on E reports E alone. A
// rediscovery that returns 5 adds an error line but does not suppress the report of E.
INSTANTIATE_TEST_SUITE_P(
    Drives, Pass,
    testing::Values(
        PassCase{"NothingNew", {}, {"plug", "hub"}, "", ""},
        PassCase{"TwoNewInAscendingOrder", {}, {"plug", "stick", "G", "E"}, Added('E') + Added('G'), ""},
        PassCase{"FloppyLettersNeverZLast", {}, {"plug", "stick", "A", "B", "Z"}, Added('Z'), ""},
        PassCase{"LetterInUseBeforeIsNotNew", {{"assign", "F"}}, {"plug", "stick", "E"}, Added('E'), ""},
        PassCase{"LvmErrorStillReports",
                 {{"fail", "Rediscover_PRMs", "5"}},
                 {"plug", "stick", "E"},
                 Added('E'),
                 "ERROR: Rediscover_PRMs returned 5\r\n"}),
    [](const testing::TestParamInfo<PassCase>& p) { return p.param.name; });

TEST(Spine, TwoNewDrivesAreProbedEachRightAfterItsReport) {
  SimMachine machine;
  Daemon daemon(machine, {});
  ASSERT_TRUE(PlugAndWaitForThePass(machine, {"plug", "stick", "G", "E"}));
  daemon.Signal(SIGINT);
  EXPECT_EQ(daemon.ExitCode(), 0);
  std::vector<std::string> trace = machine.Trace();
  int e = Position(trace, "DosQueryPathInfo E:\\ 1 24 = 0");
  int g = Position(trace, "DosQueryPathInfo G:\\ 1 24 = 0");
  ASSERT_GE(e, 0);
  // This also proves that G was probed at all: a missing line gives -1, which cannot exceed an e
  // of 0 or more.
  EXPECT_GT(g, e);
}

}  // namespace
