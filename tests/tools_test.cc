// SPDX-License-Identifier: MIT
// The three programs as a user first meets them: --help and --version,
// velmorandctl beside a daemon on the simulated machine, its check of a
// settings file, and os2sim refusing to guess a machine.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/expected_output.h"
#include "tests/harness.h"
#include "tests/velmorandctl_tool.h"
#include "velmorand_version.h"

namespace {

namespace fs = std::filesystem;

struct ProgramRun {
  int code = -1;
  std::string out;
  std::string err;
};

// program ARGS... with argv[0] name, the environment changed by env, its
// output caught in files of folder.
ProgramRun RunProgram(const std::string& folder, const std::string& program, const std::string& name,
                      const std::vector<std::string>& args, const EnvChanges& env = {}) {
  std::string out = folder + "/program.out";
  std::string err = folder + "/program.err";
  pid_t pid = fork();
  if (pid == 0) {
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = open("/dev/null", O_RDONLY);
    if (o < 0 || e < 0 || in < 0) _exit(126);
    dup2(o, 1);
    dup2(e, 2);
    dup2(in, 0);
    for (const auto& [key, value] : env) {
      if (value) {
        setenv(key.c_str(), value->c_str(), 1);
      } else {
        unsetenv(key.c_str());
      }
    }
    std::vector<char*> argv = {const_cast<char*>(name.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  ProgramRun run;
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.code = WEXITSTATUS(status);
  run.out = ReadFile(out);
  run.err = ReadFile(err);
  return run;
}

TEST(Programs, AnswerHelpAndVersionOnStandardOutput) {
  SimMachine machine;
  const std::string version = " (VELMORAND) " VELMORAND_VERSION "\n";
  struct Case {
    std::string program;
    std::string name;
    std::vector<std::string> args;
    std::string outBegins;  // or the whole output, for --version
    bool whole;
  };
  const Case cases[] = {
      {VELMORAND_BINARY,
       "velmorand",
       {"--help"},
       "Usage: velmorand [-n] [-s] [-c] [-l LOG] [-t MSEC]\n",
       false},
      {VELMORAND_BINARY, "velmorand", {"--version"}, "velmorand" + version, true},
      {VELMORAND_BINARY, "velmorand", {"--version", "-n"}, "velmorand" + version, true},
      {kTool, "velmorandctl", {"--help"}, "Usage: velmorandctl list [--json]\n", false},
      {kTool, "velmorandctl", {"eject", "--help"}, "Usage: velmorandctl list [--json]\n", false},
      {kTool, "velmorandctl", {"-h"}, "Usage: velmorandctl list [--json]\n", false},
      {kTool, "velmorandctl", {"--version"}, "velmorandctl" + version, true},
      {kTool, "velmorandctl", {"-V"}, "velmorandctl" + version, true},
      {OS2SIM_BINARY, "os2sim", {"--help"}, "usage: os2sim [--machine DIR] VERB [ARGS]\n", false},
      {OS2SIM_BINARY, "os2sim", {"help"}, "usage: os2sim [--machine DIR] VERB [ARGS]\n", false},
      {OS2SIM_BINARY, "os2sim", {"--version"}, "os2sim" + version, true},
  };
  for (const Case& c : cases) {
    // Neither looks at a machine: the real one is never touched.
    ProgramRun run = RunProgram(machine.folder(), c.program, c.name, c.args, {{"OS2_MACHINE", std::nullopt}});
    std::string what = c.name + " " + c.args[0];
    EXPECT_EQ(run.code, 0) << what;
    EXPECT_EQ(run.err, "") << what;
    if (c.whole) {
      EXPECT_EQ(run.out, c.outBegins) << what;
    } else {
      EXPECT_TRUE(run.out.starts_with(c.outBegins)) << what << ": " << run.out;
      EXPECT_TRUE(run.out.ends_with("\n")) << what;
    }
  }
}

// Only as the first argument: anywhere else --help is scanned by the
// daemon's own command line, as before.
TEST(Programs, TheDaemonScansHelpAfterASwitchAsBefore) {
  SimMachine machine;
  ProgramRun run = RunProgram(machine.folder(), VELMORAND_BINARY, "velmorand.exe", {"-n", "--help"},
                              {{"OS2_MACHINE", machine.folder()}});
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.out, kBanner + kUsage);
  EXPECT_EQ(run.err, "velmorand.exe: illegal option -- -\n");
}

// As the OS/2 command interpreter, CMD.EXE runs the words after /c as the
// command, quoted as one argument or not; anything else is its usage.
TEST(Programs, TheInterpreterTakesTheWordsAfterSlashCAsTheCommand) {
  struct Case {
    std::vector<std::string> args;
    int code;
    bool repaired;
  };
  const Case cases[] = {
      {{"/c", "chkdsk E: /f"}, 0, true},
      {{"/c", "chkdsk", "E:", "/f"}, 0, true},
      {{"/C", "chkdsk", "e:", "/F", ">nul"}, 0, true},
      {{"/c", "chkdsk", "E:"}, 0, false},  // without /f: checked, not repaired
      {{"/c"}, 1, false},
      {{"/k", "chkdsk", "E:", "/f"}, 1, false},
      {{"chkdsk", "E:", "/f"}, 1, false},
  };
  for (const Case& c : cases) {
    std::string what = testing::PrintToString(c.args);
    SimMachine machine;
    ASSERT_EQ(machine.Sim({"assign", "E!"}), 0);  // a dirty volume in use
    ProgramRun run = RunProgram(machine.folder(), INTERPRETER_BINARY, "CMD.EXE", c.args,
                                {{"OS2_MACHINE", machine.folder()}});
    EXPECT_EQ(run.code, c.code) << what << ": " << run.err;
    EXPECT_EQ(ReadFile(machine.folder() + "/state").find("volume E - mounted clean") != std::string::npos,
              c.repaired)
        << what << ": " << ReadFile(machine.folder() + "/state");
    if (c.code == 1) {
      EXPECT_EQ(run.err, "usage: CMD.EXE /c COMMAND\n") << what;
    }
  }
}

// A word that is no verb is named as such; a verb with the wrong words is a
// bad use of it.
TEST(Programs, Os2simTellsAnUnknownVerbFromABadUse) {
  SimMachine machine;
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"bogus"}, "os2sim: unknown verb bogus; see os2sim help\n"},
      {{"Plug", "stick"}, "os2sim: unknown verb Plug; see os2sim help\n"},
      {{"plug"}, "os2sim: bad use of plug; see os2sim help\n"},
      {{"init", "now"}, "os2sim: bad use of init; see os2sim help\n"},
      {{}, "os2sim: no verb; see os2sim help\n"},
  };
  for (const auto& [args, err] : cases) {
    ProgramRun run =
        RunProgram(machine.folder(), OS2SIM_BINARY, "os2sim", args, {{"OS2_MACHINE", machine.folder()}});
    EXPECT_EQ(run.code, 2) << err;
    EXPECT_EQ(run.err, err);
  }
}

