// SPDX-License-Identifier: MIT
// The real Linux machine: its three wings wired into one table. The USB stack
// (usb/, which also releases what went away), the volume manager (volumes/)
// and the control socket (control/), with the speaker (tone.cc), the pipe
// folder and what systemd is told (service_manager.cc).
#include "platform/host/linux/linux_machine.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/host/instruments/host_calls.h"
#include "platform/host/linux/control/control_socket.h"
#include "platform/host/linux/control/hooks.h"
#include "platform/host/linux/control/udisks_hint.h"
#include "platform/host/linux/linux_root.h"
#include "platform/host/linux/service_manager.h"
#include "platform/host/linux/tone.h"
#include "platform/host/linux/usb/device_release.h"
#include "platform/host/linux/usb/usb_stack.h"
#include "platform/host/linux/volumes/check_disk.h"
#include "platform/host/linux/volumes/pass_snapshot.h"
#include "platform/host/linux/volumes/volumes.h"

namespace {

// ---- The pipe folder ----

// root: OS2_LINUX_ROOT/run/velmorand/pipes. A user: $XDG_RUNTIME_DIR/velmorand/pipes,
// or OS2_LINUX_ROOT/run/user/UID/velmorand/pipes without it. Never created here:
// whoever reads a pipe makes the folder and the FIFO.
std::string PipeFolder() {
  std::string root = LinuxRoot();
  if (geteuid() == 0) return root + "/run/velmorand/pipes";
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') return std::string(runtime) + "/velmorand/pipes";
  return root + "/run/user/" + std::to_string(geteuid()) + "/velmorand/pipes";
}

// ---- Watching USB ----

// The root daemon's hooks hear of every mount and release, the start-up
// pass's too.
void HearHooks() {
  if (geteuid() != 0) return;
  linux_control::UseHookRules(linux_control::LinuxHookRules);
  linux_volumes::ListenToDriveNews(linux_control::QueueForHooks);
}

ULONG Rediscover() {
  HearHooks();
  return LinuxRediscover();
}

}  // namespace

void LinuxWireBlockNews() {
  LinuxUsbTellBlockNews({.listening = linux_volumes::SnapshotListening,
                         .touched = linux_volumes::SnapshotTouched,
                         .lost = linux_volumes::SnapshotGap});
  linux_volumes::SnapshotDrainWith(LinuxUsbDrainForPass);
}

namespace {

// The control socket is served while the daemon watches USB. A device
// that goes away has its volumes released by the volume manager.
APIRET OpenEvents(int* eventFd) {
  HearHooks();
  linux_usb::ReleaseVolumesWith(LinuxReleaseGone);
  LinuxWireBlockNews();
  APIRET rc = LinuxUsbOpenEvents(eventFd);
  if (rc == NO_ERROR) {
    linux_control::StartControlSocket(linux_control::LinuxControlMachine());
    linux_control::StartUdisksHint();
  }
  return rc;
}

void CloseEvents(int eventFd) {
  LinuxUsbCloseEvents(eventFd);
  linux_control::StopControlSocket();
  linux_control::StopUdisksHint();
}

// The installed CMD.EXE, found from where the daemon itself lies: the
// install prefix may be chosen as late as the install itself, so only the
// path from the daemon's folder to the interpreter's is known at build time.
std::string InstalledInterpreter() {
  char self[4096];
  ssize_t length = host::readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return "";
  std::string path(self, static_cast<std::size_t>(length));
  std::string fromBin = VELMORAND_INSTALLED_INTERPRETER;
  if (fromBin.empty() || fromBin[0] == '/') return fromBin;
  return path.substr(0, path.find_last_of('/') + 1) + fromBin;
}

// The disk check runs in the interpreter's process: what it does reaches the
// daemon's listeners through the socket.
int CheckDisk(char letter, bool fix) {
  linux_volumes::ListenToDriveNews(linux_control::TellTheDaemon);
  return LinuxCheckDisk(letter, fix);
}

const MachineOps kLinuxMachine = {
    .name = "linux",
    .usbDeviceCount = LinuxUsbDeviceCount,
    .usbOpenEvents = OpenEvents,
    .usbReadEvents = LinuxUsbReadEvents,
    .usbCloseEvents = CloseEvents,
    .rediscover = Rediscover,
    .driveMap = LinuxDriveMap,
    .queryRoot = LinuxQueryRoot,
    .checkDisk = CheckDisk,
    .toneStart = LinuxToneStart,
    .toneStop = LinuxToneStop,
    .pipeFolder = PipeFolder,
    .defaultInterpreter = InstalledInterpreter,
    .interpreterKey = linux_control::InterpreterKey,
    .started = linux_service::TellReady,
    .stopping = linux_service::TellStopping,
};

}  // namespace

const MachineOps* LinuxMachine() {
  return &kLinuxMachine;
}
