// SPDX-License-Identifier: MIT
// Each hook is taken only where it and every folder above it are root's
// alone (TrustedPath), and runs through RunChild as the settings' user, in
// a session of its own, with /dev/null for input, a clean environment and a
// time limit. What it writes goes to our standard error, line by line,
// after its name.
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

// Copies what the hook writes to standard error, each line after its name,
// until the hook has ended (done) and nothing more is waiting: a process it
// left behind that keeps the pipe open does not keep us here.
void CopyOutput(int fd, const std::string& name, const std::atomic<bool>* done) {
  std::string pending;
  auto flush = [&](bool all) {
    for (std::size_t newline; (newline = pending.find('\n')) != std::string::npos;) {
      Diagnostic("hook " + name + ": " + Printable(pending.substr(0, newline)));
      pending.erase(0, newline + 1);
    }
    if (all && !pending.empty()) Diagnostic("hook " + name + ": " + Printable(pending));
    if (all) pending.clear();
  };
  while (true) {
    pollfd p = {fd, POLLIN, 0};
    int ready = host::poll(&p, 1, 100);
    if (ready == 0) {
      if (done->load()) break;
      continue;
    }
    char buffer[4096];
    ssize_t n = ready < 0 ? 0 : host::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;  // every writer has closed it
    pending.append(buffer, static_cast<std::size_t>(n));
    // A line longer than any sensible one is cut.
    if (pending.size() > 4096 && pending.find('\n') == std::string::npos) pending += '\n';
    flush(false);
  }
  flush(true);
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

void RunHooks(const DriveNews& news) {
  linux_settings::LinuxSettings settings;
  (void)linux_settings::MachineSettings(&settings);
  if (!settings.hooksRun) return;
  std::string folder =
      settings.hooksFolder.empty() ? LinuxRoot() + "/etc/velmorand/hooks.d" : settings.hooksFolder;
  std::vector<std::string> names = HookNames(folder);
  if (names.empty()) return;
  RunAs as;
  if (!UserOf(settings.hooksUser, &as)) {
    Diagnostic("the hooks are not run: there is no user " + Printable(settings.hooksUser));
    return;
  }
  std::vector<RecordField> fields = EventFields(DescribeNews(news));
  std::vector<std::string> environment = FieldsEnvironment(fields);
  environment.push_back("PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
  environment.push_back("HOME=" + as.home);
  environment.push_back("USER=" + settings.hooksUser);
  environment.push_back("LOGNAME=" + settings.hooksUser);
  std::string what = std::string(linux_volumes::DriveEventName(news.event)) + " " + news.entry.letter + ":";
  for (const std::string& name : names) {
    std::string path = folder + "/" + name;
    std::string trusted = TrustedPath(path);
    if (trusted.empty()) {
      Diagnostic("hook " + Printable(path) + " is not run: it or a folder above it is not root's alone");
      continue;
    }
    if (host::access(trusted.c_str(), X_OK) != 0) continue;  // not a program: a README, a disabled hook
    int output[2];
    if (host::pipe2(output, O_CLOEXEC) != 0) {
      Diagnostic("hook " + Printable(name) + " for " + what +
                 " could not be started: " + std::strerror(errno));
      continue;
    }
    std::atomic<bool> done{false};
    std::thread copier;
    try {
      copier = std::thread(CopyOutput, output[0], Printable(name), &done);
    } catch (const std::system_error&) {
      close(output[0]);
      close(output[1]);
      Diagnostic("hook " + Printable(name) + " for " + what + " could not be started: no thread");
      continue;
    }
    ChildOptions options;
    options.output = output[1];
    options.ownSession = true;
    options.environment = &environment;
    options.timeLimit = std::chrono::seconds(settings.hooksTimeLimit);
    if (as.uid != 0) {
      options.uid = as.uid;
      options.gid = as.gid;
      options.groups = as.groups;
    }
    ChildResult result = RunChild(trusted, {trusted}, options);
    close(output[1]);
    done = true;
    copier.join();
    close(output[0]);
    Diagnostic("hook " + Printable(name) + " for " + what + " " + Outcome(result, settings.hooksTimeLimit));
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