// A machine folder that cannot be used is named with what is wrong with it.
TEST(Programs, AMachineFolderThatCannotBeUsedIsNamedWithWhy) {
  SKIP_IF_MISSING(MissingProc());
  SimMachine machine;
  std::string file = machine.folder() + "/afile";
  WriteFile(file, "");
  const std::pair<std::string, std::string> cases[] = {
      {file, "os2sim: cannot use machine folder " + file + ": " + file + " is not a folder\n"},
      {file + "/below",
       "os2sim: cannot use machine folder " + file + "/below: " + file + " is not a folder\n"},
      {"/proc",
       "os2sim: cannot use machine folder /proc: cannot make /proc/pipes: /proc takes no new folders\n"},
  };
  for (const auto& [folder, err] : cases) {
    ProgramRun run =
        RunProgram(machine.folder(), OS2SIM_BINARY, "os2sim", {"init"}, {{"OS2_MACHINE", folder}});
    EXPECT_EQ(run.code, 2) << folder;
    EXPECT_EQ(run.err, err);
  }
}

TEST(Programs, Os2simNeedsAMachineNamed) {
  SimMachine machine;
  const std::string refusal =
      "os2sim: no machine: give --machine DIR or set OS2_MACHINE (as for velmorand; unset, velmorand runs on "
      "the real Linux machine)\n";
  for (const std::optional<std::string>& unset :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    ProgramRun run = RunProgram(machine.folder(), OS2SIM_BINARY, "os2sim", {"plug", "stick", "E"},
                                {{"OS2_MACHINE", unset}});
    EXPECT_EQ(run.code, 2);
    EXPECT_EQ(run.err, refusal);
  }
  ProgramRun run =
      RunProgram(machine.folder(), OS2SIM_BINARY, "os2sim", {"folder"}, {{"OS2_MACHINE", machine.folder()}});
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.out, machine.folder() + "\n");
}

