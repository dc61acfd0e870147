// SPDX-License-Identifier: MIT
// The eject's decisions and its reply's text.
#include "platform/host/linux/control/eject_plan.h"

#include <sys/sysmacros.h>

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

// Mount names go into replies through Printable here, so the functions below pass the record
// itself and not a raw name.
std::string Named(const MountRecord& m) {
  return Printable(MountName(m));
}

// One line for each record, and an empty string for none. PlanEject and FinishEject read that
// emptiness as "mounted nowhere else".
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

// holders is appended as it stands, so it must bring its own line ends.
std::string InOtherNamespace(char letter, const std::string& holders) {
  return "Drive " + Letter(letter) + " is also mounted in another mount namespace, by:\n" + holders;
}

// "there" points back at the mounts just listed, so this line goes after them.
std::string NotThere(bool unmountOnly) {
  return "It was not " + Done(unmountOnly) + ": unmount it there first.\n";
}

}  // namespace

// Never returns an empty string: each reply that ends in "by:" puts these lines below it, and
// without holders one line says so.
std::string HolderLines(const std::vector<Holder>& holders) {
  std::string lines;
  for (const Holder& h : holders)
    lines += "  " + std::to_string(h.pid) + " " + h.command + " (" + h.user + ": " + h.how + ")\n";
  // Without the right to look into other users' processes, or held by the
  // kernel (a loop device, a swap file, a bind mount).
  return lines.empty() ? "  no process that the daemon can see\n" : lines;
}

// An empty result means go on. C: is tested before the table, so it is refused even when the table
// has no entry for it.
std::string EjectRefusal(char letter, const std::vector<DriveEntry>& table, bool unmountOnly) {
  if (letter == 'C') return "Drive C: is the system's own and cannot be " + Done(unmountOnly) + ".\n";
  auto used =
      std::find_if(table.begin(), table.end(), [letter](const DriveEntry& e) { return e.letter == letter; });
  if (used == table.end()) return "Drive " + Letter(letter) + " is not in use.\n";
  if (unmountOnly && used->state != linux_volumes::VolumeState::kMounted)
    return "Drive " + Letter(letter) + " is not mounted (" + linux_volumes::StateName(used->state) + ").\n";
  return "";
}

// With an empty usbDevice the letter alone decides. Otherwise a volume belongs to the device
// through its own syspath or through its container's.
bool GoesWith(const DriveEntry& entry, char letter, const std::string& usbDevice) {
  return entry.letter == letter ||
         (!usbDevice.empty() && (linux_volumes::LiesOnDevice(entry.syspath, usbDevice) ||
                                 linux_volumes::LiesOnDevice(entry.container, usbDevice)));
}

// Works on looked and lookedStacks, paired by index, and stops at the shorter one. PlanEject later
// judges the table as it is under the lock.
EjectPrelude PlanPrelude(const EjectFacts& facts) {
  EjectPrelude prelude;
  for (std::size_t i = 0; i < facts.looked.size() && i < facts.lookedStacks.size(); i++) {
    if (!GoesWith(facts.looked[i], facts.letter, facts.usbDevice)) continue;
    const linux_volumes::MountStack& stack = facts.lookedStacks[i];
    if (stack.mounted) prelude.flush.push_back(stack.own);
    // A forced eject still flushes but does not ask who holds the volumes, so holdersOf stays
    // empty.
    if (facts.force) continue;
    std::vector<MountRecord> mounts = stack.stacked;
    if (stack.mounted) mounts.push_back(stack.own);
    for (const MountRecord& m : mounts) {
      dev_t device = makedev(m.major, m.minor);
      // Several mounts of one device share its number: two records of 8:17 give one entry, and its
      // holders are looked for once.
      if (std::find(prelude.holdersOf.begin(), prelude.holdersOf.end(), device) == prelude.holdersOf.end())
        prelude.holdersOf.push_back(device);
    }
  }
  return prelude;
}

