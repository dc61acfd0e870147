// The real Linux machine. Until its USB stack and volume manager are bound
// to the kernel it has no USB device, never reports an event, and holds C:.
#include "platform/host/linux/linux_machine.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "platform/host/host.h"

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

ULONG Rediscover() {
  return 0;
}

ULONG DriveMap() {
  return 1u << ('C' - 'A');
}

APIRET QueryRoot(char letter) {
  return letter == 'C' ? NO_ERROR : ERROR_INVALID_DRIVE;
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
    .rediscover = Rediscover,
    .driveMap = DriveMap,
    .queryRoot = QueryRoot,
    .toneStart = ToneStart,
    .toneStop = ToneStop,
    .pipeFolder = PipeFolder,
};

}  // namespace

const MachineOps* LinuxMachine() {
  return &kLinuxMachine;
}
