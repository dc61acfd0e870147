// The command interpreter: found as COMSPEC or CMD.EXE names it, run with
// "/c" and the command line, waited for. No shell of the host is involved,
// so nothing in the command line can start another program.
//
// The child is shielded from the console's Ctrl+C and Ctrl+\: it starts
// with SIGINT and SIGQUIT ignored, so a break typed while a check runs is
// taken by the daemon after the check, and the check runs to its own end.
#include "platform/command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/host/host.h"
#include "platform/host/host_calls.h"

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
  const char* path = std::getenv("PATH");
  if (path == nullptr) return "";
  for (const char* start = path;;) {
    const char* end = std::strchr(start, ':');
    std::string folder(start, end != nullptr ? static_cast<std::size_t>(end - start) : std::strlen(start));
    if (!folder.empty()) {
      std::string candidate = folder + "/CMD.EXE";
      if (IsFile(candidate)) return candidate;
    }
    if (end == nullptr) break;
    start = end + 1;
  }
  return "";
}

}  // namespace

int RunCommand(const char* commandLine) {
  Crossing crossing;
  std::string interpreter = FindInterpreter();
  if (interpreter.empty()) return kNoInterpreter;

  // The child reports a failed exec through this pipe; a successful exec
  // closes it unseen.
  int report[2];
  if (host::pipe2(report, O_CLOEXEC) != 0) return kNoInterpreter;
  char slashC[] = "/c";
  std::string line = commandLine;
  char* argv[] = {interpreter.data(), slashC, line.data(), nullptr};

  pid_t child = host::fork();
  if (child < 0) {
    close(report[0]);
    close(report[1]);
    return kNoInterpreter;
  }
  if (child == 0) {
    std::signal(SIGINT, SIG_IGN);
    std::signal(SIGQUIT, SIG_IGN);
    std::signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(argv[0], argv, environ);
    int error = errno;
    (void)!write(report[1], &error, sizeof error);
    _exit(127);
  }
  close(report[1]);
  int execError = 0;
  ssize_t got;
  do {
    got = read(report[0], &execError, sizeof execError);
  } while (got < 0 && errno == EINTR);
  close(report[0]);

  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return kNoInterpreter;
  }
  if (got > 0) return kNoInterpreter;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return kAbnormalEnd;
}
