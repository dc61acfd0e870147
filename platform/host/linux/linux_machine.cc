// The real Linux machine: the USB stack through libudev (usb_stack.cc), the
// volume manager (volumes.h), the speaker (tone.cc) and the pipe folder.
#include "platform/host/linux/linux_machine.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/host/linux/control_socket.h"
#include "platform/host/linux/tone.h"
#include "platform/host/linux/usb_stack.h"
#include "platform/host/linux/volumes.h"

namespace {

// root: OS2_LINUX_ROOT/run/velmorand/pipes. A user: $XDG_RUNTIME_DIR/velmorand/pipes,
// or OS2_LINUX_ROOT/run/user/UID/velmorand/pipes without it. Never created here:
// whoever reads a pipe makes the folder and the FIFO.
std::string PipeFolder() {
  const char* setting = std::getenv("OS2_LINUX_ROOT");
  std::string root = setting == nullptr ? "" : setting;
  if (geteuid() == 0) return root + "/run/velmorand/pipes";
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') return std::string(runtime) + "/velmorand/pipes";
  return root + "/run/user/" + std::to_string(geteuid()) + "/velmorand/pipes";
}

// The control socket is served while the daemon watches USB.
APIRET OpenEvents(int* eventFd) {
  APIRET rc = LinuxUsbOpenEvents(eventFd);
  if (rc == NO_ERROR) linux_control::StartControlSocket();
  return rc;
}

void CloseEvents(int eventFd) {
  LinuxUsbCloseEvents(eventFd);
  linux_control::StopControlSocket();
}

const MachineOps kLinuxMachine = {
    .name = "linux",
    .usbDeviceCount = LinuxUsbDeviceCount,
    .usbOpenEvents = OpenEvents,
    .usbReadEvents = LinuxUsbReadEvents,
    .usbCloseEvents = CloseEvents,
    .rediscover = LinuxRediscover,
    .driveMap = LinuxDriveMap,
    .queryRoot = LinuxQueryRoot,
    .toneStart = LinuxToneStart,
    .toneStop = LinuxToneStop,
    .pipeFolder = PipeFolder,
};

}  // namespace

const MachineOps* LinuxMachine() {
  return &kLinuxMachine;
}