// velmorandctl beside a daemon on the simulated machine, through its
// control socket: the list and the records from the machine's state, and an
// eject that takes the stick away as an unplug.
TEST(VelmorandCtlOnASimulatedMachine, ListsAndEjectsBesideADaemon) {
  SimMachine machine;
  const EnvChanges env = {{"OS2_MACHINE", machine.folder()}, {"OS2_LINUX_ROOT", std::nullopt}};
  auto ctl = [&](const std::vector<std::string>& args) {
    return RunProgram(machine.folder(), kTool, "velmorandctl", args, env);
  };
  ProgramRun run = ctl({"list"});
  EXPECT_EQ(run.code, 3);
  EXPECT_EQ(run.err,
            "velmorandctl: the daemon is not running on the simulated machine " + machine.folder() + "\n");

  Daemon daemon(machine, {"-n"});
  ASSERT_TRUE(WaitUntilWaiting(machine));
  ASSERT_TRUE(PlugAndWaitForThePass(machine, {"plug", "stick", "E", "F!"}));
  ASSERT_EQ(machine.Sim({"plug", "camera", "G"}), 0);
  ASSERT_TRUE(WaitUntilWaiting(machine, 3));
  ASSERT_EQ(machine.Sim({"assign", "H"}), 0);

  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {{"list"},
       0,
       "E:\tstick\t\t\t\tmounted\t\n"
       "F:\tstick\t\t\t\tdirty\t\n"
       "G:\tcamera\t\t\t\tmounted\t\n",
       ""},
      {{"eject", "Q:"}, 1, "", "Drive Q: is not in use.\n"},
      // The records say what the machine knows: no type, label or size.
      {{"list", "--json"},
       0,
       "[{\"letter\":\"E:\",\"device\":\"stick\",\"type\":\"\",\"label\":\"\",\"uuid\":\"\",\"size\":null,"
       "\"state\":\"mounted\",\"mountpoint\":\"\",\"name\":\"\"},"
       "{\"letter\":\"F:\",\"device\":\"stick\",\"type\":\"\",\"label\":\"\",\"uuid\":\"\",\"size\":null,"
       "\"state\":\"dirty\",\"mountpoint\":\"\",\"name\":\"\"},"
       "{\"letter\":\"G:\",\"device\":\"camera\",\"type\":\"\",\"label\":\"\",\"uuid\":\"\",\"size\":null,"
       "\"state\":\"mounted\",\"mountpoint\":\"\",\"name\":\"\"}]\n",
       ""},
      {{"info", "f"},
       0,
       "letter: F:\ndevice: stick\ntype: \nlabel: \nuuid: \nsize: \nstate: dirty\nmountpoint: \nname: \n",
       ""},
      {{"info", "--json", "camera"},
       0,
       "{\"letter\":\"G:\",\"device\":\"camera\",\"type\":\"\",\"label\":\"\",\"uuid\":\"\",\"size\":null,"
       "\"state\":\"mounted\",\"mountpoint\":\"\",\"name\":\"\"}\n",
       ""},
      {{"info", "Q:"}, 1, "", "Drive Q: is not in use.\n"},
      // An unmount keeps the letter, listed as unmounted, until a mount.
      {{"mount", "E:"}, 1, "", "Drive E: is mounted; it was not mounted.\n"},
      {{"unmount", "F:"}, 1, "", "Drive F: is not mounted (dirty).\n"},
      {{"unmount", "H:"}, 1, "", "Drive H: is the system's own and cannot be unmounted.\n"},
      {{"unmount", "C"}, 1, "", "Drive C: is the system's own and cannot be unmounted.\n"},
      {{"mount", "H:"}, 1, "", "Drive H: is the system's own and is mounted by the system.\n"},
      {{"unmount", "e", "--force"}, 0, "Drive E: is unmounted; mount E: mounts it again.\n", ""},
      {{"unmount", "E:"}, 1, "", "Drive E: is not mounted (unmounted).\n"},
      {{"list"},
       0,
       "E:\tstick\t\t\t\tunmounted\t\n"
       "F:\tstick\t\t\t\tdirty\t\n"
       "G:\tcamera\t\t\t\tmounted\t\n",
       ""},
      {{"mount", "F:"}, 1, "", "Drive F: is dirty; it was not mounted.\n"},
      {{"mount", "E:"}, 0, "Drive E: is mounted.\n", ""},
      {{"unmount", "E:"}, 0, "Drive E: is unmounted; mount E: mounts it again.\n", ""},
      {{"eject", "c"}, 1, "", "Drive C: is the system's own and cannot be ejected.\n"},
      {{"eject", "H:"}, 1, "", "Drive H: is the system's own and cannot be ejected.\n"},
      {{"eject", "e:", "--force"},
       0,
       "Drive F: of the same device was unmounted.\nDrive E: can be removed.\n",
       ""},
      {{"eject", "stick"},
       1,
       "",
       "velmorandctl: no drive is named stick (by letter, device, mount point or label)\n"},
      {{"list"}, 0, "G:\tcamera\t\t\t\tmounted\t\n", ""},
      {{"eject", "camera"}, 0, "Drive G: can be removed.\n", ""},
      {{"list"}, 0, "", ""},
  };
  for (const Case& c : cases) {
    run = ctl(c.args);
    std::string what = testing::PrintToString(c.args);
    EXPECT_EQ(run.code, c.code) << what << ": " << run.err;
    EXPECT_EQ(run.out, c.out) << what;
    EXPECT_EQ(run.err, c.err) << what;
  }
  // The devices went as unplugged ones do; the daemon heard of it and runs on.
  std::string state = ReadFile(machine.folder() + "/state");
  EXPECT_EQ(state.find("stick"), std::string::npos) << state;
  EXPECT_EQ(state.find("camera"), std::string::npos) << state;
  ASSERT_EQ(machine.Sim({"plug", "stick", "E"}), 0);
  ASSERT_TRUE(WaitUntilWaiting(machine, 4));
  daemon.Signal(SIGINT);
  EXPECT_EQ(daemon.ExitCode(), 0);
  EXPECT_EQ(daemon.Stdout(), kBanner + kStarted + kRefreshing + Added('E') + Added('F') + kRefreshing +
                                 Added('G') + kRefreshing + Added('E') + kTerminating);
}

