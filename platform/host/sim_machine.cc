// The simulated machine: its USB stack, volume manager, drives and speaker
// live in the machine folder (see sim_state.h), so that os2sim can plug and
// unplug devices while the daemon runs. Attach and detach reach the daemon
// through a FIFO of its own in notify/, read by one thread that posts the
// registered semaphores; nothing here polls.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <thread>

#include "platform/host/host.h"
#include "platform/host/machine.h"
#include "platform/host/sim_state.h"
#include "platform/semaphores.h"

namespace {

struct Simulation {
  bool started = false;
  std::string folder;
  std::string unusable;  // why the machine cannot be used, or empty
  APIRET unusableCode = NO_ERROR;
  int traceFd = -1;
  std::map<std::string, unsigned long> calls;
};

Simulation sim;

void Report(const std::string& text) {
  std::string line = "os2sim: " + text + "\r\n";
  (void)!write(2, line.data(), line.size());
}

Simulation& Sim() {
  if (!sim.started) {
    sim.started = true;
    sim.folder = SimMachineFolder();
    sim.unusable = SimPrepareFolder(sim.folder);
    if (sim.unusable.empty()) {
      sim.traceFd = open((sim.folder + "/trace").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    } else {
      sim.unusableCode = ERROR_PATH_NOT_FOUND;
      Report(sim.unusable);
    }
  }
  return sim;
}

// Loads the state under the machine's lock; reports a broken state once.
bool Load(SimState* state) {
  Simulation& s = Sim();
  if (!s.unusable.empty()) return false;
  SimLock lock(s.folder);
  std::string error = lock.ok() ? SimLoad(s.folder, state) : "cannot lock " + s.folder;
  if (error.empty()) return true;
  s.unusable = error;
  s.unusableCode = ERROR_INVALID_DATA;
  Report(error);
  return false;
}

APIRET SimInjectedFault(const char* operation) {
  SimState state;
  if (!Load(&state)) {
    // Taking a signal is the kernel's, not the machine's: a state broken
    // under a running daemon must not take the break away from it.
    return std::strcmp(operation, "DosAcknowledgeSignalException") == 0 ? NO_ERROR : sim.unusableCode;
  }
  unsigned long call = ++sim.calls[operation];
  auto fault = state.faults.find(operation);
  if (fault == state.faults.end() || fault->second.code == 0 || call <= fault->second.skip) return NO_ERROR;
  return static_cast<APIRET>(fault->second.code);
}

void SimTrace(const std::string& line) {
  if (Sim().traceFd < 0) return;
  std::string record = line + "\n";
  (void)!write(sim.traceFd, record.data(), record.size());
}

bool IsHeld(const char* operation) {
  SimState state;
  if (!Load(&state)) return false;
  return std::find(state.held.begin(), state.held.end(), operation) != state.held.end();
}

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
      (void)WaitReadable(watch, -1, false);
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

APIRET SimUsbDeviceCount(ULONG* count) {
  SimState state;
  if (!Load(&state)) return ERROR_INVALID_DATA;
  *count = static_cast<ULONG>(state.devices.size());
  return NO_ERROR;
}

struct Registration {
  bool active = false;
  std::string fifoPath;
  int fifo = -1;
  int stop = -1;
  std::thread reader;
};

constexpr ULONG kMaxRegistrations = 4;
Registration registrations[kMaxRegistrations];

void ReadNotifications(int fifo, int stop, HEV addedSem, HEV removedSem) {
  for (;;) {
    pollfd fds[2] = {{fifo, POLLIN, 0}, {stop, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if ((fds[1].revents & POLLIN) != 0) return;
    char events[256];
    ssize_t n = read(fifo, events, sizeof events);
    for (ssize_t i = 0; i < n; i++) {
      (void)DosPostEventSem(events[i] == 'D' ? removedSem : addedSem);
    }
  }
}

APIRET SimUsbRegister(ULONG* notifyId, HEV addedSem, HEV removedSem) {
  if (!Sim().unusable.empty()) return ERROR_INVALID_DATA;
  for (ULONG i = 0; i < kMaxRegistrations; i++) {
    Registration& r = registrations[i];
    if (r.active) continue;
    r.fifoPath = sim.folder + "/notify/" + std::to_string(getpid()) + "-" + std::to_string(i + 1);
    unlink(r.fifoPath.c_str());
    if (mkfifo(r.fifoPath.c_str(), 0600) != 0) return ErrnoToApiret(errno);
    // Held open for reading and writing, so it never reports end of file.
    r.fifo = open(r.fifoPath.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    r.stop = eventfd(0, EFD_CLOEXEC);
    if (r.fifo < 0 || r.stop < 0) {
      APIRET rc = ErrnoToApiret(errno);
      if (r.fifo >= 0) close(r.fifo);
      if (r.stop >= 0) close(r.stop);
      unlink(r.fifoPath.c_str());
      return rc;
    }
    r.reader = std::thread(ReadNotifications, r.fifo, r.stop, addedSem, removedSem);
    r.active = true;
    *notifyId = i + 1;
    return NO_ERROR;
  }
  return ERROR_TOO_MANY_OPEN_FILES;
}

APIRET SimUsbDeregister(ULONG notifyId) {
  if (notifyId == 0 || notifyId > kMaxRegistrations || !registrations[notifyId - 1].active) {
    return ERROR_INVALID_HANDLE;
  }
  Registration& r = registrations[notifyId - 1];
  std::uint64_t one = 1;
  (void)!write(r.stop, &one, sizeof one);
  r.reader.join();  // no post can follow this return
  close(r.fifo);
  close(r.stop);
  unlink(r.fifoPath.c_str());
  r.active = false;
  return NO_ERROR;
}

ULONG SimRediscoverVolumes() {
  Simulation& s = Sim();
  if (!s.unusable.empty()) return ERROR_INVALID_DATA;
  SimLock lock(s.folder);
  SimState state;
  std::string error = SimLoad(s.folder, &state);
  if (error.empty()) {
    SimRediscover(&state);
    error = SimSave(s.folder, state);
  }
  if (error.empty()) return 0;
  Report(error);
  return ERROR_GEN_FAILURE;
}

ULONG SimDriveMapNow() {
  SimState state;
  return Load(&state) ? static_cast<ULONG>(SimDriveMap(state)) : 0;
}

APIRET SimQueryRoot(const char* path) {
  char letter = path[0];
  if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
  if (letter < 'A' || letter > 'Z' || path[1] != ':') return ERROR_INVALID_DRIVE;
  if (!(path[2] == '\0' || (path[2] == '\\' && path[3] == '\0'))) return ERROR_PATH_NOT_FOUND;
  SimState state;
  if (!Load(&state)) return ERROR_NOT_READY;
  for (const SimVolume& v : state.volumes) {
    if (v.mounted && v.letter == letter) return v.dirty ? ERROR_GEN_FAILURE : NO_ERROR;
  }
  return ERROR_INVALID_DRIVE;
}

void SimBeep(ULONG frequencyHz, ULONG durationMs) {
  SimTrace("DosBeep " + std::to_string(frequencyHz) + " " + std::to_string(durationMs) + " ...");
  (void)WaitReadable(-1, DeadlineAfterMs(durationMs), false);
}

std::string SimPipeFolder() {
  return Sim().folder + "/pipes";
}

const MachineOps kSimulatedMachine = {
    SimInjectedFault,     SimTrace,       SimHoldPoint, SimUsbDeviceCount, SimUsbRegister, SimUsbDeregister,
    SimRediscoverVolumes, SimDriveMapNow, SimQueryRoot, SimBeep,           SimPipeFolder,
};

}  // namespace

const MachineOps& Machine() {
  return kSimulatedMachine;
}
