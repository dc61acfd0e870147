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

std::int64_t DeadlineAfterMs(std::uint32_t milliseconds) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec +
         static_cast<std::int64_t>(milliseconds) * 1000000;
}

WaitResult WaitReadable(int fd, std::int64_t deadlineNs, bool stopOnSignal) {
  // An absolute timer rather than a poll time-out: poll lets a long
  // time-out run late by a thousandth of its length.
  thread_local int timer = host::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (deadlineNs >= 0) {
    itimerspec at{};
    at.it_value.tv_sec = deadlineNs / 1000000000;
    at.it_value.tv_nsec = deadlineNs % 1000000000;
    if (at.it_value.tv_sec == 0 && at.it_value.tv_nsec == 0) at.it_value.tv_nsec = 1;
    if (timer < 0 || timerfd_settime(timer, TFD_TIMER_ABSTIME, &at, nullptr) != 0)
      return WaitResult::kTimedOut;
  }
  for (;;) {
    pollfd fds[3] = {
        {fd, POLLIN, 0}, {SignalDescriptor(), POLLIN, 0}, {deadlineNs >= 0 ? timer : -1, POLLIN, 0}};
    int ready = poll(fds, 3, -1);
    if (ready < 0 && errno != EINTR) return WaitResult::kTimedOut;
    if (ready <= 0) continue;
    if ((fds[1].revents & POLLIN) != 0 && DeliverPendingSignals() && stopOnSignal) {
      return WaitResult::kInterrupted;
    }
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) return WaitResult::kReady;
    if ((fds[2].revents & POLLIN) != 0) {
      std::uint64_t expirations;
      (void)!read(timer, &expirations, sizeof expirations);
      return WaitResult::kTimedOut;
    }
  }
}
