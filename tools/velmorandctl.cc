// SPDX-License-Identifier: MIT
// velmorandctl: lists the drives the daemon gave letters to, tells all of
// one, ejects one and follows the drives' events, through the daemon's
// control socket (on a simulated machine, its daemon's), and checks the
// settings file with the daemon's own reader. Not privileged itself: the
// daemon checks who asks.
//
// Exit codes: 0 done, 1 refused or failed (busy, not in use, no right, a
// settings file the daemon would not start with, a monitor dropped), 2
// usage, 3 the daemon is not running or gave no answer in time, 4 the
// daemon stopped while monitored.
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host/kernel/drive_letter.h"
#include "platform/host/linux/control/control_request.h"
#include "platform/host/linux/linux_root.h"
#include "platform/host/linux/settings.h"
#include "platform/host/sim/sim_state.h"
#include "tools/ctl_reply.h"
#include "velmorand_version.h"

namespace {

constexpr int kDone = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;
constexpr int kNoDaemon = 3;
constexpr int kDaemonStopped = 4;

// ---- The command line ----

struct Invocation;

// A command is a request of the control socket (its verb's row says what
// it takes, its option and its time limit), or the tool's own.
struct Command {
  const char* verb;
  const char* summary;
  int (*run)(const Invocation&);
  const char* ownOperand;  // the tool's own command: its optional operand
};

struct Invocation {
  const Command* command = nullptr;
  std::string operand;
  bool option = false;
};

int List(const Invocation&);
int AskAboutDrive(const Invocation&);
int Monitor(const Invocation&);
int CheckSettings(const Invocation&);

// Each summary line is one line of the help, under the command's form.
const Command kCommands[] = {
    {"list", "the drives with a letter; --json as JSON", List, nullptr},
    {"info", "all that the daemon knows of the drive", AskAboutDrive, nullptr},
    {"eject",
     "unmount the drive and every volume of its\n"
     "USB device, and power the device off;\n"
     "--force detaches a busy volume at once",
     AskAboutDrive, nullptr},
    {"unmount",
     "unmount the drive alone and keep its letter\n"
     "and its device's power; --force as above",
     AskAboutDrive, nullptr},
    {"mount", "mount an unmounted drive again", AskAboutDrive, nullptr},
    {"monitor",
     "one line for each event of a drive, as it\n"
     "happens, until the daemon stops",
     Monitor, nullptr},
    {"check-settings",
     "read a settings file as the daemon does and\n"
     "say what is wrong in it (default: the file\n"
     "the daemon reads)",
     CheckSettings, "FILE"},
};

// The socket's row of the command; null for the tool's own.
const linux_control::VerbRow* RowOf(const Command& c) {
  for (const linux_control::VerbRow& row : linux_control::Verbs()) {
    if (row.word == c.verb) return &row;
  }
  return nullptr;
}

std::string_view Option(const Command& c) {
  const linux_control::VerbRow* row = RowOf(c);
  return row != nullptr ? row->option : std::string_view();
}

// As the usage names it; null: none.
const char* Operand(const Command& c) {
  const linux_control::VerbRow* row = RowOf(c);
  if (row == nullptr) return c.ownOperand;
  return row->shape == linux_control::VerbShape::kDrive ? "DRIVE" : nullptr;
}

std::string Form(const Command& c) {
  std::string form = c.verb;
  if (!Option(c).empty()) form += " [" + std::string(Option(c)) + "]";
  if (Operand(c) != nullptr)
    form += RowOf(c) == nullptr ? std::string(" [") + Operand(c) + "]" : std::string(" ") + Operand(c);
  return form;
}

// The request the command asks of the daemon, for letter.
linux_control::Request RequestOf(const Invocation& call, char letter) {
  const linux_control::VerbRow& row = *RowOf(*call.command);
  linux_control::Request request;
  request.verb = row.verb;
  request.letter = letter;
  request.force = call.option && row.option == "--force";
  request.json = call.option && row.option == "--json";
  return request;
}

std::string UsageLines() {
  std::string text;
  for (const Command& c : kCommands) {
    text += (text.empty() ? "Usage: velmorandctl " : "       velmorandctl ") + Form(c) + "\n";
  }
  return text;
}

void PrintHelp() {
  std::string text = UsageLines() +
                     "       velmorandctl --help | --version\n"
                     "Lists, ejects and follows the drives of the velmorand daemon, and checks its\n"
                     "settings.\n"
                     "\n";
  for (const Command& c : kCommands) {
    std::string first = "  " + Form(c);
    first.resize(32, ' ');
    std::vector<std::string> lines = ctl_reply::Split(c.summary, '\n');
    for (std::size_t i = 0; i < lines.size(); i++)
      text += (i == 0 ? first : std::string(32, ' ')) + lines[i] + "\n";
  }
  text +=
      "\n"
      "DRIVE is a letter (E, e, E: or E:\\), a device (/dev/sdb1), a mount point or a\n"
      "label; a label that looks like a letter or a path is named as label=TEXT.\n"
      "Options may come before or after the drive; -- ends them.\n"
      "With OS2_MACHINE set, the daemon asked is that of the simulated machine.\n"
      "\n"
      "Exit status: 0 done, 1 refused or failed, 2 usage, 3 the daemon is not running\n"
      "or gave no answer in time, 4 the daemon stopped while monitored.\n";
  std::fputs(text.c_str(), stdout);
}

// One line that names what is wrong, then the usage.
int UsageError(const std::string& what) {
  std::fprintf(stderr, "velmorandctl: %s\n%s", what.c_str(), UsageLines().c_str());
  return kUsage;
}

const Command* FindCommand(std::string_view verb) {
  for (const Command& c : kCommands) {
    if (verb == c.verb) return &c;
  }
  return nullptr;
}

enum class Parsed { kRun, kHelp, kVersion, kError };

// The one parser: the first word that is not an option is the command; its
// option may stand anywhere, and "--" makes the rest operands.
Parsed ParseArguments(const std::vector<std::string>& args, Invocation* call, int* code) {
  std::vector<std::string> operands;
  bool optionsOver = false;
  for (const std::string& word : args) {
    bool isOption = !optionsOver && word.size() > 1 && word[0] == '-';
    if (isOption && word == "--") {
      optionsOver = true;
    } else if (isOption && (word == "--help" || word == "-h")) {
      return Parsed::kHelp;
    } else if (isOption && (word == "--version" || word == "-V")) {
      return Parsed::kVersion;
    } else if (isOption && call->command != nullptr && !Option(*call->command).empty() &&
               word == Option(*call->command)) {
      call->option = true;
    } else if (isOption) {
      *code = UsageError((call->command != nullptr ? std::string(call->command->verb) + ": " : "") +
                         "unknown option " + word);
      return Parsed::kError;
    } else if (call->command == nullptr) {
      call->command = FindCommand(word);
      if (call->command == nullptr) {
        *code = UsageError("unknown command " + word);
        return Parsed::kError;
      }
    } else {
      operands.push_back(word);
    }
  }
  if (call->command == nullptr) {
    *code = UsageError("no command given");
    return Parsed::kError;
  }
  const Command& c = *call->command;
  std::size_t most = Operand(c) != nullptr ? 1 : 0;
  if (operands.size() > most) {
    *code = UsageError(std::string(c.verb) + ": unexpected " + operands[most]);
    return Parsed::kError;
  }
  if (operands.empty() && Operand(c) != nullptr && RowOf(c) != nullptr) {
    *code = UsageError(std::string(c.verb) + ": no " + Operand(c) + " given");
    return Parsed::kError;
  }
  if (!operands.empty()) call->operand = operands[0];
  return Parsed::kRun;
}

// ---- Asking the daemon ----

// As the daemon names its folders: below OS2_LINUX_ROOT when it is set, or
// below the simulated machine's folder (OS2_MACHINE).
std::string SocketPath() {
  std::string machine = ChosenMachineFolder();
  return (machine.empty() ? LinuxRootAsWritten() : machine) + "/run/velmorand/control";
}

// A connection to the daemon's socket with the request sent, or an exit
// code other than kDone.
int SendRequest(const std::string& request, int* connected) {
  std::string path = SocketPath();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    std::fprintf(stderr, "velmorandctl: %s is too long for a socket's name\n", path.c_str());
    return kNoDaemon;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    int error = errno;
    if (fd >= 0) close(fd);
    std::string machine = ChosenMachineFolder();
    if ((error == EACCES || error == EPERM) && !machine.empty()) {
      std::fprintf(stderr,
                   "velmorandctl: only root and the user who runs the daemon may list and eject its drives "
                   "(%s: %s)\n",
                   path.c_str(), std::strerror(error));
      return kFailed;
    }
    if (error == EACCES || error == EPERM) {
      std::fprintf(stderr,
                   "velmorandctl: only root and the members of the media group may list and eject drives "
                   "(%s: %s)\n",
                   path.c_str(), std::strerror(error));
      return kFailed;
    }
    if ((error == ENOENT || error == ECONNREFUSED) && !machine.empty()) {
      std::fprintf(stderr, "velmorandctl: the daemon is not running on the simulated machine %s\n",
                   machine.c_str());
    } else if (error == ENOENT || error == ECONNREFUSED) {
      std::fprintf(stderr, "velmorandctl: the daemon is not running (no control socket at %s)\n",
                   path.c_str());
    } else {
      std::fprintf(stderr, "velmorandctl: cannot reach the daemon at %s: %s\n", path.c_str(),
                   std::strerror(error));
    }
    return kNoDaemon;
  }
  std::string line = request + "\n";
  // A daemon that turns a client away at once may have closed before the
  // request went: its refusal is still there to be read.
  if (send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()) &&
      errno != EPIPE) {
    close(fd);
    std::fputs("velmorandctl: the daemon gave no answer\n", stderr);
    return kNoDaemon;
  }
  shutdown(fd, SHUT_WR);
  *connected = fd;
  return kDone;
}

