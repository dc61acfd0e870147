// SPDX-License-Identifier: MIT
// The USB stack's three calls, and the notification pump behind them: each
// registration opens the machine's event descriptor and has one thread that
// waits on it, asks the machine what came, and posts the registered
// semaphores. Deregistration stops the thread through a descriptor of its
// own and joins it, so that no post follows its return.
#include "platform/usbcalls.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <thread>

#include "platform/host/instruments/host_calls.h"
#include "platform/host/instruments/instruments.h"
#include "platform/host/machine/machine.h"
#include "platform/semaphores.h"
#include "platform/host/kernel/crossing.h"
#include "platform/host/kernel/errno_codes.h"

namespace {

struct Registration {
  bool active = false;
  int events = -1;  // the machine's
  int stop = -1;    // ours
  std::thread pump;
};

constexpr ULONG kMaxRegistrations = 4;
Registration registrations[kMaxRegistrations];

void Pump(int events, int stop, HEV addedSem, HEV removedSem) {
  for (;;) {
    pollfd fds[2] = {{events, POLLIN, 0}, {stop, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if ((fds[1].revents & POLLIN) != 0) return;
    if (fds[0].revents == 0) continue;
    UsbEvents seen;
    bool open = Machine().usbReadEvents(events, &seen);
    if (seen.detached > 0) (void)DosPostEventSem(removedSem);
    if (seen.attached > 0) (void)DosPostEventSem(addedSem);
    if (!open) return;
  }
}

}  // namespace

APIRET UsbQueryNumberDevices(ULONG* deviceCount) {
  Crossing crossing;
  APIRET rc = OperationFault("UsbQueryNumberDevices");
  ULONG count = 0;
  if (rc == NO_ERROR) rc = Machine().usbDeviceCount(&count);
  if (rc == NO_ERROR) *deviceCount = count;
  Trace("UsbQueryNumberDevices -> " + std::to_string(count) + " = " + std::to_string(rc));
  return rc;
}

APIRET UsbRegisterChangeNotification(ULONG* notifyId, HEV addedSem, HEV removedSem) {
  Crossing crossing;
  APIRET rc = OperationFault("UsbRegisterChangeNotification");
  ULONG slot = kMaxRegistrations;
  for (ULONG i = 0; rc == NO_ERROR && i < kMaxRegistrations; i++) {
    if (!registrations[i].active) {
      slot = i;
      break;
    }
  }
  if (rc == NO_ERROR && slot == kMaxRegistrations) rc = ERROR_TOO_MANY_OPEN_FILES;
  int events = -1;
  int stop = -1;
  if (rc == NO_ERROR) rc = Machine().usbOpenEvents(&events);
  if (rc == NO_ERROR) {
    stop = host::eventfd(0, EFD_CLOEXEC);
    if (stop < 0) {
      rc = ErrnoToApiret(errno);
      Machine().usbCloseEvents(events);
    }
  }
  if (rc == NO_ERROR) {
    Registration& r = registrations[slot];
    r.events = events;
    r.stop = stop;
    r.pump = std::thread(Pump, events, stop, addedSem, removedSem);
    r.active = true;
    *notifyId = slot + 1;
  }
  Trace("UsbRegisterChangeNotification " + std::to_string(addedSem) + " " + std::to_string(removedSem) +
        " = " + std::to_string(rc));
  return rc;
}

APIRET UsbDeregisterNotification(ULONG notifyId) {
  Crossing crossing;
  APIRET rc = ERROR_INVALID_HANDLE;
  if (notifyId != 0 && notifyId <= kMaxRegistrations && registrations[notifyId - 1].active) {
    Registration& r = registrations[notifyId - 1];
    std::uint64_t one = 1;
    (void)!write(r.stop, &one, sizeof one);
    r.pump.join();  // no post can follow this return
    close(r.stop);
    Machine().usbCloseEvents(r.events);
    r.active = false;
    rc = NO_ERROR;
  }
  Trace("UsbDeregisterNotification = " + std::to_string(rc));
  return rc;
}