// The simulated daemon's socket is its own user's and root's: another user
// is turned away at the socket's mode, and past it by the daemon itself.
TEST(VelmorandCtlOnASimulatedMachine, OnlyTheDaemonsUserAndRootAreServed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the tool as another user";
  if (std::system("command -v setpriv >/dev/null") != 0) GTEST_SKIP() << "needs setpriv";
  SimMachine machine;
  chmod(machine.folder().c_str(), 0755);
  Daemon daemon(machine, {"-n"});
  ASSERT_TRUE(WaitUntilWaiting(machine));
  const std::string socketPath = machine.folder() + "/run/velmorand/control";
  const std::string stranger = "setpriv --reuid=61001 --regid=61001 --clear-groups " + kTool + " list";
  ProgramRun run =
      RunProgram(machine.folder(), "/bin/sh", "sh", {"-c", stranger}, {{"OS2_MACHINE", machine.folder()}});
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.err,
            "velmorandctl: only root and the user who runs the daemon may list and eject its drives (" +
                socketPath + ": Permission denied)\n");
  ASSERT_EQ(chmod(socketPath.c_str(), 0666), 0);
  run = RunProgram(machine.folder(), "/bin/sh", "sh", {"-c", stranger}, {{"OS2_MACHINE", machine.folder()}});
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.err, "Only root and the user who runs the daemon may list and eject its drives.\n");
  daemon.Signal(SIGINT);
  EXPECT_EQ(daemon.ExitCode(), 0);
  EXPECT_EQ(daemon.Stderr(), "");
}

