// SPDX-License-Identifier: MIT
// The option scanner and the command-line step, called in-process on fresh
// scanner state for each row: the settings they leave, whether the usage
// text ends the run, and the bytes written to handle 2.
#include "daemon/command_line.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "daemon/velmorand.h"
#include "tests/expected_output.h"
#include "tests/fresh_command_line.h"
#include "tests/harness.h"



namespace {

// Feeds a table of command lines to ApplyCommandLine within the test process and checks what each
// leaves behind. RunStep builds an argv over the row's strings, resets the scanner and settings,
// and catches handles 1 and 2 while the step runs. The test then reads the global settings and
// scanner::optind directly, so each row must be checked before the next call resets them. The
// strings must outlive those checks too, because the log name points into them.
constexpr const char* kNoLog = nullptr;

struct Row {
  std::vector<std::string> args;  // after the program's name
  bool usage;                     // the step printed the usage text and ends the run
  int noBeep;
  int refreshAtStartup;
  int checkDirty;
  // A null pointer means that -l was not given, which differs from an empty name given with -l.
  const char* logName;  // kNoLog: none
  std::int32_t waitMs;
  std::string handle2;  // bytes written to handle 2
  std::int32_t optind;  // where the scan stopped
};

struct Outcome {
  bool usage;
  std::string out;
  std::string err;
};

// Runs the step with handles 1 and 2 caught in files.
Outcome RunStep(std::vector<std::string>& args) {
  // The pointers refer to the caller's strings, not to copies, so settings.logName stays valid
  // after this function returns.
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  bool goesOn = true;
  CapturedHandles caught = CaptureStandardHandles([&] {
    // Without the reset, optind and the settings of the previous row would carry over into this
    // one.
    FreshCommandLineState();
    // The count leaves out the closing null pointer, as it does for main.
    goesOn = ApplyCommandLine(static_cast<int>(args.size()), argv.data()) == CommandLine::kRun;
  });
  return {!goesOn, caught.out, caught.err};
}

// The letter is put in as a single raw byte, so '\xE9' is expected back unchanged.
std::string Illegal(char letter) {
  return std::string("velmorand.exe: illegal option -- ") + letter + "\n";
}
std::string Missing(char letter) {
  return std::string("velmorand.exe: option requires an argument -- ") + letter + "\n";
}

TEST(CommandLine, FillsTheSettingsOrEndsWithTheUsageText) {
  const bool U = true;
  const bool run = false;
  // Delays beyond the 32-bit range stop at its ends: 2147483648 gives max and -2147483649 gives
  // min.
  const std::int32_t max = INT32_MAX;
  const std::int32_t min = INT32_MIN;
  // args, usage, noBeep, refreshAtStartup, checkDirty, logName, waitMs, handle 2, optind
  const std::vector<Row> rows = {
      {{}, run, 0, 0, 0, kNoLog, 600, "", 1},
      {{"-n", "-s", "-c"}, run, 1, 1, 1, kNoLog, 600, "", 4},
      {{"-nsc"}, run, 1, 1, 1, kNoLog, 600, "", 2},
      {{"/nsc"}, run, 1, 1, 1, kNoLog, 600, "", 2},
      {{"/n", "-sc"}, run, 1, 1, 1, kNoLog, 600, "", 3},
      {{"-l", "out.log"}, run, 0, 0, 0, "out.log", 600, "", 3},
      {{"-lout.log"}, run, 0, 0, 0, "out.log", 600, "", 2},
      {{"/l", "out.log"}, run, 0, 0, 0, "out.log", 600, "", 3},
      {{"/l:x"}, run, 0, 0, 0, ":x", 600, "", 2},
      {{"-l", "-n"}, run, 0, 0, 0, "-n", 600, "", 3},
      {{"-l", ""}, run, 0, 0, 0, "", 600, "", 3},
      {{"-l", "a.log", "-l", "b.log"}, run, 0, 0, 0, "b.log", 600, "", 5},
      {{"-nt", "900"}, run, 1, 0, 0, kNoLog, 900, "", 3},
      {{"-tn"}, run, 0, 0, 0, kNoLog, 0, "", 2},
      {{"-t", "250"}, run, 0, 0, 0, kNoLog, 250, "", 3},
      {{"-t250"}, run, 0, 0, 0, kNoLog, 250, "", 2},
      {{"-t", "+250"}, run, 0, 0, 0, kNoLog, 250, "", 3},
      {{"-t", "250ms"}, run, 0, 0, 0, kNoLog, 250, "", 3},
      {{"-t", " \t\n\v\f\r250"}, run, 0, 0, 0, kNoLog, 250, "", 3},
      {{"-t", "abc"}, run, 0, 0, 0, kNoLog, 0, "", 3},
      {{"-t", ""}, run, 0, 0, 0, kNoLog, 0, "", 3},
      {{"-t", "+-5"}, run, 0, 0, 0, kNoLog, 0, "", 3},
      {{"-t", "- 5"}, run, 0, 0, 0, kNoLog, 0, "", 3},
      {{"-t", "-5"}, run, 0, 0, 0, kNoLog, -5, "", 3},
      {{"-t", "2147483647"}, run, 0, 0, 0, kNoLog, max, "", 3},
      {{"-t", "2147483648"}, run, 0, 0, 0, kNoLog, max, "", 3},
      {{"-t", "99999999999999999999999"}, run, 0, 0, 0, kNoLog, max, "", 3},
      {{"-t", "-2147483648"}, run, 0, 0, 0, kNoLog, min, "", 3},
      {{"-t", "-2147483649"}, run, 0, 0, 0, kNoLog, min, "", 3},
      {{"-t", "-99999999999999999999999"}, run, 0, 0, 0, kNoLog, min, "", 3},
      {{"-t", "100", "-t", "750"}, run, 0, 0, 0, kNoLog, 750, "", 5},
      {{"foo", "-n"}, run, 0, 0, 0, kNoLog, 600, "", 1},
      {{"-n", "--", "-s"}, run, 1, 0, 0, kNoLog, 600, "", 3},
      {{"-n", "-", "-s"}, run, 1, 0, 0, kNoLog, 600, "", 2},
      {{"/", "-s"}, run, 0, 0, 0, kNoLog, 600, "", 1},
      {{"-n", "---"}, U, 1, 0, 0, kNoLog, 600, Illegal('-'), 2},
      {{"-t", "100", "-?"}, U, 0, 0, 0, kNoLog, 100, "", 4},
      {{"-?"}, U, 0, 0, 0, kNoLog, 600, "", 2},
      {{"/?"}, U, 0, 0, 0, kNoLog, 600, "", 2},
      {{"-n?s"}, U, 1, 0, 0, kNoLog, 600, "", 1},
      {{"-x"}, U, 0, 0, 0, kNoLog, 600, Illegal('x'), 2},
      {{"-N"}, U, 0, 0, 0, kNoLog, 600, Illegal('N'), 2},
      {{"-:"}, U, 0, 0, 0, kNoLog, 600, Illegal(':'), 2},
      {{"-\xE9"}, U, 0, 0, 0, kNoLog, 600, Illegal('\xE9'), 2},
      {{"-t"}, U, 0, 0, 0, kNoLog, 600, Missing('t'), 2},
      {{"-l"}, U, 0, 0, 0, kNoLog, 600, Missing('l'), 2},
      {{"-n", "-ct"}, U, 1, 0, 1, kNoLog, 600, Missing('t'), 3},
      {{"-ns", "-x"}, U, 1, 1, 0, kNoLog, 600, Illegal('x'), 3},
      {{"-xn"}, U, 0, 0, 0, kNoLog, 600, Illegal('x'), 1},
      {{"//"}, U, 0, 0, 0, kNoLog, 600, Illegal('/'), 2},
      {{"/-"}, U, 0, 0, 0, kNoLog, 600, Illegal('-'), 2},
      {{"-?", "-x"}, U, 0, 0, 0, kNoLog, 600, "", 2},
  };
  for (const Row& row : rows) {
    std::string shown;
    for (const std::string& a : row.args) shown += " [" + a + "]";
    // Names the command line in every failure message; the brackets make empty arguments and
    // blanks visible.
    SCOPED_TRACE("velmorand.exe" + shown);
    std::vector<std::string> args = {"velmorand.exe"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    Outcome outcome = RunStep(args);
    EXPECT_EQ(outcome.usage, row.usage);
    // The step prints the usage text alone; the banner is not part of its output.
    EXPECT_EQ(outcome.out, row.usage ? kUsage : "");
    // Help is not an error: rows that end at "?" expect the usage text but nothing on handle 2.
    EXPECT_EQ(outcome.err, row.handle2);
    // The index moves on only when an argument is used up. "-x" ends at 2, but "-xn" stays at 1
    // because n is still unread. "--" is consumed and ends the scan, so "-n -- -s" stops at 3,
    // whereas a lone "-" is left in place and "-n - -s" stops at 2.
    EXPECT_EQ(scanner::optind, row.optind);
    // Switches read before an error keep their effect: "-n -ct" ends with the usage text, yet
    // noBeep and checkDirty are both 1.
    EXPECT_EQ(settings.noBeep, row.noBeep);
    EXPECT_EQ(settings.refreshAtStartup, row.refreshAtStartup);
    EXPECT_EQ(settings.checkDirty, row.checkDirty);
    // The setting keeps a negative delay as given, so "-t -5" leaves -5 here; it becomes 0 only
    // when the daemon sleeps.
    EXPECT_EQ(settings.waitMs, row.waitMs);
    if (row.logName == kNoLog) {
      EXPECT_EQ(settings.logName, nullptr);
    } else {
      // ASSERT ends the whole table at this row, so that the comparisons below never work on a
      // null pointer.
      ASSERT_NE(settings.logName, nullptr);
      EXPECT_STREQ(settings.logName, row.logName);
      // The argument's own text: it points into one of the arguments.
      bool inside = false;
      for (const std::string& a : args) {
        // The end itself is allowed because an empty name points at the terminating null, which is
        // at data() + size(). For "-lout.log" the name starts at data() + 2.
        inside = inside || (settings.logName >= a.data() && settings.logName <= a.data() + a.size());
      }
      EXPECT_TRUE(inside);
    }
  }
}

}  // namespace
