// SPDX-License-Identifier: MIT
// Each hook is taken by the rule of every program the daemon runs
// (FindProgram: for a daemon run as root, only where it and every folder
// above it are root's alone), and runs through RunChild as the rules' user,
// in a session of its own, with /dev/null for input, a clean environment
// and a time limit. Its run is over when its first process ends or its
// limit is reached; its process group is then killed with whatever it left
// there, and the copier of its output stops soon after, so that a child
// left behind holds neither the output nor the next event's hooks. What it
// writes goes to our standard error, line by line, after its name.
#include "platform/host/linux/control/hooks.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/host/instruments/host_calls.h"
#include "platform/host/kernel/accounts.h"
#include "platform/host/kernel/diagnostics.h"
#include "platform/host/kernel/privilege.h"
#include "platform/host/kernel/quiet_thread.h"
#include "platform/host/kernel/run_child.h"
#include "platform/host/linux/control/control_request.h"
#include "platform/host/linux/control/drive_record.h"
#include "platform/host/linux/linux_root.h"
#include "platform/host/linux/settings.h"

namespace linux_control {

// The settings file's [hooks].
HookRules LinuxHookRules() {
  linux_settings::LinuxSettings settings;
  (void)linux_settings::MachineSettings(&settings);
  return {
      .run = settings.hooksRun,
      .folder = settings.hooksFolder.empty() ? LinuxRoot() + "/etc/velmorand/hooks.d" : settings.hooksFolder,
      .user = settings.hooksUser,
      .timeLimit = settings.hooksTimeLimit};
}

namespace {

using linux_volumes::DriveEvent;
using linux_volumes::DriveNews;

struct HookQueue {
  std::mutex lock;
  std::condition_variable changed;
  std::deque<DriveNews> waiting;
  bool running = false;  // a hook's event is being served
  pid_t owner = 0;       // the process whose thread serves the queue
};

// Never destroyed: its thread waits on it until the process ends.
HookQueue& hooks = *new HookQueue;

struct RunAs {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  std::string home = "/";
};

bool UserOf(const std::string& name, RunAs* as) {
  UserAccount user;
  if (!FindUser(name, &user)) return false;
  as->uid = user.uid;
  as->gid = user.gid;
  as->home = user.home.starts_with('/') ? user.home : "/";
  as->groups = GroupsOfUser(user);
  return true;
}

// The hooks folder's programs in name order: no hidden files, no backups.
std::vector<std::string> HookNames(const std::string& folder) {
  std::vector<std::string> names;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(host::opendir(folder.c_str()), closedir);
  if (!dir) return names;
  while (dirent* d = readdir(dir.get())) {
    std::string name = d->d_name;
    if (name.empty() || name[0] == '.' || name.back() == '~') continue;
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// What a hook's run and the copier of its output share. The copier may
// outlive a run that stopped waiting for it (a journal that takes nothing),
// so it holds its half and closes the pipe itself.
struct Copy {
  int fd = -1;
  std::string name;
  std::atomic<bool> stop{false};  // the run is over: take what waits, then end
  std::mutex lock;
  std::condition_variable ended;
  bool finished = false;
};

// Once the run is over, at most this much more is copied, for at most this
// long: a process in a session of its own may keep the pipe open and full.
constexpr std::size_t kDrainMost = 65536;
constexpr auto kDrainTime = std::chrono::milliseconds(200);
// How long a run waits for its copier to end.
constexpr auto kCopierTime = std::chrono::seconds(2);

// Copies what the hook writes to standard error, each line after its name,
// until every writer has closed the pipe or the run is over and what
// waited then is taken.
void CopyOutput(std::shared_ptr<Copy> copy) {
  std::string pending;
  auto flush = [&](bool all) {
    for (std::size_t newline; (newline = pending.find('\n')) != std::string::npos;) {
      Diagnostic("hook " + copy->name + ": " + Printable(pending.substr(0, newline)));
      pending.erase(0, newline + 1);
    }
    if (all && !pending.empty()) Diagnostic("hook " + copy->name + ": " + Printable(pending));
    if (all) pending.clear();
  };
  bool draining = false;
  std::size_t drained = 0;
  auto drainEnd = std::chrono::steady_clock::now();
  while (true) {
    if (!draining && copy->stop.load()) {
      draining = true;
      drainEnd = std::chrono::steady_clock::now() + kDrainTime;
    }
    if (draining && (drained >= kDrainMost || std::chrono::steady_clock::now() >= drainEnd)) break;
    pollfd p = {copy->fd, POLLIN, 0};
    int ready = host::poll(&p, 1, draining ? 0 : 100);
    if (ready == 0) {
      if (draining) break;
      continue;
    }
    if (ready < 0 && errno == EINTR) continue;
    char buffer[4096];
    ssize_t n = ready < 0 ? 0 : host::read(copy->fd, buffer, sizeof buffer);
    if (n <= 0) break;  // every writer has closed it
    if (draining) drained += static_cast<std::size_t>(n);
    pending.append(buffer, static_cast<std::size_t>(n));
    // A line longer than any sensible one is cut.
    if (pending.size() > 4096 && pending.find('\n') == std::string::npos) pending += '\n';
    flush(false);
  }
  flush(true);
  close(copy->fd);
  std::lock_guard<std::mutex> hold(copy->lock);
  copy->finished = true;
  copy->ended.notify_all();
}

std::string Outcome(const ChildResult& result, int limit) {
  switch (result.outcome) {
    case ChildResult::Outcome::kExited: return "exited with " + std::to_string(result.code);
    case ChildResult::Outcome::kSignaled: return "was ended by signal " + std::to_string(result.code);
    case ChildResult::Outcome::kTimedOut:
      return "did not end within " + std::to_string(limit) + " s and was killed";
    case ChildResult::Outcome::kNotStarted:
      return std::string("could not be started: ") + std::strerror(result.code);
  }
  return "";
}

std::atomic<HookRules (*)()> rulesOf{LinuxHookRules};

void RunHooks(const DriveNews& news) {
  HookRules rules = rulesOf.load()();
  if (!rules.run) return;
  const std::string& folder = rules.folder;
  std::vector<std::string> names = HookNames(folder);
  if (names.empty()) return;
  RunAs as;
  UserAccount own;
  bool changes = !rules.user.empty();
  if (!changes) {
    // The daemon's own user: no change of ids, its name and home as known.
    as.uid = geteuid();
    if (FindUserById(as.uid, &own)) {
      rules.user = own.name;
      as.home = own.home.starts_with('/') ? own.home : "/";
    }
  } else if (!UserOf(rules.user, &as)) {
    Diagnostic("the hooks are not run: there is no user " + Printable(rules.user));
    return;
  }
  std::vector<RecordField> fields = EventFields(DescribeNews(news));
  std::vector<std::string> environment = FieldsEnvironment(fields);
  environment.push_back("PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
  environment.push_back("HOME=" + as.home);
  environment.push_back("USER=" + rules.user);
  environment.push_back("LOGNAME=" + rules.user);
  std::string what = std::string(linux_volumes::DriveEventName(news.event)) + " " + news.entry.letter + ":";
  for (const std::string& name : names) {
    std::string path = folder + "/" + name;
    std::string program;
    ProgramFound found = FindProgram(path, &program);
    if (found == ProgramFound::kNoProgram) continue;  // a README, a disabled hook
    if (found == ProgramFound::kUntrusted) {
      Diagnostic("hook " + Printable(path) + " is not run: it or a folder above it is not root's alone");
      continue;
    }
    int output[2];
    if (host::pipe2(output, O_CLOEXEC) != 0) {
      Diagnostic("hook " + Printable(name) + " for " + what +
                 " could not be started: " + std::strerror(errno));
      continue;
    }
    auto copy = std::make_shared<Copy>();
    copy->fd = output[0];
    copy->name = Printable(name);
    std::thread copier;
    try {
      copier = std::thread(CopyOutput, copy);
    } catch (const std::system_error&) {
      close(output[0]);
      close(output[1]);
      Diagnostic("hook " + Printable(name) + " for " + what + " could not be started: no thread");
      continue;
    }
    ChildOptions options;
    options.output = output[1];
    options.ownSession = true;
    options.endGroup = true;
    options.environment = &environment;
    options.timeLimit = std::chrono::seconds(rules.timeLimit);
    if (changes && as.uid != 0) {
      options.uid = as.uid;
      options.gid = as.gid;
      options.groups = as.groups;
    }
    ChildResult result = RunChild(program, {program}, options);
    close(output[1]);
    copy->stop = true;
    bool copied;
    {
      std::unique_lock<std::mutex> hold(copy->lock);
      copied = copy->ended.wait_for(hold, kCopierTime, [&] { return copy->finished; });
    }
    if (copied) {
      copier.join();
    } else {
      copier.detach();
      Diagnostic("hook " + Printable(name) + " for " + what + ": the rest of its output is not copied");
    }
    Diagnostic("hook " + Printable(name) + " for " + what + " " + Outcome(result, rules.timeLimit));
  }
}

void ServeHooks() {
  std::unique_lock<std::mutex> guard(hooks.lock);
  while (true) {
    hooks.changed.wait(guard, [] { return !hooks.waiting.empty(); });
    DriveNews news = std::move(hooks.waiting.front());
    hooks.waiting.pop_front();
    hooks.running = true;
    guard.unlock();
    RunHooks(news);
    guard.lock();
    hooks.running = false;
    hooks.changed.notify_all();
  }
}

}  // namespace

void UseHookRules(HookRules (*rules)()) {
  rulesOf = rules;
}

void QueueForHooks(const DriveNews& news) {
  if (news.event != DriveEvent::kMounted && news.event != DriveEvent::kReleased &&
      news.event != DriveEvent::kEjected) {
    return;
  }
  std::lock_guard<std::mutex> guard(hooks.lock);
  if (hooks.waiting.size() >= kHookQueue) {
    Diagnostic(std::string("the hooks are ") + std::to_string(kHookQueue) +
               " events behind; they do not run for " + linux_volumes::DriveEventName(news.event) + " " +
               news.entry.letter + ":");
    return;
  }
  hooks.waiting.push_back(news);
  // A forked child has no thread of its parent's.
  if (hooks.owner != getpid()) {
    hooks.owner = getpid();
    if (!StartQuietThread(ServeHooks)) {
      hooks.owner = 0;
      hooks.waiting.clear();
      Diagnostic("the hooks cannot run: no thread for them");
    }
  }
  hooks.changed.notify_all();
}

bool HooksIdle(int seconds) {
  std::unique_lock<std::mutex> guard(hooks.lock);
  return hooks.changed.wait_for(guard, std::chrono::seconds(seconds),
                                [] { return hooks.waiting.empty() && !hooks.running; });
}

}  // namespace linux_control
