// SPDX-License-Identifier: MIT
// Event semaphores on eventfd. A post writes to the counter and an
// auto-reset wait reads it back to zero, so posts are never counted. Posts
// may come from any thread; waits, creation and closing from the main one.
#include "platform/semaphores.h"

#include <malloc.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>

#include "platform/host/instruments/host_calls.h"
#include "platform/host/instruments/instruments.h"
#include "platform/host/kernel/crossing.h"
#include "platform/host/kernel/errno_codes.h"
#include "platform/host/kernel/timed_wait.h"
#include "platform/host/machine/machine.h"

namespace {

// Hands out event semaphores from a fixed table of eventfds, where a handle is the slot's index
// plus one and 0 is never valid. DosCreateEventSem claims the first slot whose fd is -1.
// DosCloseEventSem puts -1 back, after which the same handle number can be given out again.
// Posting, waiting and closing find their slot through Lookup, which refuses a free one. The fd is
// atomic because a post may look at the table from another thread.
struct EventSemaphore {
  std::atomic<int> fd{-1};
  ULONG attributes = 0;
};

constexpr ULONG kMaxSemaphores = 64;
EventSemaphore semaphores[kMaxSemaphores];

EventSemaphore* Lookup(HEV handle) {
  if (handle == 0 || handle > kMaxSemaphores) return nullptr;
  EventSemaphore* semaphore = &semaphores[handle - 1];
  return semaphore->fd.load() >= 0 ? semaphore : nullptr;
}

std::string Hex(ULONG value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%04x", value);
  return text;
}

}  // namespace

APIRET DosCreateEventSem(const char* name, HEV* semaphore, ULONG attributes, ULONG initiallyPosted) {
  Crossing crossing;
  APIRET rc = NO_ERROR;
  HEV handle = 0;
  if (name != nullptr) rc = ERROR_INVALID_PARAMETER;  // named ones are not needed
  if (rc == NO_ERROR) {
    // Stands as the result when the loop finds no free slot; a claimed slot or a failed eventfd
    // replaces it.
    rc = ERROR_TOO_MANY_OPEN_FILES;
    for (ULONG i = 0; i < kMaxSemaphores; i++) {
      if (semaphores[i].fd.load() >= 0) continue;
      int fd = host::eventfd(initiallyPosted != 0 ? 1 : 0, EFD_NONBLOCK | EFD_CLOEXEC);
      if (fd < 0) {
        rc = ErrnoToApiret(errno);
        break;
      }
      semaphores[i].attributes = attributes;
      // The fd goes in last because it is what makes the slot visible to Lookup; the attributes
      // are in place by then.
      semaphores[i].fd.store(fd);
      handle = i + 1;
      *semaphore = handle;
      rc = NO_ERROR;
      break;
    }
  }
  Trace("DosCreateEventSem " + Hex(attributes) + " -> " + std::to_string(handle) + " = " +
        std::to_string(rc));
  return rc;
}

APIRET DosPostEventSem(HEV handle) {
  EventSemaphore* semaphore = Lookup(handle);
  if (semaphore == nullptr) return ERROR_INVALID_HANDLE;
  // An eventfd write takes eight bytes and adds them to the counter. A counter too full to take
  // one more is readable already, so the waiter still wakes.
  std::uint64_t one = 1;
  (void)!write(semaphore->fd.load(), &one, sizeof one);
  return NO_ERROR;
}

APIRET DosWaitEventSem(HEV handle, ULONG timeoutMs) {
  Crossing crossing;
  EventSemaphore* semaphore = Lookup(handle);
  // The main thread waits without end only in the daemon's event loop: it
  // has started, or finished a pass. It is told so before its wait is
  // traced, so that whoever sees the wait finds what the machine starts then
  // (a control socket); and the heap's free pages, what start-up and the
  // pass left behind, go back to the system for the idle hours.
  if (semaphore != nullptr && timeoutMs == SEM_INDEFINITE_WAIT && SignalDescriptor() >= 0) {
    TellMachineStarted();
    (void)malloc_trim(0);
  }
  Trace("DosWaitEventSem " + std::to_string(handle) + " " +
        (timeoutMs == SEM_INDEFINITE_WAIT ? std::string("-1") : std::to_string(timeoutMs)) + " ...");
  if (semaphore == nullptr) return ERROR_INVALID_HANDLE;
  std::int64_t deadline = timeoutMs == SEM_INDEFINITE_WAIT ? -1 : DeadlineAfterMs(timeoutMs);
  switch (WaitReadable(semaphore->fd.load(), deadline, true)) {
    case WaitResult::kReady:
      if ((semaphore->attributes & DCE_AUTORESET) != 0) {
        std::uint64_t count;
        (void)!read(semaphore->fd.load(), &count, sizeof count);
      }
      return NO_ERROR;
    case WaitResult::kInterrupted: return ERROR_INTERRUPT;
    case WaitResult::kTimedOut: break;
  }
  return ERROR_TIMEOUT;
}

APIRET DosCloseEventSem(HEV handle) {
  Crossing crossing;
  EventSemaphore* semaphore = Lookup(handle);
  APIRET rc = ERROR_INVALID_HANDLE;
  if (semaphore != nullptr) {
    close(semaphore->fd.exchange(-1));
    rc = NO_ERROR;
  }
  Trace("DosCloseEventSem " + std::to_string(handle) + " = " + std::to_string(rc));
  return rc;
}
