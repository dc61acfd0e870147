// SPDX-License-Identifier: MIT
// The fence around a disk whose medium left while mounted (see
// media_fence.h). Divisions: the decisions, the disk as sysfs and the mount
// table show it, and the fences with the thread that lifts them.
#include "platform/host/linux/usb/media_fence.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/host/instruments/host_calls.h"
#include "platform/host/kernel/diagnostics.h"
#include "platform/host/kernel/quiet_thread.h"
#include "platform/host/linux/mount_table.h"
#include "platform/host/linux/sysfs.h"

namespace linux_fence {

// ---- The decisions ----

bool ShouldFence(const DiskFacts& disk) {
  // A state set by someone else (offline already, blocked for recovery) is
  // not ours to change, nor to set back.
  return disk.scsiState && disk.state == "running" && !disk.optical && disk.stillThere && disk.mounted;
}

FenceStep NextStep(const FencedFacts& disk) {
  if (!disk.scsiState || disk.state != "offline") return FenceStep::kDrop;
  // A mounted filesystem, or a lazily unmounted one still alive, holds its
  // device exclusively; once it is gone the open fails only for the offline
  // device (ENXIO), or succeeds.
  if (disk.mounted || disk.exclusiveOpen == EBUSY || disk.exclusiveOpen == EINTR) return FenceStep::kWait;
  return FenceStep::kLift;
}

std::chrono::milliseconds RetryAfter(int tries) {
  constexpr std::chrono::milliseconds kFirst{10};
  constexpr std::chrono::milliseconds kLongest{2000};
  std::chrono::milliseconds after = kFirst * (1 << std::clamp(tries, 0, 8));
  return std::min(after, kLongest);
}

namespace {

using Clock = std::chrono::steady_clock;

// ---- The disk ----

std::string StatePath(const std::string& folder) {
  return folder + "/device/state";
}

// The disk's own number first, then its partitions'.
std::vector<dev_t> NumbersOf(const std::string& folder) {
  std::vector<dev_t> numbers;
  dev_t disk = linux_sysfs::NumberOf(folder);
  if (disk == 0) return numbers;
  numbers.push_back(disk);
  for (const std::string& partition : linux_sysfs::PartitionsOf(folder)) {
    if (dev_t number = linux_sysfs::NumberOf(partition); number != 0) numbers.push_back(number);
  }
  return numbers;
}

std::vector<std::string> MountPointsOf(const std::vector<dev_t>& numbers) {
  std::vector<std::string> points;
  for (const linux_volumes::MountRecord& m : linux_volumes::CurrentMounts()) {
    if (std::find(numbers.begin(), numbers.end(), makedev(m.major, m.minor)) != numbers.end())
      points.push_back(m.mountPoint);
  }
  return points;
}

// errno of an exclusive open of the disk's node, 0 when it opened. Never a
// look at the medium: the device is offline, or the open fails before it.
int ExclusiveOpenError(const std::string& folder, dev_t number) {
  std::string node = linux_sysfs::NodeOf(linux_sysfs::KernelName(folder));
  struct stat st;
  if (host::lstat(node.c_str(), &st) != 0 || !S_ISBLK(st.st_mode) || st.st_rdev != number) return ENOENT;
  int fd = host::open(node.c_str(), O_RDONLY | O_EXCL | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno;
  close(fd);
  return 0;
}

// The kernel takes a state only with its line end.
bool SetState(const std::string& folder, const char* state) {
  return linux_sysfs::Write(StatePath(folder), state);
}

bool IsAtOrBelow(const std::string& path, const std::string& folder) {
  return path == folder ||
         (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/');
}

// ---- The fences ----

struct Fence {
  std::string disk;  // as the USB stack named it
  std::string folder;
  std::vector<dev_t> numbers;  // the disk's, then its old partitions'
  std::vector<int> watches;    // on the roots of its filesystems
  int tries = 0;
  Clock::time_point next;
};

struct Fences {
  std::mutex lock;
  std::vector<Fence> standing;
  int inotify = -1;
  int wake = -1;
  pid_t owner = 0;                                                  // the process whose thread lifts them
  void (*stack)(const std::string& disk, bool standing) = nullptr;  // tells the USB stack
};

// Never destroyed: its thread waits on it until the process ends.
Fences& fences = *new Fences;

// Lifts or drops the fence when its disk is free; false while it stands.
bool Look(Fence* fence) {
  FencedFacts facts;
  facts.scsiState = linux_sysfs::Exists(StatePath(fence->folder));
  facts.state = linux_sysfs::Value(StatePath(fence->folder));
  facts.mounted = !MountPointsOf(fence->numbers).empty();
  if (facts.scsiState && facts.state == "offline" && !facts.mounted)
    facts.exclusiveOpen = ExclusiveOpenError(fence->folder, fence->numbers.front());
  FenceStep step = NextStep(facts);
  if (step == FenceStep::kWait) {
    fence->next = Clock::now() + RetryAfter(fence->tries++);
    return false;
  }
  if (step == FenceStep::kLift && !SetState(fence->folder, "running\n"))
    Diagnostic("cannot set " + StatePath(fence->folder) + " running again: " + std::strerror(errno));
  for (int watch : fence->watches) (void)host::inotify_rm_watch(fences.inotify, watch);
  if (fences.stack != nullptr) fences.stack(fence->disk, false);
  return true;
}

// Under the lock: looks at the fences that match, and takes away those lifted.
template <typename Match>
void LookAt(Match match) {
  for (std::size_t i = 0; i < fences.standing.size();) {
    Fence& f = fences.standing[i];
    if (match(f) && Look(&f)) {
      fences.standing.erase(fences.standing.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      i++;
    }
  }
}

// A filesystem whose root is watched was shut down: its fence is due.
void TakeWatchEvents() {
  alignas(inotify_event) char buffer[4096];
  ssize_t n;
  while ((n = host::read(fences.inotify, buffer, sizeof buffer)) > 0) {
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      for (Fence& f : fences.standing) {
        if (std::find(f.watches.begin(), f.watches.end(), event->wd) == f.watches.end()) continue;
        f.tries = 0;
        f.next = Clock::now();
        if ((event->mask & IN_IGNORED) != 0) std::erase(f.watches, event->wd);
      }
    }
  }
}

void LiftWhenFree() {
  std::unique_lock<std::mutex> guard(fences.lock);
  while (true) {
    int timeout = -1;
    for (const Fence& f : fences.standing) {
      auto due = std::chrono::ceil<std::chrono::milliseconds>(f.next - Clock::now()).count();
      int ms = static_cast<int>(std::clamp<std::int64_t>(due, 0, 60'000));
      if (timeout < 0 || ms < timeout) timeout = ms;
    }
    pollfd watched[2] = {{fences.wake, POLLIN, 0}, {fences.inotify, POLLIN, 0}};
    guard.unlock();
    (void)host::poll(watched, 2, timeout);
    guard.lock();
    std::uint64_t count = 0;
    (void)!host::read(fences.wake, &count, sizeof count);
    TakeWatchEvents();
    Clock::time_point now = Clock::now();
    LookAt([now](const Fence& f) { return f.next <= now; });
  }
}

// Under the lock: the thread and its descriptors, once per process.
bool StartThread() {
  if (fences.owner == getpid()) return true;
  // A forked child has no thread of its parent's, and the fences are not its own.
  fences.standing.clear();
  if (fences.inotify >= 0) close(fences.inotify);
  if (fences.wake >= 0) close(fences.wake);
  int inotify = host::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  int wake = host::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (inotify < 0 || wake < 0) {
    if (inotify >= 0) close(inotify);
    if (wake >= 0) close(wake);
    return false;
  }
  fences.inotify = inotify;
  fences.wake = wake;
  if (!StartQuietThread(LiftWhenFree)) {
    close(inotify);
    close(wake);
    fences.inotify = -1;
    fences.wake = -1;
    return false;
  }
  fences.owner = getpid();
  return true;
}

}  // namespace

void TellFencesTo(void (*tell)(const std::string& disk, bool standing)) {
  std::lock_guard<std::mutex> guard(fences.lock);
  fences.stack = tell;
}

void FenceBeforeRelease(const std::string& disk) {
  std::string folder = linux_sysfs::Syspath(disk);
  DiskFacts facts;
  facts.scsiState = linux_sysfs::Writable(StatePath(folder));
  facts.state = linux_sysfs::Value(StatePath(folder));
  facts.optical = linux_sysfs::KernelName(folder).starts_with("sr");
  facts.stillThere = linux_sysfs::Exists(folder + "/dev");
  std::vector<dev_t> numbers = NumbersOf(folder);
  std::vector<std::string> points = numbers.empty() ? std::vector<std::string>{} : MountPointsOf(numbers);
  facts.mounted = !points.empty();
  if (!ShouldFence(facts)) return;

  std::lock_guard<std::mutex> guard(fences.lock);
  // Without the thread a fence could stand for ever: today's release instead.
  if (!StartThread()) return;
  Fence fence;
  fence.disk = disk;
  fence.folder = folder;
  fence.numbers = numbers;
  // Before the release, while the paths still lead to the filesystems: the
  // watch is told when the filesystem is shut down, whoever let go last.
  for (const std::string& point : points) {
    int watch =
        host::inotify_add_watch(fences.inotify, point.c_str(), IN_DELETE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW);
    if (watch >= 0) fence.watches.push_back(watch);
  }
  if (!SetState(folder, "offline\n")) {
    Diagnostic("cannot take " + StatePath(folder) + " offline: " + std::strerror(errno));
    for (int watch : fence.watches) (void)host::inotify_rm_watch(fences.inotify, watch);
    return;
  }
  if (fences.stack != nullptr) fences.stack(disk, true);
  fence.next = Clock::now();
  fences.standing.push_back(std::move(fence));
}

void AfterRelease(const std::string& syspath) {
  std::string folder = linux_sysfs::Syspath(syspath);
  std::lock_guard<std::mutex> guard(fences.lock);
  if (fences.owner != getpid()) return;
  // Most often nothing holds the old filesystems once they are unmounted:
  // the disk is looked at again at once.
  LookAt([&folder](const Fence& f) { return IsAtOrBelow(f.folder, folder); });
  if (fences.standing.empty()) return;
  // The fences that still stand: the thread's next wait must count them.
  std::uint64_t one = 1;
  (void)!host::write(fences.wake, &one, sizeof one);
}

}  // namespace linux_fence
