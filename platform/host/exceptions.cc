// SPDX-License-Identifier: MIT
// Exception handlers and signal exceptions on Linux.
//
// SIGINT (Ctrl+C), SIGQUIT (Ctrl+\, this platform's Ctrl+Break), SIGTERM
// (the kill request) and SIGHUP (the terminal went away) are blocked from
// process start to end and read from a signalfd, made when the first handler
// is registered: signals that came before it wait for it, blocked. No code
// runs in an asynchronous signal handler: a signal waits in the descriptor
// until the main thread reaches a crossing (the end of any platform
// operation, or a wait that watches the descriptor), and is then handed to
// the registered handlers, newest first, once for each signal.
#include "platform/exceptions.h"

#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>

#include "platform/host/instruments/host_calls.h"
#include "platform/host/instruments/instruments.h"
#include "platform/host/kernel/crossing.h"
#include "platform/host/kernel/errno_codes.h"
#include "platform/host/kernel/process_end.h"
#include "platform/host/machine/machine.h"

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
  sigaddset(&set, SIGHUP);
  return set;
}

ULONG SignalNumberOf(std::uint32_t posixSignal) {
  switch (posixSignal) {
    case SIGINT: return XCPT_SIGNAL_INTR;
    case SIGTERM:
    case SIGHUP: return XCPT_SIGNAL_KILLPROC;
    default: return XCPT_SIGNAL_BREAK;
  }
}

// The start-up handler below every registration: a signal that nobody took
// ends the process as the signal itself would, with the speaker silent and
// what the standard streams still hold written out, as on a normal end.
[[noreturn]] void EndBySignal(int posixSignal) {
  SilenceSpeaker();
  FlushStandardStreams();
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
  // A log reader or a console pipe that goes away must not kill the daemon.
  std::signal(SIGPIPE, SIG_IGN);
}

int SignalDescriptor() {
  return onMainThread ? signalFd : -1;
}

bool DeliverPendingSignals() {
  if (!onMainThread || delivering || signalFd < 0) return false;
  delivering = true;
  bool taken = false;
  signalfd_siginfo info;
  while (read(signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    ULONG number = SignalNumberOf(info.ssi_signo);
    Trace("signal " + std::to_string(number));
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
    // Every signal the handlers take asks the daemon to stop.
    TellMachineStopping();
    taken = true;
  }
  delivering = false;
  return taken;
}

APIRET DosSetExceptionHandler(EXCEPTIONREGISTRATIONRECORD* record) {
  Crossing crossing;
  APIRET rc = NO_ERROR;
  if (signalFd < 0 && onMainThread) {
    sigset_t set = TakenSignals();
    signalFd = host::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (signalFd < 0) rc = ErrnoToApiret(errno);
  }
  if (rc == NO_ERROR) {
    record->prev_structure = newestHandler;
    newestHandler = record;
  }
  Trace("DosSetExceptionHandler = " + std::to_string(rc));
  if (rc != NO_ERROR) {
    // Nobody can take them now: the signals get their default actions back.
    sigset_t set = TakenSignals();
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
  }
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
  Trace("DosUnsetExceptionHandler = " + std::to_string(rc));
  return rc;
}

APIRET DosAcknowledgeSignalException(ULONG signalNumber) {
  Crossing crossing;
  APIRET rc = OperationFault("DosAcknowledgeSignalException");
  if (rc == NO_ERROR && signalNumber != XCPT_SIGNAL_INTR && signalNumber != XCPT_SIGNAL_KILLPROC &&
      signalNumber != XCPT_SIGNAL_BREAK) {
    rc = ERROR_INVALID_PARAMETER;
  }
  Trace("DosAcknowledgeSignalException " + std::to_string(signalNumber) + " = " + std::to_string(rc));
  return rc;
}
