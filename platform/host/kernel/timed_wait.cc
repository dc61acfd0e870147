// SPDX-License-Identifier: MIT
// The timed wait under every blocking operation: until a descriptor is
// readable or a deadline has passed, taking signals as they arrive.
#include "platform/host/kernel/timed_wait.h"

#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "platform/host/instruments/host_calls.h"
#include "platform/host/kernel/crossing.h"

namespace {

std::int64_t NowNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The poll time-out that reaches the deadline, rounded up to whole ms.
int TimeoutTowards(std::int64_t deadlineNs) {
  if (deadlineNs < 0) return -1;
  std::int64_t left = deadlineNs - NowNs();
  if (left <= 0) return 0;
  std::int64_t ms = (left + 999999) / 1000000;
  return ms > 1000000000 ? 1000000000 : static_cast<int>(ms);
}

}  // namespace

std::int64_t DeadlineAfterMs(std::uint32_t milliseconds) {
  return NowNs() + static_cast<std::int64_t>(milliseconds) * 1000000;
}

WaitResult WaitReadable(int fd, std::int64_t deadlineNs, bool stopOnSignal) {
  // An absolute timer rather than a poll time-out: poll lets a long
  // time-out run late by a thousandth of its length. Without a timer (no
  // descriptor left, or none to arm) poll's time-out stands in, renewed
  // until the deadline has passed, so that the wait is never cut short.
  thread_local int timer = -1;
  bool timed = false;
  if (deadlineNs >= 0) {
    if (timer < 0) timer = host::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    itimerspec at{};
    // The monotonic clock's seconds fit a 32-bit time_t (armhf) for 68 years of uptime.
    at.it_value.tv_sec = static_cast<decltype(at.it_value.tv_sec)>(deadlineNs / 1000000000);
    at.it_value.tv_nsec = static_cast<decltype(at.it_value.tv_nsec)>(deadlineNs % 1000000000);
    if (at.it_value.tv_sec == 0 && at.it_value.tv_nsec == 0) at.it_value.tv_nsec = 1;
    timed = timer >= 0 && host::timerfd_settime(timer, TFD_TIMER_ABSTIME, &at, nullptr) == 0;
  }
  for (;;) {
    pollfd fds[3] = {{fd, POLLIN, 0}, {SignalDescriptor(), POLLIN, 0}, {timed ? timer : -1, POLLIN, 0}};
    int timeout = timed ? -1 : TimeoutTowards(deadlineNs);
    int ready = host::poll(fds, 3, timeout);
    if (ready < 0 && errno != EINTR) return WaitResult::kTimedOut;
    if (ready == 0 && !timed && deadlineNs >= 0 && NowNs() >= deadlineNs) return WaitResult::kTimedOut;
    if (ready <= 0) continue;
    if ((fds[1].revents & POLLIN) != 0 && DeliverPendingSignals() && stopOnSignal) {
      return WaitResult::kInterrupted;
    }
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) return WaitResult::kReady;
    if ((fds[2].revents & POLLIN) != 0) {
      std::uint64_t expirations;
      (void)!host::read(timer, &expirations, sizeof expirations);
      return WaitResult::kTimedOut;
    }
  }
}
