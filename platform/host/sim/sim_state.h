// SPDX-License-Identifier: MIT
// The simulated machine's state: a folder that holds the state file, the
// trace of platform calls, the notification FIFOs of running daemons and the
// pipe folder. Shared by the daemon's platform, os2sim and the interpreter.
#pragma once

#include <map>
#include <string>
#include <vector>

// The owner of a volume that belongs to the system, not to a USB device.
inline const std::string kSystemDevice = "-";

struct SimVolume {
  char letter = '*';  // 'A'..'Z', or '*' for the first free letter
  bool dirty = false;
  bool mounted = false;    // its letter is in use
  bool unmounted = false;  // by velmorandctl unmount: the letter kept, the root unreadable
  std::string device;      // kSystemDevice for a volume of the system itself
};

struct SimFault {
  unsigned long code = 0;
  unsigned long skip = 0;  // calls that still succeed first
};

struct SimState {
  std::vector<std::string> devices;
  std::vector<SimVolume> volumes;
  std::map<std::string, SimFault> faults;
  std::vector<std::string> held;  // operations held until released
};

// OS2_MACHINE, read here and nowhere else: the folder of the simulated
// machine this process runs on, or empty for the real Linux machine.
std::string ChosenMachineFolder();

// Locks the machine for one read-modify-write; released by its destructor.
class SimLock {
 public:
  explicit SimLock(const std::string& folder);
  ~SimLock();
  SimLock(const SimLock&) = delete;
  SimLock& operator=(const SimLock&) = delete;
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Makes path and the folders above it that are missing; "" when it is a
// folder, else what is wrong, naming the path that is.
std::string SimMakeFolder(const std::string& path);

// Empty error text on success. A missing state is a fresh machine.
std::string SimPrepareFolder(const std::string& folder);
std::string SimLoad(const std::string& folder, SimState* state);
std::string SimSave(const std::string& folder, const SimState& state);
SimState SimFreshState();

std::string SimParse(const std::string& text, SimState* state);
std::string SimFormat(const SimState& state);

// The drive map that the volumes of state make.
unsigned long DriveMapOfState(const SimState& state);
bool SimValidDeviceName(const std::string& name);
bool SimParseVolume(const std::string& text, SimVolume* volume);
// Gives each pending volume of an attached device its letter.
void SimRediscover(SimState* state);
// Tells every running daemon of the machine: 'A' attach, 'D' detach.
void SimNotify(const std::string& folder, char event);
// Whether a daemon runs on the machine: one reads its notification FIFO.
bool SimDaemonRunning(const std::string& folder);