// Each event line without its time: "event LETTER DEVICE STATE".
std::vector<std::string> EventsWithoutTime(const std::string& text) {
  std::vector<std::string> events;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string field; std::getline(fields, field, '\t');) f.push_back(field);
    events.push_back(f.size() > 3 ? f[1] + " " + f[2] + " " + f[3] : line);
  }
  return events;
}

// The daemon's monitors and hooks on the simulated machine: what a newcomer
// tries without root or a stick. Each plug, unplug and eject is told to
// every monitor, and the hooks in FOLDER/hooks.d run after each mount and
// release with the drive's record, as the daemon's own user.
TEST(VelmorandCtlOnASimulatedMachine, MonitorsAndHooksHearEachAttachDetachAndEject) {
  // A daemon run as root takes only the hooks that only root can change.
  TrustedFolder trusted;
  ASSERT_FALSE(trusted.path().empty()) << "no folder that only root can change";
  SimMachine machine(trusted.path());
  const std::string folder = machine.folder();
  fs::create_directories(folder + "/hooks.d");
  std::ofstream(folder + "/hooks.d/10-log")
      << "#!/bin/sh\necho \"$VELMORAND_EVENT $VELMORAND_LETTER $VELMORAND_DEVICE $USER\" >>" << folder
      << "/hooks.log\n";
  fs::permissions(folder + "/hooks.d/10-log", fs::perms::owner_all);
  std::ofstream(folder + "/hooks.d/README") << "not a program: not run\n";

  Daemon daemon(machine, {"-n"});
  ASSERT_TRUE(WaitUntilWaiting(machine));
  // The tool's monitor, then one of the test's own; the first pass comes
  // after the settle time, when both have long been served.
  const EnvChanges env = {{"OS2_MACHINE", folder}, {"OS2_LINUX_ROOT", std::nullopt}};
  std::string toolOut = folder + "/monitor.out";
  std::string toolErr = folder + "/monitor.err";
  std::fflush(nullptr);
  pid_t tool = fork();
  if (tool == 0) {
    std::string line = "OS2_MACHINE=" + folder + " exec " + kTool + " monitor >" + toolOut + " 2>" + toolErr;
    execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int monitor = MonitorOf(folder + "/run/velmorand/control");
  ASSERT_GE(monitor, 0);

  ASSERT_TRUE(PlugAndWaitForThePass(machine, {"plug", "stick", "E", "F!"}));
  ASSERT_EQ(machine.Sim({"unplug", "stick"}), 0);
  ASSERT_EQ(machine.Sim({"plug", "camera", "G"}), 0);
  ASSERT_TRUE(WaitUntilWaiting(machine, 3));
  ProgramRun run = RunProgram(folder, kTool, "velmorandctl", {"eject", "camera"}, env);
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "Drive G: can be removed.\n");
  const std::vector<std::string> hooked = {"mounted E: stick", "released E: stick", "released F: stick",
                                           "mounted G: camera", "ejected G: camera"};
  std::string user = getpwuid(geteuid()) != nullptr ? getpwuid(geteuid())->pw_name : "";
  std::string expectedLog;
  for (const std::string& h : hooked) expectedLog += h + " " + user + "\n";
  for (int i = 0; i < 6000 && ReadFile(folder + "/hooks.log") != expectedLog; i++) usleep(10000);
  EXPECT_EQ(ReadFile(folder + "/hooks.log"), expectedLog);
  daemon.Signal(SIGINT);
  EXPECT_EQ(daemon.ExitCode(), 0);

  const std::vector<std::string> told = {"announced E: stick", "mounted E: stick",  "announced F: stick",
                                         "released E: stick",  "released F: stick", "announced G: camera",
                                         "mounted G: camera",  "ejected G: camera"};
  std::vector<std::string> raw = EventsWithoutTime(DrainFd(monitor));
  close(monitor);
  std::vector<std::string> toldThenStopped = told;
  toldThenStopped.push_back("stopped");
  EXPECT_EQ(raw, toldThenStopped);

  int status = 0;
  for (int i = 0; i < 6000 && waitpid(tool, &status, WNOHANG) != tool; i++) usleep(10000);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 4);
  std::vector<std::string> shown = EventsWithoutTime(ReadFile(toolOut));
  EXPECT_EQ(shown, told);
  EXPECT_EQ(ReadFile(toolErr), "velmorandctl: the daemon stopped\n");
  // Each hook's run is said on the daemon's standard error.
  for (const std::string& h : hooked) {
    std::string said = "hook 10-log for " + h.substr(0, h.rfind(' ')) + " exited with 0";
    EXPECT_NE(daemon.Stderr().find(said), std::string::npos) << said << " in " << daemon.Stderr();
  }
}

