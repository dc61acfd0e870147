// SPDX-License-Identifier: MIT
// A simulated volume has no device node, type, label, size or mount point:
// the list names its USB device and leaves the rest empty. An eject takes
// the USB device away with all its volumes, as the real machine's power-off
// makes the kernel do, and the daemons hear of it as of an unplug.
#include "tools/ctl_simulated.h"

#include <algorithm>

#include "platform/host/linux/control/drive_record.h"
#include "platform/host/sim/sim_state.h"

namespace {

using linux_control::Request;
using linux_control::Verb;

std::string Letter(char letter) {
  return std::string(1, letter) + ":";
}

std::string Reply(std::string_view status, const std::string& text) {
  return std::string(status) + "\n" + text;
}

std::string List(const SimState& state) {
  std::vector<SimVolume> inUse;
  for (const SimVolume& v : state.volumes) {
    if (v.mounted) inUse.push_back(v);
  }
  std::sort(inUse.begin(), inUse.end(),
            [](const SimVolume& a, const SimVolume& b) { return a.letter < b.letter; });
  std::string text;
  for (const SimVolume& v : inUse) {
    if (v.device == kSystemDevice) continue;
    // The simulated machine knows a volume's letter, device and state alone.
    std::string fields[linux_control::kListFields];
    fields[linux_control::ListColumnOf("letter")] = Letter(v.letter);
    fields[linux_control::ListColumnOf("device")] = linux_control::Printable(v.device);
    fields[linux_control::ListColumnOf("state")] = v.dirty ? "dirty" : "mounted";
    for (std::size_t i = 0; i < linux_control::kListFields; i++)
      text += fields[i] + (i + 1 < linux_control::kListFields ? "\t" : "\n");
  }
  return Reply(linux_control::kReplyDone, text);
}

// Under the machine's lock: the device of the letter goes, or the reason.
std::string Eject(SimState* state, char letter, bool* changed) {
  auto volume = std::find_if(state->volumes.begin(), state->volumes.end(),
                             [letter](const SimVolume& v) { return v.mounted && v.letter == letter; });
  if (volume == state->volumes.end()) {
    return Reply(linux_control::kReplyFailed, "Drive " + Letter(letter) + " is not in use.\n");
  }
  if (volume->device == kSystemDevice) {
    return Reply(linux_control::kReplyFailed,
                 "Drive " + Letter(letter) + " is the system's own and cannot be ejected.\n");
  }
  std::string device = volume->device;
  std::string text;
  for (const SimVolume& v : state->volumes) {
    if (v.device == device && v.mounted && v.letter != letter) {
      text += "Drive " + Letter(v.letter) + " of the same device was unmounted.\n";
    }
  }
  std::erase_if(state->volumes, [&device](const SimVolume& v) { return v.device == device; });
  std::erase(state->devices, device);
  *changed = true;
  return Reply(linux_control::kReplyDone, text + "Drive " + Letter(letter) + " can be removed.\n");
}

}  // namespace

bool SimulatedAnswer(const std::string& folder, const Request& request, std::string* reply,
                     std::string* problem) {
  if (!SimDaemonRunning(folder)) {
    *problem = "the daemon is not running on the simulated machine " + folder;
    return false;
  }
  bool changed = false;
  {
    SimLock lock(folder);
    if (!lock.ok()) {
      *problem = "cannot lock the simulated machine " + folder;
      return false;
    }
    SimState state;
    std::string error = SimLoad(folder, &state);
    bool records = request.json || request.verb == Verb::kInfo || request.verb == Verb::kMonitor ||
                   request.verb == Verb::kTell;
    if (error.empty() && records) {
      *reply = Reply(linux_control::kReplyFailed, kSimulatedNoRecords);
    }
    if (error.empty() && !records && request.verb == Verb::kList) *reply = List(state);
    if (error.empty() && request.verb == Verb::kEject) *reply = Eject(&state, request.letter, &changed);
    if (error.empty() && (request.verb == Verb::kUnmount || request.verb == Verb::kMount)) {
      *reply = Reply(linux_control::kReplyFailed, kSimulatedNoMounts);
    }
    if (error.empty() && changed) error = SimSave(folder, state);
    if (!error.empty()) {
      *problem = error;
      return false;
    }
  }
  if (changed) SimNotify(folder, 'D');
  return true;
}
