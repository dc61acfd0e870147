// SPDX-License-Identifier: MIT
// The simulated machine: its USB stack, volume manager and drives live in
// the machine folder (see sim_state.h), so that os2sim can plug and unplug
// devices while the daemon runs. Attach and detach reach the daemon through
// a FIFO of its own in notify/, one byte an event ('A' or 'D').
//
// The faults in the state file are read once, when the machine is set up:
// a fault never costs a look at the state inside the operation it hits.
//
// The control socket, the drives' news and the hooks are sim_control's.
#include "platform/host/sim/sim_machine.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>

#include "platform/host/instruments/host_calls.h"
#include "platform/host/instruments/instruments.h"
#include "platform/host/kernel/diagnostics.h"
#include "platform/host/kernel/errno_codes.h"
#include "platform/host/sim/sim_check_disk.h"
#include "platform/host/sim/sim_control.h"
#include "platform/host/sim/sim_state.h"

namespace {

struct Simulation {
  std::string folder;
  bool usable = false;
  APIRET unusable = ERROR_INVALID_DATA;  // the device count's code when not usable
  int traceFd = -1;
  std::map<std::string, SimFault> faults;
  std::map<std::string, unsigned long> calls;
  std::map<int, std::string> fifos;  // event descriptor -> its FIFO
};

Simulation sim;

// Loads the state under the machine's lock. A state that cannot be read
// makes the machine unusable for the rest of the run, reported once.
bool Load(SimState* state) {
  if (!sim.usable) return false;
  SimLock lock(sim.folder);
  std::string error = lock.ok() ? SimLoad(sim.folder, state) : "cannot lock " + sim.folder;
  if (error.empty()) return true;
  sim.usable = false;
  Diagnostic(error);
  return false;
}

// The fault of this call of name, counted from the machine's start.
unsigned long FaultOf(const char* name) {
  auto fault = sim.faults.find(name);
  if (fault == sim.faults.end() || fault->second.code == 0) return 0;
  return ++sim.calls[name] <= fault->second.skip ? 0 : fault->second.code;
}

APIRET SimOperationFault(const char* operation) {
  return static_cast<APIRET>(FaultOf(operation));
}

// By name and count only: the simulated machine's faults name no path.
int SimHostCallFault(const char* call, const char* /*path*/) {
  return static_cast<int>(FaultOf(call));
}

void SimTrace(const std::string& line) {
  if (sim.traceFd < 0) return;
  std::string record = line + "\n";
  (void)!write(sim.traceFd, record.data(), record.size());
}

bool IsHeld(const char* operation) {
  SimState state;
  if (!Load(&state)) return false;
  return std::find(state.held.begin(), state.held.end(), operation) != state.held.end();
}

// Waits for a new state without watching the signals: they stay pending
// and are taken when the held operation has returned.
void SimHoldPoint(const char* operation) {
  if (!IsHeld(operation)) return;
  SimTrace(std::string(operation) + " held");
  int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watch < 0) return;
  inotify_add_watch(watch, sim.folder.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
  while (IsHeld(operation)) {
    // Only a new state can release us. Our own look at the state closes the
    // lock file, so waking on any name would spin.
    for (bool stateChanged = false; !stateChanged;) {
      pollfd fds[1] = {{watch, POLLIN, 0}};
      if (poll(fds, 1, -1) < 0 && errno != EINTR) break;
      alignas(inotify_event) char events[4096];
      for (ssize_t n; (n = read(watch, events, sizeof events)) > 0;) {
        for (ssize_t at = 0; at < n;) {
          const auto* event = reinterpret_cast<const inotify_event*>(events + at);
          if (event->len > 0 && std::strcmp(event->name, "state") == 0) stateChanged = true;
          at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
      }
    }
  }
  close(watch);
  SimTrace(std::string(operation) + " released");
}

const Instruments kSimInstruments = {
    .trace = SimTrace,
    .operationFault = SimOperationFault,
    .hostCallFault = SimHostCallFault,
    .holdPoint = SimHoldPoint,
};

APIRET SimUsbDeviceCount(ULONG* count) {
  SimState state;
  if (!Load(&state)) return sim.unusable;
  *count = static_cast<ULONG>(state.devices.size());
  return NO_ERROR;
}

APIRET SimUsbOpenEvents(int* eventFd) {
  if (!sim.usable) return ERROR_INVALID_DATA;
  SimHearHooks();
  std::string path =
      sim.folder + "/notify/" + std::to_string(getpid()) + "-" + std::to_string(sim.fifos.size() + 1);
  unlink(path.c_str());
  if (host::mkfifo(path.c_str(), 0600) != 0) return ErrnoToApiret(errno);
  // Held open for reading and writing, so it never reports end of file.
  int fd = host::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    APIRET rc = ErrnoToApiret(errno);
    unlink(path.c_str());
    return rc;
  }
  sim.fifos[fd] = path;
  *eventFd = fd;
  return NO_ERROR;
}

// A detach has taken its letters away already: they are told of as gone.
bool SimUsbReadEvents(int eventFd, UsbEvents* events) {
  char bytes[256];
  unsigned detached = events->detached;
  for (ssize_t n; (n = read(eventFd, bytes, sizeof bytes)) > 0;) {
    for (ssize_t i = 0; i < n; i++) (bytes[i] == 'D' ? events->detached : events->attached)++;
  }
  if (events->detached != detached) SimTellChanges();
  return true;
}

void SimUsbCloseEvents(int eventFd) {
  auto fifo = sim.fifos.find(eventFd);
  if (fifo == sim.fifos.end()) return;
  close(eventFd);
  unlink(fifo->second.c_str());
  sim.fifos.erase(fifo);
  if (sim.fifos.empty()) SimStopControl();
}

// The socket is served from the event loop on, while the daemon watches
// USB: started later than on the Linux machine, so that the descriptors of
// the daemon's start-up keep the numbers of their calls that a test's
// faults count.
void SimStarted() {
  if (!sim.fifos.empty()) SimStartControl();
}

// The letters given are told of once the machine's lock is let go.
ULONG SimRediscoverVolumes() {
  if (!sim.usable) return ERROR_INVALID_DATA;
  SimHearHooks();
  std::string error;
  {
    SimLock lock(sim.folder);
    SimState state;
    error = lock.ok() ? SimLoad(sim.folder, &state) : "cannot lock " + sim.folder;
    if (error.empty()) {
      SimRediscover(&state);
      error = SimSave(sim.folder, state);
    }
  }
  SimTellChanges();
  if (error.empty()) return 0;
  Diagnostic(error);
  return ERROR_GEN_FAILURE;
}

ULONG SimDriveMap() {
  SimState state;
  return Load(&state) ? static_cast<ULONG>(DriveMapOfState(state)) : 0;
}

APIRET SimQueryRoot(char letter) {
  SimState state;
  if (!Load(&state)) return ERROR_NOT_READY;
  for (const SimVolume& v : state.volumes) {
    if (v.mounted && v.letter == letter)
      return v.unmounted ? ERROR_NOT_READY : v.dirty ? ERROR_GEN_FAILURE : NO_ERROR;
  }
  return ERROR_INVALID_DRIVE;
}

// The simulated speaker is silent; the tone's time is the platform's.
APIRET SimToneStart(ULONG /*frequencyHz*/) {
  return NO_ERROR;
}
void SimToneStop() {}

std::string SimPipeFolder() {
  return sim.folder + "/pipes";
}

int SimMachineCheckDisk(char letter, bool fix) {
  return SimCheckDisk(sim.folder, letter, fix);
}

// No interpreter is installed on the simulated machine: the one to use is
// named by COMSPEC, or found in the current folder or along PATH.
std::string SimDefaultInterpreter() {
  return "";
}

const MachineOps kSimulatedMachine = {
    .name = "simulated",
    .usbDeviceCount = SimUsbDeviceCount,
    .usbOpenEvents = SimUsbOpenEvents,
    .usbReadEvents = SimUsbReadEvents,
    .usbCloseEvents = SimUsbCloseEvents,
    .rediscover = SimRediscoverVolumes,
    .driveMap = SimDriveMap,
    .queryRoot = SimQueryRoot,
    .checkDisk = SimMachineCheckDisk,
    .toneStart = SimToneStart,
    .toneStop = SimToneStop,
    .pipeFolder = SimPipeFolder,
    .defaultInterpreter = SimDefaultInterpreter,
    // Its interpreter tells nothing to a daemon.
    .interpreterKey = nullptr,
    // A simulated machine is never a service.
    .started = SimStarted,
    .stopping = nullptr,
};

}  // namespace

const MachineOps* SimulatedMachine(const std::string& folder) {
  SimStopControl();
  for (auto& [fd, path] : sim.fifos) {
    close(fd);
    unlink(path.c_str());
  }
  if (sim.traceFd >= 0) close(sim.traceFd);
  sim = Simulation{};
  sim.folder = folder;
  std::string error = SimPrepareFolder(folder);
  SimState state;
  if (!error.empty()) sim.unusable = ERROR_PATH_NOT_FOUND;
  if (error.empty()) {
    SimLock lock(folder);
    error = lock.ok() ? SimLoad(folder, &state) : "cannot lock " + folder;
  }
  if (error.empty()) {
    sim.usable = true;
    sim.faults = state.faults;
    sim.traceFd = open((folder + "/trace").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  } else {
    Diagnostic(error);
  }
  SimControlFor(folder);
  InstallInstruments(&kSimInstruments);
  return &kSimulatedMachine;
}
