// SPDX-License-Identifier: MIT
// The benchmark's timestamps (see time_points.h).
#include "platform/host/linux/time_points.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "platform/host/instruments/host_calls.h"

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
  // One write a line: the points of two threads never mix.
  std::string line = ns(CLOCK_MONOTONIC) + " " + ns(CLOCK_THREAD_CPUTIME_ID) + " " + name + "\n";
  (void)!host::write(fd, line.data(), line.size());
  errno = error;
}
