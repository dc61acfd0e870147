// SPDX-License-Identifier: MIT
// Faults, abuse and soak, run against the built daemon: breaks at every
// moment and in bursts, floods of attach events, a long run of passes, logs
// that cannot take a message, kills at random points and machines that
// cannot be used. Nothing may crash, hang, leak or lose a whole message.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "tests/expected_output.h"
#include "tests/harness.h"

namespace {

const std::string kWaiting = "DosWaitEventSem 1 -1 ...";

// Follows the trace as it grows, so that long runs do not read it whole
// after every pass.
class TraceFollower {
 public:
  // The folder is watched, not the trace, which may not exist yet.
  explicit TraceFollower(const SimMachine& machine) : path_(machine.folder() + "/trace") {
    watch_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch_ >= 0) inotify_add_watch(watch_, machine.folder().c_str(), IN_MODIFY);
  }
  ~TraceFollower() {
    if (fd_ >= 0) close(fd_);
    if (watch_ >= 0) close(watch_);
  }
  TraceFollower(const TraceFollower&) = delete;
  TraceFollower& operator=(const TraceFollower&) = delete;

  long Count(const std::string& line) {
    Pump();
    auto found = counts_.find(line);
    return found == counts_.end() ? 0 : found->second;
  }

  // Waits (up to a minute) until line has been traced count times in all.
  bool WaitFor(const std::string& line, long count) {
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (Count(line) < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      pollfd changed = {watch_, POLLIN, 0};
      if (poll(&changed, 1, 20) > 0) {
        char events[4096];
        while (read(watch_, events, sizeof events) > 0) {
        }
      }
    }
    return true;
  }

 private:
  void Pump() {
    if (fd_ < 0) fd_ = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return;
    char chunk[65536];
    for (ssize_t n; (n = read(fd_, chunk, sizeof chunk)) > 0;) {
      partial_.append(chunk, static_cast<std::size_t>(n));
    }
    std::size_t start = 0;
    for (std::size_t end; (end = partial_.find('\n', start)) != std::string::npos; start = end + 1) {
      counts_[partial_.substr(start, end - start)]++;
    }
    partial_.erase(0, start);
  }

  std::string path_;
  int fd_ = -1;
  int watch_ = -1;
  std::string partial_;
  std::map<std::string, long> counts_;
};

// A daemon that has ended leaves its FIFO without a reader; writing to it
// must fail, not end the test.
const bool kWritesToGoneReadersFail = [] {
  signal(SIGPIPE, SIG_IGN);
  return true;
}();

std::string NotifyFifo(const SimMachine& machine, const Daemon& daemon) {
  return machine.folder() + "/notify/" + std::to_string(daemon.pid()) + "-1";
}

// The write end of the daemon's notification FIFO, as the USB stack has it.
int OpenNotify(const SimMachine& machine, const Daemon& daemon) {
  return open(NotifyFifo(machine, daemon).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
}

bool AllThreadsSleeping(pid_t pid) {
  std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) return false;
  bool sleeping = true;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::string stat = ReadFile(tasks + "/" + entry->d_name + "/stat");
    std::size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'S') sleeping = false;
  }
  closedir(dir);
  return sleeping;
}

// Waits until the FIFO is drained and every thread of the daemon sleeps:
// every event written so far has then been posted and acted upon.
bool WaitUntilQuiet(pid_t pid, int notifyFd) {
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  for (;;) {
    int unread = 0;
    if (ioctl(notifyFd, FIONREAD, &unread) == 0 && unread == 0 && AllThreadsSleeping(pid)) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::vector<std::string> Lines(const std::string& bytes, std::string* rest) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = bytes.find("\r\n", start)) != std::string::npos; start = end + 2) {
    lines.push_back(bytes.substr(start, end - start));
  }
  *rest = bytes.substr(start);
  return lines;
}

const std::regex& LoggedLine() {
  static const std::regex line(
      "VELMORAND started\\. Waitig for the event\\.|Refreshing LVM\\.|Device [C-Z]:\\\\ added\\."
      "|Checking drive [C-Z]: |Drive [C-Z]: checked\\. |ERROR: chkdsk [C-Z]: /f returned rc -?[0-9]+");
  return line;
}

// Empty when the bytes are nothing but whole messages of the log; else the
// first stray piece.
std::string StrayInLog(const std::string& bytes) {
  std::string rest;
  for (const std::string& line : Lines(bytes, &rest)) {
    if (!std::regex_match(line, LoggedLine())) return line;
  }
  return rest;
}

