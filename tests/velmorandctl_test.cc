// SPDX-License-Identifier: MIT
// velmorandctl's own rules: its usage, its exit codes, and a daemon that
// does not answer.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include "tests/harness.h"
#include "tests/linux_loop_machine.h"
#include "tests/velmorandctl_tool.h"

namespace {

namespace fs = std::filesystem;

// Runs the built velmorandctl through the shell, with OS2_LINUX_ROOT pointing at a temporary
// folder, and compares its exit code and error text word for word. Two situations share exit code
// 3 and differ only in their message: a socket whose server never answers, and no socket at all.
// Usage errors have code 2. The folder holds the socket, the script and the captured output, so it
// is removed last.
TEST(VelmorandCtl, ADaemonThatNeverAnswersIsGivenUpWithAReason) {
  if (Quiet("command -v python3") != 0) GTEST_SKIP() << "needs python3";
  std::string folder = MakeTempFolder();
  // bind makes the socket file but not its parent folders, so these must exist before the script
  // starts.
  fs::create_directories(folder + "/run/velmorand");
  // The server accepts one connection and then holds it open without a word for 60 s, well past
  // the tool's 10 s, so the tool sees neither a reply nor a closed connection.
  Background silent = StartPython(folder, "silent",
                                  "s = socket.socket(socket.AF_UNIX)\n"
                                  "s.bind(sys.argv[1])\n"
                                  "s.listen()\n"
                                  "c = s.accept()[0]\n"
                                  "time.sleep(60)\n",
                                  folder + "/run/velmorand/control");
  // Without this wait the tool could run before the socket exists and report a missing daemon,
  // which is also code 3.
  ASSERT_TRUE(WaitForFile(folder + "/run/velmorand/control"));
  ToolRun run = Tool(folder, "list", "OS2_LINUX_ROOT=" + folder + " OS2_MACHINE=");
  EXPECT_EQ(run.code, 3);
  EXPECT_EQ(run.err, "velmorandctl: the daemon gave no answer within 10 s; it may be busy, try again\n");
  // The script would sleep on for most of its minute; killing it lets Finish reap it at once.
  kill(silent.pid, SIGKILL);
  (void)silent.Finish();
  fs::remove_all(folder);
}

// Each usage error names the word that is wrong, then gives the usage.
TEST(VelmorandCtl, UsageAndAMissingDaemonHaveTheirOwnExitCodes) {
  std::string folder = MakeTempFolder();
  std::string env = "OS2_LINUX_ROOT=" + folder + " OS2_MACHINE=";
  const std::string usage =
      "Usage: velmorandctl list [--json]\n"
      "       velmorandctl info [--json] DRIVE\n"
      "       velmorandctl eject [--force] DRIVE\n"
      "       velmorandctl unmount [--force] DRIVE\n"
      "       velmorandctl mount DRIVE\n"
      "       velmorandctl monitor [--json]\n"
      "       velmorandctl check-settings [FILE]\n";
  const std::pair<const char*, std::string> cases[] = {
      {"", "no command given"},
      {"lst", "unknown command lst"},
      {"bogus eject E:", "unknown command bogus"},
      {"--force eject E:", "unknown option --force"},
      {"eject", "eject: no DRIVE given"},
      {"eject --force", "eject: no DRIVE given"},
      {"eject D: E:", "eject: unexpected E:"},
      {"eject --forse D:", "eject: unknown option --forse"},
      {"eject D: --forse", "eject: unknown option --forse"},
      {"list -l", "list: unknown option -l"},
      {"list E:", "list: unexpected E:"},
      {"check-settings a b", "check-settings: unexpected b"},
      {"mount --force E:", "mount: unknown option --force"},
      {"unmount", "unmount: no DRIVE given"},
      {"info", "info: no DRIVE given"},
      {"info D: E:", "info: unexpected E:"},
      {"info --force D:", "info: unknown option --force"},
      {"monitor D:", "monitor: unexpected D:"},
      {"list --xml", "list: unknown option --xml"},
  };
  // No daemon runs here, so code 2 rather than 3 also shows that the words are judged before the
  // socket is tried.
  for (const auto& [args, message] : cases) {
    ToolRun run = Tool(folder, args, env);
    EXPECT_EQ(run.code, 2) << args;
    EXPECT_EQ(run.out, "") << args;
    EXPECT_EQ(run.err, "velmorandctl: " + message + "\n" + usage) << args;
  }
  const std::string notRunning =
      "velmorandctl: the daemon is not running (no control socket at " + folder + "/run/velmorand/control)\n";
  // A drive that is not a letter is looked up in the daemon's list.
  for (const char* args :
       {"list", "eject E:", "eject E: --force", "eject DD:", "eject -- -x", "eject /dev/sdb1"}) {
    // These are all well-formed, so they get as far as the missing socket. "eject -- -x" is among
    // them because "--" ends the options and makes -x a drive's name.
    ToolRun run = Tool(folder, args, env);
    EXPECT_EQ(run.code, 3) << args;
    EXPECT_EQ(run.err, notRunning) << args;
  }
  fs::remove_all(folder);
}

}  // namespace
