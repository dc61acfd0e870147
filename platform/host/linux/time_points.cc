// SPDX-License-Identifier: MIT
// The benchmark's timestamps (see time_points.h).
#include "platform/host/linux/time_points.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>

#include "platform/host/instruments/host_calls.h"
#include "platform/host/kernel/quiet_thread.h"

namespace {

// Opened once, for the life of the process; -1 when the setting is not given.
int TimesFd() {
  static const int fd = [] {
    const char* path = std::getenv("OS2_LINUX_TIMES");
    if (path == nullptr || path[0] != '/') return -1;
    return host::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  }();
  return fd;
}

// The lines wait in memory for a thread of their own, which writes each
// batch a little after its first line: a point then costs the step it
// times its two clock reads, not a write to the file as well. Never
// destroyed: a point may come while the process exits.
struct Pending {
  std::mutex guard;
  std::condition_variable waiting;
  std::string lines;
};

// How long a batch gathers: longer than a pass, so that the writer's wakeup
// falls after the steps it would otherwise interrupt (the guest has one
// processor), and well within the time the benchmark waits for the lines.
constexpr auto kBatch = std::chrono::milliseconds(200);

Pending& Lines() {
  static Pending& pending = *new Pending;
  return pending;
}

void WriteBatches() {
  Pending& p = Lines();
  std::unique_lock<std::mutex> hold(p.guard);
  while (true) {
    // Idle, it waits with no time limit: no wakeup while nothing happens.
    p.waiting.wait(hold, [&p] { return !p.lines.empty(); });
    hold.unlock();
    std::this_thread::sleep_for(kBatch);
    hold.lock();
    std::string batch;
    batch.swap(p.lines);
    hold.unlock();
    // One write a batch: the points of two threads never mix.
    (void)!host::write(TimesFd(), batch.data(), batch.size());
    hold.lock();
  }
}

}  // namespace

bool TimePointsOn() {
  return TimesFd() >= 0;
}

void TimePoint(const std::string& name) {
  int fd = TimesFd();
  if (fd < 0) return;
  int error = errno;  // a caller may look at its own errno after the point
  auto ns = [](clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return std::to_string(static_cast<long long>(t.tv_sec) * 1'000'000'000 + t.tv_nsec);
  };
  std::string line = ns(CLOCK_MONOTONIC) + " " + ns(CLOCK_THREAD_CPUTIME_ID) + " " + name + "\n";
  // Started with the first point; where no thread can be had, each
  // point is written at once.
  static const bool writer = StartQuietThread(WriteBatches);
  if (!writer) {
    (void)!host::write(fd, line.data(), line.size());
    errno = error;
    return;
  }
  Pending& pending = Lines();
  bool first = false;
  {
    std::lock_guard<std::mutex> hold(pending.guard);
    first = pending.lines.empty();
    pending.lines += line;
  }
  if (first) pending.waiting.notify_one();
  errno = error;
}