// The same for standard output, which also has the banner and the break
// message.
std::string StrayOnStdout(const std::string& bytes) {
  std::string rest;
  for (const std::string& line : Lines(bytes, &rest)) {
    if (line + "\r\n" == kBanner || line + "\r\n" == kTerminating) continue;
    if (!std::regex_match(line, LoggedLine())) return line;
  }
  return rest;
}

// What the log must hold after a run: standard output without the lines
// that bypass the log.
std::string LoggedPart(const std::string& out) {
  std::string rest;
  std::string logged;
  for (const std::string& line : Lines(out, &rest)) {
    std::string whole = line + "\r\n";
    if (whole != kBanner && whole != kTerminating) logged += whole;
  }
  return logged + rest;
}

int Occurrences(const std::string& bytes, const std::string& piece) {
  int count = 0;
  for (std::size_t at = bytes.find(piece); at != std::string::npos; at = bytes.find(piece, at + 1)) count++;
  return count;
}

// Writes attach events to the daemon's FIFO until stopped, so that passes
// follow one another.
class AttachStream {
 public:
  explicit AttachStream(const std::string& fifo)
      : writer_([this, fifo] {
          int fd = -1;
          while (!stop_) {
            if (fd < 0) fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) (void)!write(fd, "A", 1);
            std::this_thread::sleep_for(std::chrono::microseconds(300));
          }
          if (fd >= 0) close(fd);
        }) {}
  ~AttachStream() {
    stop_ = true;
    writer_.join();
  }
  AttachStream(const AttachStream&) = delete;
  AttachStream& operator=(const AttachStream&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread writer_;
};

// ---------------------------------------------------------------------------
// Breaks

// Where the break comes: the stick plugged before the start or while the
// daemon waits (or none), the pass held or not, the trace line or file
// that says the daemon stands at the moment.
struct Moment {
  const char* name;
  std::vector<std::string> args;  // besides -l LOG
  enum { kNoStick, kBeforeStart, kWhileWaiting } plug;
  const char* volume;
  bool holdPass;
  const char* reached;   // trace line, or "" when the interpreter's start is awaited
  bool typedAtConsole;   // a Ctrl+C to the daemon and its children, else SIGQUIT to the daemon
  std::string expected;  // standard output
  int signal = 0;        // another signal to the daemon than SIGQUIT
  int waits = -1;        // the waits for an attach the run makes, where it matters
};

class ReliabilityBreakAt : public testing::TestWithParam<Moment> {};