// Reads into *text until the daemon closes, or (untilLine) until a whole
// line has come, before the deadline. False when the time ran out.
bool ReadUntil(int fd, std::chrono::steady_clock::time_point deadline, bool untilLine, std::string* text) {
  char buffer[4096];
  while (!untilLine || text->find('\n') == std::string::npos) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p = {fd, POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return false;
    ssize_t n = ready < 0 ? -1 : read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text->append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

int TooLate(std::chrono::seconds limit) {
  std::fprintf(stderr, "velmorandctl: the daemon gave no answer within %lld s; it may be busy, try again\n",
               static_cast<long long>(limit.count()));
  return kNoDaemon;
}

// The reply through the socket, within the request's time, or an exit code
// other than kDone.
int AskSocket(const linux_control::Request& request, std::string* reply) {
  std::chrono::seconds limit = linux_control::RowOf(request.verb).timeLimit;
  int fd = -1;
  int rc = SendRequest(linux_control::WriteRequest(request), &fd);
  if (rc != kDone) return rc;
  reply->clear();
  bool inTime = ReadUntil(fd, std::chrono::steady_clock::now() + limit, false, reply);
  close(fd);
  return inTime ? kDone : TooLate(limit);
}

using ctl_reply::Answer;

// The daemon's answer to one request, or an exit code other than kDone.
int Ask(const linux_control::Request& request, Answer* answer) {
  std::string reply;
  int rc = AskSocket(request, &reply);
  if (rc != kDone) return rc;
  if (!ctl_reply::SplitReply(reply, answer)) {
    std::fputs("velmorandctl: the daemon gave no answer\n", stderr);
    return kNoDaemon;
  }
  return kDone;
}

// The exit code of an answer whose text has been shown or is to be shown.
int Outcome(const Answer& answer) {
  if (answer.status == linux_control::kReplyDone) return kDone;
  if (answer.status == linux_control::kReplyFailed || answer.status == linux_control::kReplyRefused) {
    std::fputs(answer.text.c_str(), stderr);
    return kFailed;
  }
  std::fputs("velmorandctl: the daemon gave no answer\n", stderr);
  return kNoDaemon;
}

// ---- list ----

int List(const Invocation& call) {
  Answer answer;
  int rc = Ask(RequestOf(call, 0), &answer);
  if (rc != kDone) return rc;
  rc = Outcome(answer);
  if (rc != kDone) return rc;
  if (!call.option && isatty(STDOUT_FILENO)) {
    // Line by line as before: a NUL byte in a field ends only its own line.
    for (const std::string& line : ctl_reply::Split(ctl_reply::Table(answer.text), '\n')) {
      if (!line.empty()) std::puts(line.c_str());
    }
  } else {
    std::fputs(answer.text.c_str(), stdout);
  }
  return kDone;
}

// ---- Naming a drive ----

// The path with its links resolved, or the path as given.
std::string Resolved(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

// The letter that name stands for: a letter itself, else the one drive of
// the list whose device or mount point (a path) or label it is, ranked as
// ParseDriveName ranks them. 0 with the exit code.
char DriveNamed(const std::string& name, int* code) {
  ctl_reply::DriveName named = ctl_reply::ParseDriveName(name);
  if (named.letter != 0) return named.letter;
  Answer answer;
  linux_control::Request list;
  list.verb = linux_control::Verb::kList;
  *code = Ask(list, &answer);
  if (*code != kDone) return 0;
  *code = Outcome(answer);
  if (*code != kDone) return 0;
  // A path is compared as the kernel finds it: /dev/disk/by-label/... is the node it links to.
  std::string path = named.path ? Resolved(named.text) : "";
  std::string found = ctl_reply::LettersNamed(ctl_reply::Rows(answer.text), named, path);
  if (found.size() == 1) return found[0];
  if (found.empty()) {
    std::fprintf(stderr, "velmorandctl: no drive is named %s (by letter, device, mount point or label)\n",
                 linux_control::Printable(name).c_str());
  } else {
    std::string letters;
    for (char letter : found) letters += std::string(letters.empty() ? "" : ", ") + letter + ":";
    std::fprintf(stderr, "velmorandctl: %s names more than one drive (%s); give its letter\n",
                 linux_control::Printable(name).c_str(), letters.c_str());
  }
  *code = kFailed;
  return 0;
}

// ---- info, eject, unmount, mount ----

// The command's request for the drive named, and its answer shown.
int AskAboutDrive(const Invocation& call) {
  int rc = kDone;
  char letter = DriveNamed(call.operand, &rc);
  if (letter == 0) return rc;
  Answer answer;
  rc = Ask(RequestOf(call, letter), &answer);
  if (rc != kDone) return rc;
  rc = Outcome(answer);
  if (rc == kDone) std::fputs(answer.text.c_str(), stdout);
  return rc;
}

// ---- monitor ----

// Prints each event as it comes, until the daemon stops or drops us.
int Monitor(const Invocation& call) {
  int fd = -1;
  linux_control::Request request = RequestOf(call, 0);
  int rc = SendRequest(linux_control::WriteRequest(request), &fd);
  if (rc != kDone) return rc;
  std::string text;
  std::chrono::seconds limit = linux_control::RowOf(request.verb).timeLimit;
  if (!ReadUntil(fd, std::chrono::steady_clock::now() + limit, true, &text)) {
    close(fd);
    return TooLate(limit);
  }
  Answer first;
  bool whole = ctl_reply::SplitReply(text, &first);
  if (!whole || first.status != linux_control::kReplyDone) {
    close(fd);
    std::fputs(whole ? first.text.c_str() : "velmorandctl: the daemon gave no answer\n", stderr);
    return whole ? kFailed : kNoDaemon;
  }
  text = first.text;
  setvbuf(stdout, nullptr, _IOLBF, 0);  // each event as it comes, in a pipe too
  char buffer[4096];
  while (true) {
    for (std::size_t newline = text.find('\n'); newline != std::string::npos; newline = text.find('\n')) {
      ctl_reply::MonitorLine line = ctl_reply::ClassifyMonitorLine(std::string_view(text).substr(0, newline));
      text.erase(0, newline + 1);
      if (line.kind == ctl_reply::MonitorKind::kEvent) {
        std::fputs((line.text + "\n").c_str(), stdout);
      } else if (line.kind == ctl_reply::MonitorKind::kStopped) {
        close(fd);
        std::fputs("velmorandctl: the daemon stopped\n", stderr);
        return kDaemonStopped;
      } else if (line.kind == ctl_reply::MonitorKind::kDropped) {
        close(fd);
        std::fprintf(stderr, "velmorandctl: the daemon dropped this monitor: %s\n", line.text.c_str());
        return kFailed;
      }
    }
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  std::fputs("velmorandctl: the daemon closed the connection\n", stderr);
  return kDaemonStopped;
}

// ---- check-settings ----

int CheckSettings(const Invocation& call) {
  // The daemon's own rule for which file it reads, and whether it may be missing.
  std::string file = call.operand.empty() ? linux_settings::SettingsFileName() : call.operand;
  bool missingIsDefault = call.operand.empty() && linux_settings::SettingsFileMayBeMissing();
  linux_settings::LinuxSettings settings;
  std::vector<linux_settings::Problem> problems;
  APIRET rc = linux_settings::ReadSettings(file, missingIsDefault, &settings, &problems);
  for (const linux_settings::Problem& p : problems) std::printf("%s\n", p.text.c_str());
  std::fflush(stdout);
  if (rc != NO_ERROR) {
    std::fprintf(stderr, "velmorandctl: the daemon would not start with %s\n", file.c_str());
    return kFailed;
  }
  struct stat st {};
  if (missingIsDefault && lstat(file.c_str(), &st) != 0 && errno == ENOENT)
    std::printf("%s: not there; the daemon starts with the built-in settings\n", file.c_str());
  return kDone;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  Invocation call;
  int code = kDone;
  switch (ParseArguments(args, &call, &code)) {
    case Parsed::kHelp: PrintHelp(); return kDone;
    case Parsed::kVersion: std::puts("velmorandctl (VELMORAND) " VELMORAND_VERSION); return kDone;
    case Parsed::kError: return code;
    case Parsed::kRun: break;
  }
  return call.command->run(call);
}