// All or nothing: release holds indexes into table, and one volume that is mounted elsewhere
// empties it for the whole device. An empty release without a refusal is possible too, when no
// entry matches any more.
EjectPlan PlanEject(const EjectFacts& facts) {
  EjectPlan plan;
  std::string elsewhere;
  for (std::size_t i = 0; i < facts.table.size(); i++) {
    const DriveEntry& e = facts.table[i];
    // Letter, syspath and identity must all match. If D: was looked at with one identity and now
    // has another, it is a different volume that was never flushed, and it is not released.
    bool known = std::any_of(facts.looked.begin(), facts.looked.end(), [&e](const DriveEntry& b) {
      return b.letter == e.letter && b.syspath == e.syspath && b.identity == e.identity;
    });
    if (!known || !GoesWith(e, facts.letter, facts.usbDevice)) continue;
    plan.release.push_back(i);
    if (i < facts.stacks.size()) elsewhere += AlsoMounted(e.letter, facts.stacks[i].elsewhere);
    if (i < facts.foreign.size() && !facts.foreign[i].empty())
      elsewhere += InOtherNamespace(e.letter, facts.foreign[i]);
  }
  if (!elsewhere.empty()) {
    plan.release.clear();
    plan.refusal = elsewhere + NotThere(facts.unmountOnly);
  }
  return plan;
}

// Two index spaces meet here: results[r] belongs to plan.release[r], which is a position i in
// facts.table. The first loop sorts each release into one kind of text, the second builds the
// table that stays.
EjectOutcome FinishEject(const EjectFacts& facts, const EjectPlan& plan,
                         const std::vector<EjectResult>& results) {
  EjectOutcome outcome;
  std::string others;
  std::string undone;
  std::string busy;
  std::string elsewhere;
  std::string held;
  std::vector<bool> released(facts.table.size(), false);
  std::vector<bool> unmountedHere(facts.table.size(), false);
  for (std::size_t r = 0; r < plan.release.size(); r++) {
    std::size_t i = plan.release[r];
    const DriveEntry& e = facts.table[i];
    linux_volumes::Released done;
    if (r < results.size()) {
      done = results[r].released;
    } else {
      // A release without a result counts as failed, so its volume keeps its row and prevents the
      // power-off.
      done.error = EIO;
    }
    std::string drive = "Drive " + Letter(e.letter);
    std::string holders = r < results.size() ? results[r].holders : "";
    for (const MountRecord& m : done.undone)
      undone += drive + " had " + Named(m) + " mounted on it; it was unmounted.\n";
    // The order of these cases matters. A mount inside the volume is busy even with force, while
    // any other EBUSY under force falls through to the failures.
    if (done.error == EBUSY && done.inside) {
      busy += drive + " has " + Named(done.failed) + " mounted inside it.\n";
    } else if (done.error == EBUSY && !facts.force) {
      busy += drive + (done.failedOwn ? "" : " has " + Named(done.failed) + " mounted on it, which") +
              " is in use by:\n" + holders;
    } else if (done.error != 0) {
      outcome.failures += drive + " cannot be unmounted: " + std::strerror(done.error) + ".\n";
    } else if (!done.remaining.empty()) {
      elsewhere += AlsoMounted(e.letter, done.remaining);
    } else if (!done.held && !done.foreign.empty()) {
      elsewhere += InOtherNamespace(e.letter, holders);
    } else if (done.held) {
      // Unmounted here, yet live: it keeps its letter, and its device its power.
      unmountedHere[i] = true;
      held += drive + " is unmounted here, but its filesystem is still in use by:\n" + holders;
    } else {
      released[i] = true;
      // The chosen letter gets no line here; FreedReply has the words for it.
      if (e.letter != facts.letter) others += drive + " of the same device was unmounted.\n";
    }
  }
  bool freed = true;
  for (std::size_t i = 0; i < facts.table.size(); i++) {
    // An unmounted volume keeps its row with a new state. The continue also skips the test of
    // freed below, so the kept row does not count as a volume left behind.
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
    // Only a mounted volume became unmounted; another state (a check's) stays.
    if (unmountedHere[i] && facts.table[i].state == linux_volumes::VolumeState::kMounted) {
      outcome.write = true;
      outcome.table.back().state = linux_volumes::VolumeState::kUnmounted;
    }
    // Reached by each row that was not released, planned or not. With D: released and E: of the
    // same device busy, D: leaves the table, E: stays, and freed turns false.
    if (GoesWith(facts.table[i], facts.letter, facts.usbDevice)) freed = false;
  }
  outcome.rest = undone + others;
  std::string verb = facts.unmountOnly ? "unmount" : "eject";
  if (!elsewhere.empty()) {
    outcome.rest += held + elsewhere + NotThere(facts.unmountOnly);
  } else if (!held.empty()) {
    outcome.rest += held + busy +
                    (facts.unmountOnly ? "It is not safe to remove yet: close what holds it.\n"
                                       : "It was not ejected: close what holds it, then eject " +
                                             Letter(facts.letter) + " again.\n");
  } else if (!busy.empty()) {
    outcome.rest += busy + "It stays mounted: close what holds it, or " + verb + " --force " +
                    Letter(facts.letter) + "\n";
  } else if (!freed && outcome.failures.empty() && outcome.rest.empty()) {
    outcome.rest =
        "Drive " + Letter(facts.letter) + " changed meanwhile; it was not " + Done(facts.unmountOnly) + ".\n";
  }
  // Failures need no test of their own: a failed volume was not released, so freed is already
  // false.
  outcome.powerOff = freed && busy.empty() && elsewhere.empty() && held.empty();
  return outcome;
}