// Brings the daemon to the moment, gives one break there, and finishes the
// run; every moment ends in one shutdown with exit code 0. A held call or
// a running check takes no signal: the break waits until it has returned.
TEST_P(ReliabilityBreakAt, EndsInOneShutdownWithExitCodeZero) {
  SKIP_IF_MISSING(MissingProc());
  const Moment& m = GetParam();
  SimMachine machine;
  std::string log = machine.folder() + "/run.log";
  std::string bin = machine.folder() + "/bin";
  std::vector<std::string> args = m.args;
  args.insert(args.end(), {"-l", log});
  EnvChanges env;
  env["COMSPEC"] = WaitingInterpreter(bin);
  if (m.holdPass) {
    ASSERT_EQ(machine.Sim({"hold", "Rediscover_PRMs"}), 0);
  }
  if (m.plug == Moment::kBeforeStart) {
    ASSERT_EQ(machine.Sim({"plug", "stick", m.volume}), 0);
  }

  Daemon daemon(machine, args, env);
  if (m.plug != Moment::kBeforeStart) {
    ASSERT_TRUE(WaitUntilWaiting(machine));
  }
  if (m.plug == Moment::kWhileWaiting) {
    ASSERT_EQ(machine.Sim({"plug", "stick", m.volume}), 0);
  }
  if (m.reached[0] != '\0') {
    ASSERT_TRUE(machine.WaitForTrace(m.reached));
  } else {
    ASSERT_TRUE(WaitForFile(bin + "/started"));
  }

  int signal = m.typedAtConsole ? SIGINT : m.signal != 0 ? m.signal : SIGQUIT;
  if (m.typedAtConsole) {
    daemon.SignalConsole(signal);  // the check must not see it
  } else {
    daemon.Signal(signal);
  }
  if (m.holdPass || m.reached[0] == '\0') {
    ASSERT_TRUE(daemon.WaitUntilPending(signal));
  }
  if (m.holdPass) {
    ASSERT_EQ(machine.Sim({"release", "Rediscover_PRMs"}), 0);
  }
  WriteFile(bin + "/go", "");

  EXPECT_EQ(daemon.ExitCode(), 0);
  EXPECT_EQ(daemon.Stdout(), m.expected);
  EXPECT_EQ(daemon.Stderr(), "");
  EXPECT_EQ(ReadFile(log), LoggedPart(m.expected));
  EXPECT_EQ(machine.CountInTrace("UsbDeregisterNotification = 0"), 1);
  EXPECT_EQ(machine.CountInTrace("DosUnsetExceptionHandler = 0"), 1);
  if (m.waits >= 0) {
    EXPECT_EQ(machine.CountInTrace("DosWaitEventSem 1 -1 ..."), m.waits);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Reliability, ReliabilityBreakAt,
    testing::Values(Moment{"Waiting",
                           {"-n"},
                           Moment::kNoStick,
                           "",
                           false,
                           kWaiting.c_str(),
                           false,
                           kBanner + kStarted + kTerminating},
                    Moment{"Settling",
                           {"-n", "-t", "1500"},
                           Moment::kWhileWaiting,
                           "E",
                           false,
                           "DosSleep 1500 ...",
                           false,
                           kBanner + kStarted + kTerminating + kRefreshing + Added('E'),
                           0,
                           1},
                    // A long settle delay does not hold up the stop; the pass still runs.
                    Moment{"LongSettling",
                           {"-n", "-t", "3600000"},
                           Moment::kWhileWaiting,
                           "E",
                           false,
                           "DosSleep 3600000 ...",
                           false,
                           kBanner + kStarted + kTerminating + kRefreshing + Added('E'),
                           SIGTERM,
                           1},
                    Moment{"Pass",
                           {"-n", "-t", "0"},
                           Moment::kWhileWaiting,
                           "E",
                           true,
                           "Rediscover_PRMs held",
                           false,
                           kBanner + kStarted + kRefreshing + kTerminating + Added('E')},
                    Moment{"StartUpPass",
                           {"-n", "-s"},
                           Moment::kBeforeStart,
                           "E",
                           true,
                           "Rediscover_PRMs held",
                           false,
                           kBanner + kRefreshing + kTerminating + Added('E') + kStarted,
                           SIGINT,
                           0},
                    Moment{"Interpreter",
                           {"-n", "-t", "0", "-c"},
                           Moment::kWhileWaiting,
                           "E!",
                           false,
                           "",
                           true,
                           kBanner + kStarted + kRefreshing + Added('E') + Checking('E') + kTerminating +
                               Checked('E')}),
    [](const testing::TestParamInfo<Moment>& p) { return p.param.name; });

// Breaks at random moments of a daemon kept busy with passes, log writes
// and disk checks: one shutdown, whole lines, whole messages.
TEST(ReliabilityBreak, AtRandomMomentsUnderLoadStopsOnceAndKeepsLinesWhole) {
  std::mt19937 random(20261222);
  const int signals[] = {SIGINT, SIGQUIT, SIGTERM};
  for (int run = 0; run < 12; run++) {
    SCOPED_TRACE("run " + std::to_string(run));
    SimMachine machine;
    std::string log = machine.folder() + "/run.log";
    Daemon daemon(machine, {"-n", "-t", "0", "-c", "-l", log}, {{"COMSPEC", INTERPRETER_BINARY}});
    ASSERT_TRUE(WaitUntilWaiting(machine));
    {
      AttachStream attaches(NotifyFifo(machine, daemon));
      ASSERT_EQ(machine.Sim({"plug", "stick", "*!", "*"}), 0);
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 150000));
      daemon.Signal(signals[random() % 3]);
      EXPECT_EQ(daemon.ExitCode(), 0);
    }
    std::string out = daemon.Stdout();
    EXPECT_EQ(StrayOnStdout(out), "");
    EXPECT_EQ(Occurrences(out, kTerminating), 1);
    EXPECT_EQ(out.rfind(kBanner + kStarted, 0), 0u);
    EXPECT_EQ(ReadFile(log), LoggedPart(out));
    EXPECT_EQ(daemon.Stderr(), "");
    EXPECT_EQ(machine.CountInTrace("UsbDeregisterNotification = 0"), 1);
  }
}

struct Burst {
  const char* name;
  bool duringPass;
};

class ReliabilityBreakBurst : public testing::TestWithParam<Burst> {};

