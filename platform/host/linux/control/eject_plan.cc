// SPDX-License-Identifier: MIT
// The eject's decisions and its reply's text.
#include "platform/host/linux/control/eject_plan.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/host/linux/control/control_request.h"

namespace linux_control {

using linux_volumes::DriveEntry;
using linux_volumes::MountName;
using linux_volumes::MountRecord;

namespace {

std::string Letter(char letter) {
  return std::string(1, letter) + ":";
}

std::string Named(const MountRecord& m) {
  return Printable(MountName(m));
}

std::string AlsoMounted(char letter, const std::vector<MountRecord>& elsewhere) {
  std::string lines;
  for (const MountRecord& m : elsewhere)
    lines += "Drive " + Letter(letter) + " is also mounted at " + Named(m) + ".\n";
  return lines;
}

// "ejected" or "unmounted", as the reply says what was not done.
std::string Done(bool unmountOnly) {
  return unmountOnly ? "unmounted" : "ejected";
}

}  // namespace

std::string EjectRefusal(char letter, const std::vector<DriveEntry>& table, bool unmountOnly) {
  if (letter == 'C') return "Drive C: is the system's own and cannot be " + Done(unmountOnly) + ".\n";
  auto used =
      std::find_if(table.begin(), table.end(), [letter](const DriveEntry& e) { return e.letter == letter; });
  if (used == table.end()) return "Drive " + Letter(letter) + " is not in use.\n";
  if (unmountOnly && used->state != linux_volumes::VolumeState::kMounted)
    return "Drive " + Letter(letter) + " is not mounted (" + linux_volumes::StateName(used->state) + ").\n";
  return "";
}

bool GoesWith(const DriveEntry& entry, char letter, const std::string& usbDevice) {
  return entry.letter == letter ||
         (!usbDevice.empty() && (linux_volumes::LiesOnDevice(entry.syspath, usbDevice) ||
                                 linux_volumes::LiesOnDevice(entry.container, usbDevice)));
}

EjectPlan PlanEject(const EjectFacts& facts) {
  EjectPlan plan;
  std::string elsewhere;
  for (std::size_t i = 0; i < facts.table.size(); i++) {
    const DriveEntry& e = facts.table[i];
    bool known = std::any_of(facts.looked.begin(), facts.looked.end(), [&e](const DriveEntry& b) {
      return b.letter == e.letter && b.syspath == e.syspath && b.identity == e.identity;
    });
    if (!known || !GoesWith(e, facts.letter, facts.usbDevice)) continue;
    plan.release.push_back(i);
    if (i < facts.stacks.size()) elsewhere += AlsoMounted(e.letter, facts.stacks[i].elsewhere);
  }
  if (!elsewhere.empty()) {
    plan.release.clear();
    plan.refusal = elsewhere + "It was not " + Done(facts.unmountOnly) + ": unmount it there first.\n";
  }
  return plan;
}

EjectOutcome FinishEject(const EjectFacts& facts, const EjectPlan& plan,
                         const std::vector<EjectResult>& results) {
  EjectOutcome outcome;
  std::string others;
  std::string undone;
  std::string busy;
  std::string elsewhere;
  std::vector<bool> released(facts.table.size(), false);
  for (std::size_t r = 0; r < plan.release.size(); r++) {
    std::size_t i = plan.release[r];
    const DriveEntry& e = facts.table[i];
    linux_volumes::Released done;
    if (r < results.size()) {
      done = results[r].released;
    } else {
      done.error = EIO;
    }
    std::string drive = "Drive " + Letter(e.letter);
    for (const MountRecord& m : done.undone)
      undone += drive + " had " + Named(m) + " mounted on it; it was unmounted.\n";
    if (done.error == EBUSY && done.inside) {
      busy += drive + " has " + Named(done.failed) + " mounted inside it.\n";
    } else if (done.error == EBUSY && !facts.force) {
      std::string holders = r < results.size() ? results[r].holders : "";
      busy += drive + (done.failedOwn ? "" : " has " + Named(done.failed) + " mounted on it, which") +
              " is in use by:\n" + holders;
    } else if (done.error != 0) {
      outcome.failures += drive + " cannot be unmounted: " + std::strerror(done.error) + ".\n";
    } else if (!done.remaining.empty()) {
      elsewhere += AlsoMounted(e.letter, done.remaining);
    } else {
      released[i] = true;
      if (e.letter != facts.letter) others += drive + " of the same device was unmounted.\n";
    }
  }
  bool freed = true;
  for (std::size_t i = 0; i < facts.table.size(); i++) {
    if (released[i] && facts.unmountOnly) {
      outcome.write = true;
      outcome.table.push_back(facts.table[i]);
      outcome.table.back().state = linux_volumes::VolumeState::kUnmounted;
      continue;
    }
    if (released[i]) {
      outcome.write = true;
      continue;
    }
    outcome.table.push_back(facts.table[i]);
    if (GoesWith(facts.table[i], facts.letter, facts.usbDevice)) freed = false;
  }
  outcome.rest = undone + others;
  std::string verb = facts.unmountOnly ? "unmount" : "eject";
  if (!elsewhere.empty()) {
    outcome.rest += elsewhere + "It was not " + Done(facts.unmountOnly) + ": unmount it there first.\n";
  } else if (!busy.empty()) {
    outcome.rest += busy + "It stays mounted: close what holds it, or " + verb + " --force " +
                    Letter(facts.letter) + "\n";
  } else if (!freed && outcome.failures.empty() && outcome.rest.empty()) {
    outcome.rest =
        "Drive " + Letter(facts.letter) + " changed meanwhile; it was not " + Done(facts.unmountOnly) + ".\n";
  }
  outcome.powerOff = freed && busy.empty() && elsewhere.empty();
  return outcome;
}

}  // namespace linux_control
