// SPDX-License-Identifier: MIT
// The root probe of each new drive and, with -c, the disk check of a drive
// whose root cannot be read, run through the command interpreter.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "tests/expected_output.h"
#include "tests/harness.h"

namespace {

// Runs the daemon on a simulated machine, plugs in sticks and compares its output, call trace and
// side effects with what the root probe and the optional disk check must leave. The interpreter
// that runs the check is chosen through the environment and the current folder, so its exit code,
// or a file it writes, shows whether and how it was called. Except for the last test, which
// signals in the middle of a check, the order is the same: prepare the machine, start the daemon,
// plug, wait for the pass to end, signal, and read the output after the exit.
const std::string kHead = kBanner + kStarted + kRefreshing;

// Plugs a stick with the given volumes and returns once its pass is over.
void PlugAndWait(SimMachine& machine, std::vector<std::string> volumes) {
  std::vector<std::string> plug = {"plug", "stick"};
  plug.insert(plug.end(), volumes.begin(), volumes.end());
  // A failed ASSERT leaves only this helper; the calling test still goes on to signal the daemon
  // and check how it ended.
  ASSERT_TRUE(PlugAndWaitForThePass(machine, plug));
}

struct CheckCase {
  const char* name;
  std::vector<std::string> args;
  // A "!" after the letter makes the probe of that root fail, which is what leads to a check when
  // -c is given.
  std::vector<std::string> volumes;
  std::string interpreterBody;  // empty: the simulated machine's CMD.EXE as COMSPEC
  int chkdskFault;              // exit code of the machine's chkdsk, 0: it repairs
  std::string reported;         // stdout after "Refreshing LVM."
};

class Check : public testing::TestWithParam<CheckCase> {};

TEST_P(Check, ReportsTheOutcomeThroughTheMessagePath) {
  const CheckCase& c = GetParam();
  SimMachine machine;
  if (c.chkdskFault != 0) {
    // The fault has to be in place before the plug, because the check runs within the pass that
    // the plug sets off.
    ASSERT_EQ(machine.Sim({"fail", "chkdsk", std::to_string(c.chkdskFault)}), 0);
  }
  std::string comspec = c.interpreterBody.empty()
                            ? std::string(INTERPRETER_BINARY)
                            : StandInInterpreter(machine.folder() + "/bin", c.interpreterBody);
  Daemon daemon(machine, c.args, {{"COMSPEC", comspec}});
  PlugAndWait(machine, c.volumes);
  daemon.Signal(SIGINT);
  EXPECT_EQ(daemon.ExitCode(), 0);
  EXPECT_EQ(daemon.Stdout(), kHead + c.reported + kTerminating);
  EXPECT_EQ(daemon.Stderr(), "");
}

// CleanWithSwitch would report rc 7 if the check ran although the root can be read. A killed
// interpreter and one that exits with 99 give the same line, with rc 99. TwoDirtyInOrder plugs G
// before E yet expects E first, since the pass walks the drive map upwards from C:, and the check
// of E ends before G is announced.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, Check,
    testing::Values(
        CheckCase{"DirtyWithoutSwitch", {}, {"E!"}, "", 0, Added('E')},
        CheckCase{"CleanWithSwitch", {"-c"}, {"E"}, "exit 7", 0, Added('E')},
        CheckCase{"Repaired", {"-c"}, {"E!"}, "", 0, Added('E') + Checking('E') + Checked('E')},
        CheckCase{"CheckerFails", {"-c"}, {"E!"}, "", 3, Added('E') + Checking('E') + CheckFailed('E', 3)},
        CheckCase{"InterpreterKilled",
                  {"-c"},
                  {"E!"},
                  "kill -KILL $$",
                  0,
                  Added('E') + Checking('E') + CheckFailed('E', 99)},
        CheckCase{"InterpreterExits99",
                  {"-c"},
                  {"E!"},
                  "exit 99",
                  0,
                  Added('E') + Checking('E') + CheckFailed('E', 99)},
        CheckCase{"TwoDirtyInOrder",
                  {"-c"},
                  {"G!", "E!"},
                  "",
                  0,
                  Added('E') + Checking('E') + Checked('E') + Added('G') + Checking('G') + Checked('G')}),
    [](const testing::TestParamInfo<CheckCase>& p) { return p.param.name; });

TEST(Check, RepairedVolumeAnswersAndTheLogHoldsTheCheckLines) {
  SimMachine machine;
  std::string log = machine.folder() + "/velmorand.log";
  Daemon daemon(machine, {"-c", "-l", log}, {{"COMSPEC", INTERPRETER_BINARY}});
  PlugAndWait(machine, {"E!"});
  daemon.Signal(SIGINT);
  EXPECT_EQ(daemon.ExitCode(), 0);
  // The banner and the closing message are absent here: they go to standard output but not to the
  // log.
  EXPECT_EQ(ReadFile(log), "VELMORAND started. Waitig for the event.\r\nRefreshing LVM.\r\n" + Added('E') +
                               Checking('E') + Checked('E'));
  // The machine's own state proves that the volume was repaired, not merely reported as checked.
  EXPECT_NE(ReadFile(machine.folder() + "/state").find("volume E stick mounted clean"), std::string::npos);
}