// Standard signals of one kind that are pending together merge, so a burst
// is taken at least once and at most once per signal sent.
TEST_P(ReliabilityBreakBurst, NeitherCrashesNorHangs) {
  constexpr int kSent = 3000;
  SimMachine machine;
  if (GetParam().duringPass) {
    ASSERT_EQ(machine.Sim({"hold", "Rediscover_PRMs"}), 0);
  }
  std::string log = machine.folder() + "/run.log";
  Daemon daemon(machine, {"-n", "-t", "0", "-l", log});
  ASSERT_TRUE(WaitUntilWaiting(machine));
  if (GetParam().duringPass) {
    ASSERT_EQ(machine.Sim({"plug", "stick", "E"}), 0);
    ASSERT_TRUE(machine.WaitForTrace("Rediscover_PRMs held"));
  }
  const int signals[] = {SIGINT, SIGQUIT, SIGTERM};
  for (int i = 0; i < kSent; i++) daemon.Signal(signals[i % 3]);
  if (GetParam().duringPass) {
    ASSERT_EQ(machine.Sim({"release", "Rediscover_PRMs"}), 0);
  }
  ASSERT_EQ(daemon.ExitCode(), 0);

  std::string out = daemon.Stdout();
  int taken = Occurrences(out, kTerminating);
  EXPECT_GE(taken, 1);
  EXPECT_LE(taken, kSent);
  EXPECT_EQ(StrayOnStdout(out), "");
  std::string logged = kStarted + (GetParam().duringPass ? kRefreshing + Added('E') : "");
  EXPECT_EQ(LoggedPart(out), logged);
  EXPECT_EQ(ReadFile(log), logged);
  EXPECT_EQ(machine.CountInTrace("DosAcknowledgeSignalException 4 = 0"), taken);
  EXPECT_EQ(machine.CountInTrace("UsbDeregisterNotification = 0"), 1);
  EXPECT_EQ(daemon.Stderr(), "");
}

INSTANTIATE_TEST_SUITE_P(Reliability, ReliabilityBreakBurst,
                         testing::Values(Burst{"WhileWaiting", false}, Burst{"DuringAPass", true}),
                         [](const testing::TestParamInfo<Burst>& p) { return p.param.name; });

// ---------------------------------------------------------------------------
// Attach events

TEST(ReliabilityEvents, ThousandsOfPostsDuringAPassCauseExactlyOneMorePass) {
  SKIP_IF_MISSING(MissingProc());
  SimMachine machine;
  ASSERT_EQ(machine.Sim({"hold", "Rediscover_PRMs"}), 0);
  Daemon daemon(machine, {"-n", "-t", "0"});
  ASSERT_TRUE(WaitUntilWaiting(machine));
  int notify = OpenNotify(machine, daemon);
  ASSERT_GE(notify, 0);
  ASSERT_EQ(machine.Sim({"plug", "stick", "E"}), 0);
  ASSERT_TRUE(machine.WaitForTrace("Rediscover_PRMs held"));

  // Attaches with detaches among them, as fast as the FIFO takes them.
  std::string events;
  for (int i = 0; i < 6000; i++) events += i % 3 == 2 ? 'D' : 'A';
  std::size_t written = 0;
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (written < events.size() && std::chrono::steady_clock::now() < deadline) {
    ssize_t n = write(notify, events.data() + written, events.size() - written);
    if (n > 0) written += static_cast<std::size_t>(n);
  }
  ASSERT_EQ(written, events.size());
  ASSERT_TRUE(WaitUntilQuiet(daemon.pid(), notify));
  ASSERT_EQ(machine.Sim({"release", "Rediscover_PRMs"}), 0);
  ASSERT_TRUE(WaitUntilWaiting(machine, 3));
  ASSERT_TRUE(WaitUntilQuiet(daemon.pid(), notify));
  close(notify);
  daemon.Signal(SIGINT);
  EXPECT_EQ(daemon.ExitCode(), 0);
  EXPECT_EQ(machine.CountInTrace(kPassDone), 2);
  EXPECT_EQ(daemon.Stdout(), kBanner + kStarted + kRefreshing + Added('E') + kRefreshing + kTerminating);
}

struct Usage {
  long descriptors = 0;
  long residentKb = 0;
};

Usage UsageOf(pid_t pid) {
  Usage usage;
  std::string proc = "/proc/" + std::to_string(pid);
  for (const auto& entry : std::filesystem::directory_iterator(proc + "/fd")) {
    (void)entry;
    usage.descriptors++;
  }
  std::istringstream status(ReadFile(proc + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) usage.residentKb = std::atol(line.c_str() + 6);
  }
  return usage;
}