std::string FreedReply(const EjectFacts& facts, bool powerOffFailed) {
  std::string drive = "Drive " + Letter(facts.letter);
  if (facts.unmountOnly)
    return drive + " is unmounted; mount " + Letter(facts.letter) + " mounts it again.\n";
  std::string reply;
  if (powerOffFailed) {
    // The last part of the path: ".../usb1/1-2" gives "1-2". Without a slash, npos + 1 wraps to 0
    // and the whole string is shown.
    reply = "The USB device " + facts.usbDevice.substr(facts.usbDevice.rfind('/') + 1) +
            " could not be powered off; it is unmounted all the same.\n";
  }
  return reply + drive + " can be removed.\n";
}

// error is text that continues the sentence after the table's name, not an errno value as in
// TableUnwritable.
std::string TableUnreadable(const std::string& table, const std::string& error) {
  return "The drive table " + table + " " + error + ".\n";
}

std::string TableUnwritable(const std::string& table, int error) {
  return "Cannot write the drive table " + table + ": " + std::strerror(error) + ".\n";
}

std::string CannotLock(const std::string& run, int error) {
  return "Cannot lock " + run + "/lock: " + std::strerror(error) + ".\n";
}

// Callers must look at refusal first; entry is meant for an empty one.
MountPlan PlanMount(const MountFacts& facts) {
  MountPlan plan;
  std::string drive = "Drive " + Letter(facts.letter);
  if (facts.letter == 'C') {
    plan.refusal = "Drive C: is the system's own and is mounted by the system.\n";
    return plan;
  }
  auto entry = std::find_if(facts.table.begin(), facts.table.end(),
                            [&facts](const DriveEntry& e) { return e.letter == facts.letter; });
  if (entry == facts.table.end()) {
    plan.refusal = drive + " is not in use.\n";
  } else if (entry->state != linux_volumes::VolumeState::kUnmounted &&
             entry->state != linux_volumes::VolumeState::kFailed) {
    // A dirty volume is mounted by its check (chkdsk X: /f), never unchecked.
    plan.refusal = drive + " is " + linux_volumes::StateName(entry->state) + "; it was not mounted.\n";
  } else if (!facts.stillThere) {
    plan.refusal = drive + " is no longer there.\n";
  }
  // For a letter not in the table this is table.size(), which is no valid index.
  plan.entry = static_cast<std::size_t>(entry - facts.table.begin());
  return plan;
}

// A table that could not be written is reported ahead of the mount's own result. plan must come
// without a refusal, since its entry is used as an index below.
std::string MountReply(const MountFacts& facts, const MountPlan& plan, const linux_volumes::Remounted& done,
                       const std::string& table) {
  if (done.tableError != 0) return TableUnwritable(table, done.tableError);
  std::string drive = "Drive " + Letter(facts.letter);
  // This is compared with NO_ERROR and shown as a bare number, unlike the errno values that go
  // through strerror.
  if (done.mount != NO_ERROR)
    return drive + " cannot be mounted: error " + std::to_string(done.mount) + ".\n";
  return drive + " is mounted at " + Printable(facts.table[plan.entry].mountPoint) + ".\n";
}

}  // namespace linux_control