TEST(Check, InterpreterGetsSlashCAndTheCommandLineAlone) {
  SimMachine machine;
  std::string seen = machine.folder() + "/seen";
  // The script prints a bar after each argument it receives, so the file shows where one argument
  // ends and the next begins.
  std::string comspec = StandInInterpreter(machine.folder() + "/bin", "printf '%s|' \"$@\" > " + seen);
  Daemon daemon(machine, {"-c"}, {{"COMSPEC", comspec}});
  PlugAndWait(machine, {"E!"});
  daemon.Signal(SIGINT);
  EXPECT_EQ(daemon.ExitCode(), 0);
  // Two bars mean two arguments: the switch, and the whole command with its spaces and
  // redirections unsplit, which leaves ">nul" to the interpreter.
  EXPECT_EQ(ReadFile(seen), "/c|chkdsk E: /f >nul 2>nul|");
}

// Where the interpreter is looked for: COMSPEC when it names a file, else
// CMD.EXE in the current folder, else along PATH; -1 when there is none.
struct LookupCase {
  const char* name;
  bool comspecIsFolder;
  bool inCurrentFolder;  // CMD.EXE exiting 5 in the daemon's current folder
  bool onPath;           // CMD.EXE exiting 0 in a PATH folder
  std::string outcome;
};

class InterpreterLookup : public testing::TestWithParam<LookupCase> {};

TEST_P(InterpreterLookup, FindsTheFirstUsableOne) {
  const LookupCase& c = GetParam();
  SimMachine machine;
  // Folders a root daemon may take a program from.
  TrustedFolder trusted;
  if (trusted.path().empty()) GTEST_SKIP() << "no folder here that only root can change";
  std::string here = trusted.path() + "/here";
  std::string onPath = trusted.path() + "/path";
  std::filesystem::create_directories(here);
  std::filesystem::create_directories(onPath);
  // The exit codes tell the candidates apart: rc 5 in the output means the current folder's
  // CMD.EXE ran, and a "checked" line means the one on PATH did.
  if (c.inCurrentFolder) StandInInterpreter(here, "exit 5");
  if (c.onPath) StandInInterpreter(onPath, "exit 0");
  // Neither variable keeps the value of the environment the tests run in, so an interpreter
  // installed there cannot change the outcome.
  EnvChanges env = {{"COMSPEC", std::nullopt}, {"PATH", std::nullopt}};
  // The path exists but is a folder, so COMSPEC must be passed over and the search must go on.
  if (c.comspecIsFolder) env["COMSPEC"] = onPath;
  // The first entry does not exist; the search has to step over it to reach the second.
  if (c.onPath) env["PATH"] = "/nonexistent:" + onPath;
  Daemon daemon(machine, {"-c"}, env, here);
  PlugAndWait(machine, {"E!"});
  daemon.Signal(SIGINT);
  EXPECT_EQ(daemon.ExitCode(), 0);
  EXPECT_EQ(daemon.Stdout(), kHead + Added('E') + Checking('E') + c.outcome + kTerminating);
}

// With no candidate the check reports rc -1. In CurrentFolderBeforePath both exist, and rc 5 shows
// that the search stopped at the current folder.
INSTANTIATE_TEST_SUITE_P(
    Places, InterpreterLookup,
    testing::Values(LookupCase{"NoneAnywhere", false, false, false, CheckFailed('E', -1)},
                    LookupCase{"ComspecFolderThenPath", true, false, true, Checked('E')},
                    LookupCase{"CurrentFolderBeforePath", false, true, true, CheckFailed('E', 5)}),
    [](const testing::TestParamInfo<LookupCase>& p) { return p.param.name; });

// A privileged daemon runs no CMD.EXE from the current folder or PATH that
// another user could have put there or could still change.
struct UntrustedCase {
  const char* name;
  bool onPath;           // else in the daemon's current folder
  std::string userOwns;  // "file", "folder" (the interpreter's), "parent" (the folder above it), or ""
  mode_t fileMode;
};

class UntrustedInterpreter : public testing::TestWithParam<UntrustedCase> {};

