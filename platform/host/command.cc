// SPDX-License-Identifier: MIT
// The command interpreter: found as COMSPEC or CMD.EXE names it, run with
// "/c" and the command line, waited for. No shell of the host is involved,
// so nothing in the command line can start another program.
//
// The child is shielded from the console's Ctrl+C and Ctrl+\: it starts
// with SIGINT and SIGQUIT ignored, so a break typed while a check runs is
// taken by the daemon after the check, and the check runs to its own end.
//
// A privileged daemon takes an interpreter from the current folder or PATH,
// or the machine's default, only where no other user can have put it: it
// and every folder above it owned by root and writable by nobody else. A
// root daemon started in a user's folder would otherwise run the user's
// CMD.EXE as root.
#include "platform/command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/host/kernel/crossing.h"
#include "platform/host/kernel/privilege.h"
#include "platform/host/kernel/run_child.h"
#include "platform/host/machine/machine.h"

namespace {

constexpr int kAbnormalEnd = 99;
constexpr int kNoInterpreter = -1;

bool IsFile(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

std::string FindInterpreter() {
  bool privileged = Privileged();
  const char* comspec = std::getenv("COMSPEC");
  if (comspec != nullptr) {
    if (comspec[0] != '\0' && IsFile(comspec)) return comspec;
  } else {
    // COMSPEC is the user's choice; the machine's default is checked as the
    // other places are.
    std::string fallback = ProgramToRun(Machine().defaultInterpreter());
    if (!fallback.empty()) return fallback;
  }
  std::string here = ProgramToRun("CMD.EXE");
  if (!here.empty()) return privileged ? here : "./CMD.EXE";
  return FindProgramToRun(std::getenv("PATH"), "", "CMD.EXE");
}

}  // namespace

int RunCommand(const char* commandLine) {
  Crossing crossing;
  std::string interpreter = FindInterpreter();
  if (interpreter.empty()) return kNoInterpreter;
  ChildOptions options;
  // The machine's key, where it has one, and nothing of the daemon's own
  // environment by the key's name.
  std::vector<std::string> environment;
  options.inherit = Machine().interpreterKey != nullptr ? Machine().interpreterKey() : -1;
  if (options.inherit >= 0) {
    for (char** e = environ; *e != nullptr; e++) {
      if (std::strncmp(*e, "VELMORAND_TELL=", 15) != 0) environment.emplace_back(*e);
    }
    environment.push_back("VELMORAND_TELL=" + std::to_string(options.inherit));
    options.environment = &environment;
  }
  ChildResult child = RunChild(interpreter, {interpreter, "/c", commandLine}, options);
  switch (child.outcome) {
    case ChildResult::Outcome::kExited: return child.code;
    case ChildResult::Outcome::kSignaled:
    case ChildResult::Outcome::kTimedOut: return kAbnormalEnd;
    case ChildResult::Outcome::kNotStarted: return kNoInterpreter;
  }
  return kNoInterpreter;
}
