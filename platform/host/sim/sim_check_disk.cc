// SPDX-License-Identifier: MIT
// The simulated chkdsk reads the state afresh under the machine's lock: the
// daemon that runs it has the machine's state open only between calls.
#include "platform/host/sim/sim_check_disk.h"

#include "platform/host/kernel/diagnostics.h"
#include "platform/host/sim/sim_state.h"

namespace {

constexpr int kCannotRun = 1;
constexpr int kNotInUse = 3;

}  // namespace

int SimCheckDisk(const std::string& folder, char letter, bool fix) {
  SimLock lock(folder);
  SimState state;
  std::string error = lock.ok() ? SimLoad(folder, &state) : "cannot lock " + folder;
  if (!error.empty()) {
    CheckMessage(error);
    return kCannotRun;
  }
  auto fault = state.faults.find("chkdsk");
  if (fault != state.faults.end() && fault->second.code != 0) {
    CheckMessage("the volume cannot be repaired.");
    return static_cast<int>(fault->second.code & 0xFF);
  }
  for (SimVolume& v : state.volumes) {
    if (!v.mounted || v.letter != letter) continue;
    if (v.dirty && fix) {
      v.dirty = false;
      error = SimSave(folder, state);
      if (!error.empty()) {
        CheckMessage(error);
        return kCannotRun;
      }
      CheckMessage(std::string(1, letter) + ": repaired.");
    } else {
      CheckMessage(std::string(1, letter) + (v.dirty ? ": has errors; use /f to fix them." : ": is clean."));
    }
    return 0;
  }
  CheckMessage(std::string("drive ") + letter + ": is not in use.");
  return kNotInUse;
}