// Ten thousand passes with attach and detach, new dirty drives checked now
// and then, and every message logged: the descriptors and the resident
// memory stay where they were early in the run, and nothing leaks.
TEST(ReliabilitySoak, TenThousandPassesKeepDescriptorsAndMemoryFlat) {
  SKIP_IF_MISSING(MissingProc());
  constexpr long kPasses = 10000;
  constexpr long kEarly = 1000;
  constexpr long kSlackKb = 512;  // allocator noise, far below one leaked string a pass
  SimMachine machine;
  std::string log = machine.folder() + "/run.log";
  // Freed memory goes back at once, so that a sanitized build's resident
  // memory shows leaks and not its quarantine.
  const char* asan = std::getenv("ASAN_OPTIONS");
  std::string asanOptions = std::string(asan != nullptr ? asan : "") + ":quarantine_size_mb=0:detect_leaks=1";
  Daemon daemon(machine, {"-n", "-t", "0", "-c", "-l", log},
                {{"COMSPEC", INTERPRETER_BINARY}, {"ASAN_OPTIONS", asanOptions}});
  TraceFollower trace(machine);
  ASSERT_TRUE(trace.WaitFor(kWaiting, 1));
  int notify = OpenNotify(machine, daemon);
  ASSERT_GE(notify, 0);

  Usage early;
  for (long pass = 1; pass <= kPasses; pass++) {
    if (pass % 100 == 0) {
      ASSERT_EQ(machine.Sim({"plug", "stick", "E!"}), 0);  // a new drive, checked
    } else if (pass % 100 == 1 && pass > 1) {
      ASSERT_EQ(machine.Sim({"unplug", "stick"}), 0);
      ASSERT_EQ(write(notify, "A", 1), 1);
    } else {
      ASSERT_EQ(write(notify, "DA", 2), 2);
    }
    ASSERT_TRUE(trace.WaitFor(kWaiting, pass + 1)) << "pass " << pass;
    if (pass == kEarly) {
      ASSERT_TRUE(WaitUntilQuiet(daemon.pid(), notify));
      early = UsageOf(daemon.pid());
    }
  }
  ASSERT_TRUE(WaitUntilQuiet(daemon.pid(), notify));
  Usage last = UsageOf(daemon.pid());
  close(notify);
  daemon.Signal(SIGINT);
  EXPECT_EQ(daemon.ExitCode(), 0);

  EXPECT_EQ(last.descriptors, early.descriptors);
  EXPECT_LE(last.residentKb, early.residentKb + kSlackKb) << "early " << early.residentKb << " kB";
  EXPECT_EQ(daemon.Stderr(), "");  // a leak report would stand here
  std::string out = daemon.Stdout();
  EXPECT_EQ(Occurrences(out, kRefreshing), kPasses);
  EXPECT_EQ(Occurrences(out, "Device E:\\ added.\r\n"), kPasses / 100);
  EXPECT_EQ(Occurrences(out, Checked('E')), kPasses / 100);
  EXPECT_EQ(StrayOnStdout(out), "");
  EXPECT_EQ(ReadFile(log), LoggedPart(out));
}

// ---------------------------------------------------------------------------
// Log faults

// One fault: set up before the daemon starts, changed between its messages,
// and judged at the end. The daemon logs its start message and then three
// passes; before each pass, the step for it runs.
struct LogFault {
  const char* name;
  std::function<std::string(const std::string& folder)> setUp;  // returns the log name
  std::function<void(const std::string& folder, int pass)> between;
  std::function<void(const std::string& folder)> judge;
  std::function<void()> tearDown;
};

class ReliabilityLogFault : public testing::TestWithParam<LogFault> {};

TEST_P(ReliabilityLogFault, LeavesStandardOutputCompleteAndTheDaemonRunning) {
  const LogFault& f = GetParam();
  SimMachine machine;
  const std::string& folder = machine.folder();
  std::string logName = f.setUp(folder);
  Daemon daemon(machine, {"-n", "-t", "0", "-l", logName});
  ASSERT_TRUE(WaitUntilWaiting(machine));
  int notify = OpenNotify(machine, daemon);
  ASSERT_GE(notify, 0);
  for (int pass = 1; pass <= 3; pass++) {
    if (f.between) f.between(folder, pass);
    ASSERT_EQ(write(notify, "A", 1), 1);
    ASSERT_TRUE(WaitUntilWaiting(machine, pass + 1)) << "pass " << pass;
  }
  close(notify);
  daemon.Signal(SIGINT);
  EXPECT_EQ(daemon.ExitCode(), 0);
  EXPECT_EQ(daemon.Stdout(), kBanner + kStarted + kRefreshing + kRefreshing + kRefreshing + kTerminating);
  EXPECT_EQ(daemon.Stderr(), "");
  if (f.judge) f.judge(folder);
  if (f.tearDown) f.tearDown();
}