TEST_P(UntrustedInterpreter, IsNotRunByARootDaemon) {
  const UntrustedCase& c = GetParam();
  // Only root can give files to another user below, and the daemon must itself run as root for the
  // rule to apply.
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  SimMachine machine;
  TrustedFolder trusted;
  if (trusted.path().empty()) GTEST_SKIP() << "no folder here that only root can change";
  std::string parent = trusted.path() + "/parent";
  std::string folder = parent + "/bin";
  std::string ran = trusted.path() + "/ran";
  // If this script ran, it would leave the marker file and exit 0, so both the output and the
  // folder would show it.
  std::string interpreter = StandInInterpreter(folder, ": > '" + ran + "'\nexit 0");
  // The mode is set after creation because chmod, unlike file creation, is not narrowed by the
  // umask.
  chmod(interpreter.c_str(), c.fileMode);
  constexpr uid_t kUser = 65534;  // nobody
  std::map<std::string, std::string> paths = {{"file", interpreter}, {"folder", folder}, {"parent", parent}};
  // An empty userOwns leaves every owner as it is, so the file's mode is then the only thing that
  // can rule the interpreter out.
  if (!c.userOwns.empty()) {
    ASSERT_EQ(chown(paths[c.userOwns].c_str(), kUser, kUser), 0);
  }
  // For the PATH cases the daemon starts in a folder without a CMD.EXE, so the only candidate is
  // the one on PATH.
  std::string here = c.onPath ? trusted.path() : folder;
  EnvChanges env = {{"COMSPEC", std::nullopt}, {"PATH", std::nullopt}};
  if (c.onPath) env["PATH"] = folder;
  Daemon daemon(machine, {"-c"}, env, here);
  PlugAndWait(machine, {"E!"});
  daemon.Signal(SIGINT);
  EXPECT_EQ(daemon.ExitCode(), 0);
  // The refusal looks the same as finding no interpreter at all: rc -1.
  EXPECT_EQ(daemon.Stdout(), kHead + Added('E') + Checking('E') + CheckFailed('E', -1) + kTerminating);
  EXPECT_FALSE(std::filesystem::exists(ran));
}

// Each row departs from root-only control in one respect: the owner of the file, of its folder or
// of the folder above, or, with 0757 in place of 0755, write permission for other users.
INSTANTIATE_TEST_SUITE_P(Owners, UntrustedInterpreter,
                         testing::Values(UntrustedCase{"UsersFileHere", false, "file", 0755},
                                         UntrustedCase{"UsersFolderHere", false, "folder", 0755},
                                         UntrustedCase{"UsersFolderAboveOnPath", true, "parent", 0755},
                                         UntrustedCase{"WritableByOthersOnPath", true, "", 0757}),
                         [](const testing::TestParamInfo<UntrustedCase>& p) { return p.param.name; });

TEST(Check, HardErrorsGoOffBeforeTheFirstProbeAndStayOff) {
  SimMachine machine;
  Daemon daemon(machine, {});
  PlugAndWait(machine, {"E", "F!"});
  ASSERT_EQ(machine.Sim({"plug", "second", "G"}), 0);
  // The daemon waits once before the first plug and once after each pass, so the third wait means
  // that the second pass is over.
  ASSERT_TRUE(WaitUntilWaiting(machine, 3));
  daemon.Signal(SIGINT);
  EXPECT_EQ(daemon.ExitCode(), 0);
  std::vector<std::string> probes;
  for (const std::string& line : machine.Trace()) {
    if (line.rfind("DosError", 0) == 0 || line.rfind("DosQueryPathInfo", 0) == 0) probes.push_back(line);
  }
  // Each probe follows its own DosError 0, and no call turns the pop-ups on again, even between
  // passes. The failed probe of F: gives 31 but no check, as -c is not set. The second pass probes
  // G: alone because E: and F: were already in use.
  EXPECT_EQ(probes, (std::vector<std::string>{
                        "DosError 0 = 0",
                        "DosQueryPathInfo E:\\ 1 24 = 0",
                        "DosError 0 = 0",
                        "DosQueryPathInfo F:\\ 1 24 = 31",
                        "DosError 0 = 0",
                        "DosQueryPathInfo G:\\ 1 24 = 0",
                    }));
}

TEST(Check, ConsoleBreakDuringACheckIsTakenAfterItAndSparesTheChecker) {
  SimMachine machine;
  std::string bin = machine.folder() + "/bin";
  std::string comspec = WaitingInterpreter(bin);
  Daemon daemon(machine, {"-c"}, {{"COMSPEC", comspec}});
  // PlugAndWait cannot serve here: the pass does not end until the interpreter is let go further
  // down.
  ASSERT_TRUE(WaitUntilWaiting(machine));
  ASSERT_EQ(machine.Sim({"plug", "stick", "E!"}), 0);
  // The signal must not be sent before the interpreter runs, or the break would not fall within
  // the check.
  ASSERT_TRUE(WaitForFile(bin + "/started"));
  daemon.SignalConsole(SIGINT);
  WriteFile(bin + "/go", "");
  EXPECT_EQ(daemon.ExitCode(), 0);
  // The closing message precedes the "checked" line, so the break took effect before the result
  // was reported, and the pass still finished its report. An interpreter killed by the break would
  // have given rc 99 instead.
  EXPECT_EQ(daemon.Stdout(), kHead + Added('E') + Checking('E') + kTerminating + Checked('E'));
}

}  // namespace
