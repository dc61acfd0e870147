// The command interpreter: found as COMSPEC or CMD.EXE names it, run with
// "/c" and the command line, waited for. No shell of the host is involved,
// so nothing in the command line can start another program.
//
// The child is shielded from the console's Ctrl+C and Ctrl+\: it starts
// with SIGINT and SIGQUIT ignored, so a break typed while a check runs is
// taken by the daemon after the check, and the check runs to its own end.
#include "platform/command.h"

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "platform/host/kernel/crossing.h"
#include "platform/host/kernel/run_child.h"

namespace {

constexpr int kAbnormalEnd = 99;
constexpr int kNoInterpreter = -1;

bool IsFile(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

std::string FindInterpreter() {
  const char* comspec = std::getenv("COMSPEC");
  if (comspec != nullptr && comspec[0] != '\0' && IsFile(comspec)) return comspec;
  if (IsFile("CMD.EXE")) return "./CMD.EXE";
  return SearchFolders(std::getenv("PATH"), "", "CMD.EXE", IsFile);
}

}  // namespace

int RunCommand(const char* commandLine) {
  Crossing crossing;
  std::string interpreter = FindInterpreter();
  if (interpreter.empty()) return kNoInterpreter;
  ChildResult child = RunChild(interpreter, {interpreter, "/c", commandLine});
  switch (child.outcome) {
    case ChildResult::Outcome::kExited: return child.code;
    case ChildResult::Outcome::kSignaled: return kAbnormalEnd;
    case ChildResult::Outcome::kNotStarted: return kNoInterpreter;
  }
  return kNoInterpreter;
}