// File descriptors that outlive one case's set-up: readers and listeners.
struct Held {
  int fd = -1;
  int other = -1;
  std::thread thread;
};
Held held;

void CloseHeld() {
  if (held.thread.joinable()) {
    shutdown(held.fd, SHUT_RDWR);  // wakes a reader still waiting for a connection
    held.thread.join();
  }
  for (int* fd : {&held.fd, &held.other}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

const std::string kThree = kRefreshing + kRefreshing + kRefreshing;

LogFault NoChange(const char* name, std::function<std::string(const std::string&)> setUp,
                  std::function<void(const std::string&)> judge) {
  return LogFault{name, std::move(setUp), nullptr, std::move(judge), CloseHeld};
}

// A file outside the pipe folder that the pipe cases must never write.
std::string Outside(const std::string& folder) {
  std::string path = folder + "/outside";
  if (!std::filesystem::exists(path)) WriteFile(path, "kept\r\n");
  return path;
}

void ExpectOutsideKept(const std::string& folder) {
  EXPECT_EQ(ReadFile(folder + "/outside"), "kept\r\n");
}

const LogFault kLogFaults[] = {
    NoChange(
        "DeviceFull", [](const std::string&) { return std::string("/dev/full"); }, nullptr),
    NoChange(
        "FileRootCannotOpen", [](const std::string&) { return std::string("/proc/sys/kernel/osrelease"); },
        nullptr),
    NoChange(
        "FileThatRefusesWrites", [](const std::string&) { return std::string("/proc/version"); }, nullptr),
    NoChange(
        "Folder",
        [](const std::string& folder) {
          std::filesystem::create_directory(folder + "/dir");
          return folder + "/dir";
        },
        [](const std::string& folder) { EXPECT_TRUE(std::filesystem::is_empty(folder + "/dir")); }),
    NoChange(
        "MissingFolder", [](const std::string& folder) { return folder + "/missing/run.log"; },
        [](const std::string& folder) { EXPECT_FALSE(std::filesystem::exists(folder + "/missing")); }),
    LogFault{"DeletedBetweenMessages", [](const std::string& folder) { return folder + "/run.log"; },
             [](const std::string& folder, int pass) {
               if (pass == 2) {
                 EXPECT_EQ(ReadFile(folder + "/run.log"), kStarted + kRefreshing);
                 std::filesystem::remove(folder + "/run.log");
               }
             },
             [](const std::string& folder) {
               EXPECT_EQ(ReadFile(folder + "/run.log"), kRefreshing + kRefreshing);
             },
             nullptr},
    LogFault{
        "ReplacedByAFolderBetweenMessages", [](const std::string& folder) { return folder + "/run.log"; },
        [](const std::string& folder, int pass) {
          std::string log = folder + "/run.log";
          if (pass == 2) {
            std::filesystem::remove(log);
            std::filesystem::create_directory(log);
          }
          if (pass == 3) {
            EXPECT_TRUE(std::filesystem::is_empty(log));
            std::filesystem::remove(log);
          }
        },
        [](const std::string& folder) { EXPECT_EQ(ReadFile(folder + "/run.log"), kRefreshing); }, nullptr},
    NoChange(
        "FifoFileWithNoReader",
        [](const std::string& folder) {
          mkfifo((folder + "/fifo").c_str(), 0600);
          return folder + "/fifo";
        },
        nullptr),
    NoChange(
        "PipeWithNoReader",
        [](const std::string& folder) {
          mkfifo((folder + "/pipes/velmo").c_str(), 0600);
          return std::string("\\PIPE\\velmo");
        },
        nullptr),
    // The reader never reads until the buffer has been drained before the
    // last pass: that pass's message then arrives whole.
    LogFault{"PipeWhoseBufferIsFull",
             [](const std::string& folder) {
               std::string path = folder + "/pipes/velmo";
               mkfifo(path.c_str(), 0600);
               held.fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
               held.other = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
               char junk[4096] = {};
               while (write(held.other, junk, sizeof junk) > 0) {
               }
               return std::string("\\pipe\\velmo");
             },
             [](const std::string&, int pass) {
               if (pass == 3) {
                 std::string drained = DrainFd(held.fd);
                 EXPECT_EQ(drained.find('\r'), std::string::npos);  // none of the daemon's
                 close(held.other);
                 held.other = -1;
               }
             },
             [](const std::string&) { EXPECT_EQ(DrainFd(held.fd), kRefreshing); }, CloseHeld},
    NoChange(
        "ReaderThatClosesBeforeReading",
        [](const std::string& folder) {
          held.fd = ListenAt(folder + "/pipes/velmo");
          int listener = held.fd;
          held.thread = std::thread([listener] {
            for (int i = 0; i < 4; i++) {
              int connection = accept(listener, nullptr, nullptr);
              if (connection < 0) return;
              close(connection);
            }
          });
          return std::string("\\PIPE\\velmo");
        },
        nullptr),
    NoChange(
        "SocketThatRefuses",
        [](const std::string& folder) {
          close(ListenAt(folder + "/pipes/velmo"));  // the socket file stays, nobody listens
          return std::string("\\PIPE\\velmo");
        },
        nullptr),
    NoChange(
        "PipeNameLeavingThePipeFolder",
        [](const std::string& folder) {
          Outside(folder);
          return std::string("\\PIPE\\..\\outside");
        },
        ExpectOutsideKept),
    NoChange(
        "PipeNameLeavingThroughASubfolder",
        [](const std::string& folder) {
          Outside(folder);
          std::filesystem::create_directory(folder + "/pipes/sub");
          return std::string("\\PIPE\\sub/../../outside");
        },
        ExpectOutsideKept),
    NoChange(
        "PipeNamingARegularFile",
        [](const std::string& folder) {
          WriteFile(folder + "/pipes/regular", "kept\r\n");
          return std::string("\\PIPE\\regular");
        },
        [](const std::string& folder) { EXPECT_EQ(ReadFile(folder + "/pipes/regular"), "kept\r\n"); }),
    NoChange(
        "PipeNamingASymlinkToAFile",
        [](const std::string& folder) {
          std::filesystem::create_symlink(Outside(folder), folder + "/pipes/link");
          return std::string("\\PIPE\\link");
        },
        ExpectOutsideKept),
    // A FIFO with a reader, but reached through a link out of the pipe
    // folder: the reader must get nothing.
    NoChange(
        "PipeThroughALinkedFolder",
        [](const std::string& folder) {
          std::filesystem::create_directory(folder + "/elsewhere");
          mkfifo((folder + "/elsewhere/velmo").c_str(), 0600);
          held.fd = open((folder + "/elsewhere/velmo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
          std::filesystem::create_directory_symlink(folder + "/elsewhere", folder + "/pipes/linked");
          return std::string("\\PIPE\\linked\\velmo");
        },
        [](const std::string&) { EXPECT_EQ(DrainFd(held.fd), ""); }),
};

INSTANTIATE_TEST_SUITE_P(Reliability, ReliabilityLogFault, testing::ValuesIn(kLogFaults),
                         [](const testing::TestParamInfo<LogFault>& p) { return p.param.name; });

// ---------------------------------------------------------------------------
// Crash safety

// Killed at random points, from start-up to the middle of a disk check, the
// daemon leaves a log of whole messages: each goes out in one write.
TEST(ReliabilityCrash, KillAtRandomPointsLeavesOnlyWholeMessagesInTheLog) {
  std::mt19937 random(5);
  SimMachine machine;
  std::string log = machine.folder() + "/run.log";
  WriteFile(log, kStarted);
  for (int run = 0; run < 20; run++) {
    SCOPED_TRACE("run " + std::to_string(run));
    (void)machine.Sim({"unplug", "stick"});  // the last run's stick, if it got that far
    Daemon daemon(machine, {"-n", "-t", "0", "-c", "-l", log}, {{"COMSPEC", INTERPRETER_BINARY}});
    {
      AttachStream attaches(NotifyFifo(machine, daemon));
      ASSERT_EQ(machine.Sim({"plug", "stick", "*!", "*!"}), 0);
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 120000));
      daemon.SignalConsole(SIGKILL);  // and a disk check it may be running
      int status = daemon.Wait();
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    }
    EXPECT_EQ(StrayInLog(ReadFile(log)), "");
  }
  EXPECT_GT(Occurrences(ReadFile(log), kRefreshing), 0);
}

// ---------------------------------------------------------------------------
// Machines that cannot be used

struct BrokenMachine {
  const char* name;
  std::function<std::string(const std::string& folder)> breakIt;  // returns OS2_MACHINE
  unsigned code;                                                  // of the device count
};

class ReliabilityBrokenMachine : public testing::TestWithParam<BrokenMachine> {};

TEST_P(ReliabilityBrokenMachine, FailsTheDeviceCountAndDoesNotStart) {
  const BrokenMachine& b = GetParam();
  SimMachine machine;
  std::string folder = machine.folder() + "/broken";
  std::filesystem::create_directory(folder);
  std::string machineFolder = b.breakIt(folder);
  std::string log = machine.folder() + "/earlier.log";
  WriteFile(log, kStarted + kRefreshing);
  Daemon daemon(machine, {"-s", "-l", log}, {{"OS2_MACHINE", machineFolder}});
  EXPECT_EQ(daemon.ExitCode(), 1);
  EXPECT_EQ(daemon.Stdout(), "");
  // The machine says why, then the daemon's own line for its first machine
  // call; the kernel's calls before it do not fail.
  std::string err = daemon.Stderr();
  std::string line = "ERROR: can`t query number devices, rc=" + std::to_string(b.code);
  ASSERT_GE(err.size(), line.size());
  EXPECT_EQ(err.substr(err.size() - line.size()), line);
  EXPECT_EQ(err.rfind("velmorand: ", 0), 0u) << err;
  EXPECT_EQ(Occurrences(err, "\r\n"), 1) << err;
  EXPECT_EQ(ReadFile(log), kStarted + kRefreshing);
}

std::string StateFile(const std::string& folder, const std::string& text) {
  WriteFile(folder + "/state", text);
  return folder;
}

const BrokenMachine kBrokenMachines[] = {
    {"FolderIsAFile",
     [](const std::string& folder) {
       WriteFile(folder + "/file", "");
       return folder + "/file";
     },
     3},
    {"FolderBelowAFile",
     [](const std::string& folder) {
       WriteFile(folder + "/file", "");
       return folder + "/file/machine";
     },
     3},
    {"PipeFolderIsAFile",
     [](const std::string& folder) {
       WriteFile(folder + "/pipes", "");
       return folder;
     },
     3},
    {"StateOfGarbage",
     [](const std::string& folder) {
       return StateFile(folder,
                        "\x7f"
                        "ELF\x02\x01\x01");
     },
     13},
    {"StateEmpty", [](const std::string& folder) { return StateFile(folder, ""); }, 13},
    {"StateCutShort",
     [](const std::string& folder) { return StateFile(folder, "velmorand-machine 1\nvolume C - mounted"); },
     13},
    {"StateWithAMountedVolumeWithoutLetter",
     [](const std::string& folder) {
       return StateFile(folder, "velmorand-machine 1\nvolume * - mounted clean\n");
     },
     13},
    {"StateIsAFolder",
     [](const std::string& folder) {
       std::filesystem::create_directory(folder + "/state");
       return folder;
     },
     13},
    {"StateIsAFifo",
     [](const std::string& folder) {
       mkfifo((folder + "/state").c_str(), 0600);
       return folder;
     },
     13},
    {"LockIsAFolder",
     [](const std::string& folder) {
       std::filesystem::create_directory(folder + "/lock");
       return folder;
     },
     13},
};

INSTANTIATE_TEST_SUITE_P(Reliability, ReliabilityBrokenMachine, testing::ValuesIn(kBrokenMachines),
                         [](const testing::TestParamInfo<BrokenMachine>& p) { return p.param.name; });

// A state that breaks under a running daemon: each pass reports the volume
// manager's error, nothing new is announced, and a break still stops it.
TEST(ReliabilityBrokenMachineWhileRunning, PassesReportTheVolumeManagerErrorAndABreakStops) {
  SimMachine machine;
  Daemon daemon(machine, {"-n", "-t", "0"});
  ASSERT_TRUE(WaitUntilWaiting(machine));
  int notify = OpenNotify(machine, daemon);
  ASSERT_GE(notify, 0);
  WriteFile(machine.folder() + "/state", "velmorand-machine 1\nnonsense\n");
  for (int pass = 1; pass <= 2; pass++) {
    ASSERT_EQ(write(notify, "A", 1), 1);
    ASSERT_TRUE(WaitUntilWaiting(machine, pass + 1));
  }
  close(notify);
  daemon.Signal(SIGINT);
  EXPECT_EQ(daemon.ExitCode(), 0);
  EXPECT_EQ(daemon.Stdout(), kBanner + kStarted + kRefreshing + kRefreshing + kTerminating);
  std::string err = daemon.Stderr();
  EXPECT_EQ(Occurrences(err, "ERROR: Rediscover_PRMs returned 13\r\n"), 2) << err;
}

}  // namespace
