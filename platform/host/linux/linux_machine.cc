// The real Linux machine. Until its USB stack is bound to the kernel it has
// no USB device and never reports an event.
#include "platform/host/linux/linux_machine.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "platform/host/host.h"
#include "platform/host/linux/volumes.h"

namespace {

APIRET DeviceCount(ULONG* count) {
  *count = 0;
  return NO_ERROR;
}

APIRET OpenEvents(int* eventFd) {
  *eventFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return *eventFd >= 0 ? NO_ERROR : ErrnoToApiret(errno);
}

bool ReadEvents(int /*eventFd*/, UsbEvents* /*events*/) {
  return true;
}

void CloseEvents(int eventFd) {
  close(eventFd);
}

APIRET ToneStart(ULONG /*frequencyHz*/) {
  return ERROR_NOT_READY;
}
void ToneStop() {}

std::string PipeFolder() {
  return "/run/velmorand/pipes";
}

const MachineOps kLinuxMachine = {
    .name = "linux",
    .usbDeviceCount = DeviceCount,
    .usbOpenEvents = OpenEvents,
    .usbReadEvents = ReadEvents,
    .usbCloseEvents = CloseEvents,
    .rediscover = LinuxRediscover,
    .driveMap = LinuxDriveMap,
    .queryRoot = LinuxQueryRoot,
    .toneStart = ToneStart,
    .toneStop = ToneStop,
    .pipeFolder = PipeFolder,
};

}  // namespace

const MachineOps* LinuxMachine() {
  return &kLinuxMachine;
}