// check-settings reads a file as the daemon does: its problems as the
// daemon writes them, and whether the daemon would start.
TEST(VelmorandCtlCheckSettings, SaysWhatIsWrongAndWhetherTheDaemonWouldStart) {
  SimMachine scratch;
  std::string folder = scratch.folder();
  auto file = [&](const std::string& name, const std::string& text, mode_t mode = 0644) {
    std::string path = folder + "/" + name;
    WriteFile(path, text);
    chmod(path.c_str(), mode);
    return path;
  };
  std::string shipped =
      file("shipped.conf", ReadFile(std::string(SOURCE_FOLDER) + "/packaging/machine.conf"));
  std::string warned = file("warned.conf", "[mounts]\nfolder = /srv\n[mount]\ncolour = red\n");
  std::string bad = file("bad.conf", "[mounts]\nfolder = /srv\n[mount]\nfirst-letter = B\n");
  std::string shared = file("shared.conf", "[mount]\n", 0664);
  std::filesystem::create_directories(folder + "/root/etc/velmorand");
  std::string installed = folder + "/root/etc/velmorand/machine.conf";
  struct Case {
    std::vector<std::string> args;
    EnvChanges env;
    int code;
    std::string out;
    std::string err;
  };
  const EnvChanges root = {{"OS2_LINUX_ROOT", folder + "/root"}, {"OS2_LINUX_SETTINGS", std::nullopt}};
  const std::string wouldNot = "velmorandctl: the daemon would not start with ";
  const Case cases[] = {
      {{"check-settings", shipped}, {}, 0, "", ""},
      {{"check-settings", warned},
       {},
       0,
       warned + ":1: unknown section [mounts]\n" + warned + ":4: unknown key colour in [mount]\n",
       ""},
      {{"check-settings", bad},
       {},
       1,
       bad + ":1: unknown section [mounts]\n" + bad + ":4: first-letter: \"B\" is not a letter from D to Z\n",
       wouldNot + bad + "\n"},
      {{"check-settings", shared},
       {},
       1,
       shared + ": can be written by its group or by others\n",
       wouldNot + shared + "\n"},
      {{"check-settings", folder + "/none.conf"},
       {},
       1,
       folder + "/none.conf: cannot be read: No such file or directory\n",
       wouldNot + folder + "/none.conf\n"},
      // The daemon's own file, which may be missing; OS2_LINUX_SETTINGS must exist.
      {{"check-settings"},
       root,
       0,
       installed + ": not there; the daemon starts with the built-in settings\n",
       ""},
      {{"check-settings"},
       {{"OS2_LINUX_SETTINGS", folder + "/none.conf"}},
       1,
       folder + "/none.conf: cannot be read: No such file or directory\n",
       wouldNot + folder + "/none.conf\n"},
  };
  for (const Case& c : cases) {
    ProgramRun run = RunProgram(folder, kTool, "velmorandctl", c.args, c.env);
    std::string what = testing::PrintToString(c.args);
    EXPECT_EQ(run.code, c.code) << what;
    EXPECT_EQ(run.out, c.out) << what;
    EXPECT_EQ(run.err, c.err) << what;
  }
  file("root/etc/velmorand/machine.conf", "[mount]\nfirst-letter = B\n");
  ProgramRun run = RunProgram(folder, kTool, "velmorandctl", {"check-settings"}, root);
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.out, installed + ":2: first-letter: \"B\" is not a letter from D to Z\n");
}

}  // namespace
