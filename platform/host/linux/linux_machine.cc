// The real Linux machine: the USB stack through libudev (usb_stack.cc), the
// volume manager (volumes.h), the speaker (tone.cc) and the pipe folder.
#include "platform/host/linux/linux_machine.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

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

// The installed CMD.EXE, found from where the daemon itself lies: the
// install prefix may be chosen as late as the install itself, so only the
// path from the daemon's folder to the interpreter's is known at build time.
std::string InstalledInterpreter() {
  char self[4096];
  ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return "";
  std::string path(self, static_cast<std::size_t>(length));
  std::string fromBin = VELMORAND_INSTALLED_INTERPRETER;
  if (fromBin.empty() || fromBin[0] == '/') return fromBin;
  return path.substr(0, path.find_last_of('/') + 1) + fromBin;
}

const MachineOps kLinuxMachine = {
    .name = "linux",
    .usbDeviceCount = LinuxUsbDeviceCount,
    .usbOpenEvents = LinuxUsbOpenEvents,
    .usbReadEvents = LinuxUsbReadEvents,
    .usbCloseEvents = LinuxUsbCloseEvents,
    .rediscover = LinuxRediscover,
    .driveMap = LinuxDriveMap,
    .queryRoot = LinuxQueryRoot,
    .checkDisk = LinuxCheckDisk,
    .toneStart = LinuxToneStart,
    .toneStop = LinuxToneStop,
    .pipeFolder = PipeFolder,
    .defaultInterpreter = InstalledInterpreter,
};

}  // namespace

const MachineOps* LinuxMachine() {
  return &kLinuxMachine;
}
