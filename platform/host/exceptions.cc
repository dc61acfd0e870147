// Exception handlers and signal exceptions on Linux.
//
// SIGINT (Ctrl+C), SIGQUIT (Ctrl+\, this platform's Ctrl+Break) and SIGTERM
// (the kill request) are blocked from process start to end and read from a
// signalfd. No code runs in an asynchronous signal handler: a signal waits in
// the descriptor until the main thread reaches a crossing (the end of any
// platform operation, or a wait that watches the descriptor), and is then
// handed to the registered handlers, newest first, once for each signal.
#include "platform/exceptions.h"

#include <poll.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <string>

#include "platform/host/host.h"
#include "platform/host/machine.h"

namespace {

int signalFd = -1;
EXCEPTIONREGISTRATIONRECORD* newestHandler = nullptr;
bool delivering = false;
thread_local bool onMainThread = false;

sigset_t TakenSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGQUIT);
  sigaddset(&set, SIGTERM);
  return set;
}

ULONG SignalNumberOf(std::uint32_t posixSignal) {
  switch (posixSignal) {
    case SIGINT: return XCPT_SIGNAL_INTR;
    case SIGTERM: return XCPT_SIGNAL_KILLPROC;
    default: return XCPT_SIGNAL_BREAK;
  }
}

// The start-up handler below every registration: a signal that nobody took
// ends the process as the signal itself would.
[[noreturn]] void EndBySignal(int posixSignal) {
  std::signal(posixSignal, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, posixSignal);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(posixSignal);
  _exit(128 + posixSignal);
}

}  // namespace

void HostStartProcess() {
  onMainThread = true;
  sigset_t set = TakenSignals();
  sigprocmask(SIG_BLOCK, &set, nullptr);
  signalFd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (signalFd < 0) sigprocmask(SIG_UNBLOCK, &set, nullptr);  // default actions still stop us
  // A log reader or a console pipe that goes away must not kill the daemon.
  std::signal(SIGPIPE, SIG_IGN);
}

bool DeliverPendingSignals() {
  if (!onMainThread || delivering || signalFd < 0) return false;
  delivering = true;
  bool taken = false;
  signalfd_siginfo info;
  while (read(signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    ULONG number = SignalNumberOf(info.ssi_signo);
    Machine().trace("signal " + std::to_string(number));
    EXCEPTIONREPORTRECORD report{};
    report.ExceptionNum = XCPT_SIGNAL;
    report.cParameters = 1;
    report.ExceptionInfo[0] = number;
    bool handled = false;
    for (EXCEPTIONREGISTRATIONRECORD* record = newestHandler; record != nullptr;
         record = record->prev_structure) {
      // Anything but "continue execution" passes the signal on.
      if (record->ExceptionHandler(&report, record, nullptr, nullptr) == XCPT_CONTINUE_EXECUTION) {
        handled = true;
        break;
      }
    }
    if (!handled) EndBySignal(static_cast<int>(info.ssi_signo));
    taken = true;
  }
  delivering = false;
  return taken;
}

std::int64_t DeadlineAfterMs(std::uint32_t milliseconds) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec +
         static_cast<std::int64_t>(milliseconds) * 1000000;
}

WaitResult WaitReadable(int fd, std::int64_t deadlineNs, bool stopOnSignal) {
  // An absolute timer rather than a poll time-out: poll lets a long
  // time-out run late by a thousandth of its length.
  thread_local int timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (deadlineNs >= 0) {
    itimerspec at{};
    at.it_value.tv_sec = deadlineNs / 1000000000;
    at.it_value.tv_nsec = deadlineNs % 1000000000;
    if (at.it_value.tv_sec == 0 && at.it_value.tv_nsec == 0) at.it_value.tv_nsec = 1;
    if (timer < 0 || timerfd_settime(timer, TFD_TIMER_ABSTIME, &at, nullptr) != 0)
      return WaitResult::kTimedOut;
  }
  for (;;) {
    pollfd fds[3] = {{fd, POLLIN, 0},
                     {onMainThread ? signalFd : -1, POLLIN, 0},
                     {deadlineNs >= 0 ? timer : -1, POLLIN, 0}};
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

APIRET DosSetExceptionHandler(EXCEPTIONREGISTRATIONRECORD* record) {
  Crossing crossing;
  APIRET rc = Machine().injectedFault("DosSetExceptionHandler");
  if (rc == NO_ERROR) {
    record->prev_structure = newestHandler;
    newestHandler = record;
  }
  Machine().trace("DosSetExceptionHandler = " + std::to_string(rc));
  return rc;
}

APIRET DosUnsetExceptionHandler(EXCEPTIONREGISTRATIONRECORD* record) {
  // Signals that came before the removal still go to the handler. No
  // crossing follows it: what arrives later finds the process ending.
  (void)DeliverPendingSignals();
  APIRET rc = ERROR_INVALID_HANDLE;
  for (EXCEPTIONREGISTRATIONRECORD** link = &newestHandler; *link != nullptr;
       link = &(*link)->prev_structure) {
    if (*link == record) {
      *link = record->prev_structure;
      rc = NO_ERROR;
      break;
    }
  }
  Machine().trace("DosUnsetExceptionHandler = " + std::to_string(rc));
  return rc;
}

APIRET DosAcknowledgeSignalException(ULONG signalNumber) {
  Crossing crossing;
  APIRET rc = Machine().injectedFault("DosAcknowledgeSignalException");
  if (rc == NO_ERROR && signalNumber != XCPT_SIGNAL_INTR && signalNumber != XCPT_SIGNAL_KILLPROC &&
      signalNumber != XCPT_SIGNAL_BREAK) {
    rc = ERROR_INVALID_PARAMETER;
  }
  Machine().trace("DosAcknowledgeSignalException " + std::to_string(signalNumber) + " = " +
                  std::to_string(rc));
  return rc;
}
