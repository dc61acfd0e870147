// SPDX-License-Identifier: MIT
// The real Linux machine: the USB stack through libudev (usb_stack.cc), the
// volume manager (volumes.h) and the release of what went away, the speaker
// (tone.cc) and the pipe folder.
#include "platform/host/linux/linux_machine.h"

#include <pthread.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "platform/host/linux/control/control_socket.h"
#include "platform/host/linux/linux_root.h"
#include "platform/host/linux/tone.h"
#include "platform/host/linux/usb/media_fence.h"
#include "platform/host/linux/usb/usb_stack.h"
#include "platform/host/linux/volumes/check_disk.h"
#include "platform/host/linux/volumes/volumes.h"

namespace {

// ---- The release of devices that went away ----

// The USB stack's read notes a device gone; this thread releases it at once,
// so that a read of events never waits for the table's lock.
struct Releaser {
  std::mutex lock;
  std::condition_variable noted;
  std::deque<std::string> gone;
  pid_t owner = 0;  // the process whose thread serves the queue
};

// Never destroyed: its thread waits on it until the process ends.
Releaser& releaser = *new Releaser;

void ReleaseNoted() {
  std::unique_lock<std::mutex> guard(releaser.lock);
  while (true) {
    releaser.noted.wait(guard, [] { return !releaser.gone.empty(); });
    std::string syspath = std::move(releaser.gone.front());
    releaser.gone.pop_front();
    guard.unlock();
    // A medium that left a disk that stays: its old filesystems must not
    // write onto the medium that takes its place.
    linux_fence::FenceBeforeRelease(syspath);
    LinuxReleaseGone(syspath);
    linux_fence::AfterRelease(syspath);
    LinuxUsbReleaseDone();
    guard.lock();
  }
}

void NoteGone(const std::string& syspath) {
  std::lock_guard<std::mutex> guard(releaser.lock);
  releaser.gone.push_back(syspath);
  // A forked child has no thread of its parent's.
  if (releaser.owner != getpid()) {
    releaser.owner = getpid();
    // It takes no signal: they are the platform's to take.
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    try {
      std::thread(ReleaseNoted).detach();
    } catch (const std::system_error&) {
      // No thread to be had: the next pass releases what is gone.
      releaser.owner = 0;
      for (std::size_t i = 0; i < releaser.gone.size(); i++) LinuxUsbReleaseDone();
      releaser.gone.clear();
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
  }
  releaser.noted.notify_one();
}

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

// Gone devices go to the releaser; the control socket is served while the
// daemon watches USB.
APIRET OpenEvents(int* eventFd) {
  LinuxUsbSetGoneListener(NoteGone);
  APIRET rc = LinuxUsbOpenEvents(eventFd);
  if (rc == NO_ERROR) linux_control::StartControlSocket();
  return rc;
}

void CloseEvents(int eventFd) {
  LinuxUsbCloseEvents(eventFd);
  linux_control::StopControlSocket();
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
    .usbOpenEvents = OpenEvents,
    .usbReadEvents = LinuxUsbReadEvents,
    .usbCloseEvents = CloseEvents,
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
