// SPDX-License-Identifier: MIT
// The pass's decisions: what keeps its letter, what is new, which letter
// each new volume gets and what becomes of it.
#include "platform/host/linux/volumes/volume_plan.h"

#include <algorithm>

#include "platform/host/linux/volumes/crypt_volumes.h"

namespace linux_volumes {

namespace {

// The first failure wins; the volumes planned so far come before it.
void FirstFailureWins(PassPlan* plan, APIRET rc) {
  // Callers report in order of precedence, and later calls change nothing. For a new volume the
  // call comes before its push_back, so the size is its own index: a failure at the third volume
  // stores 2, and FinishPass lets a failed mount of volume 0 or 1 replace the code. A failure
  // stored with 0 can't be replaced.
  if (plan->code != NO_ERROR) return;
  plan->code = rc;
  plan->mountsBeforeCode = plan->volumes.size();
}

bool StillThere(const PassFacts& facts, std::size_t i) {
  // An entry without an element in stillThere counts as gone, so a vector shorter than the table
  // releases its last entries unless they are mounted elsewhere.
  return i < facts.stillThere.size() && facts.stillThere[i];
}

// An entry still there holds the device.
bool HeldByEntry(const PassFacts& facts, const SeenVolume& v) {
  for (std::size_t i = 0; i < facts.table.size(); i++) {
    if (StillThere(facts, i) && facts.table[i].syspath == v.syspath) return true;
  }
  return false;
}

}  // namespace

bool WorthProbing(const PassFacts& facts, const SeenVolume& v) {
  return !HeldByEntry(facts, v) && MountedByOther(facts, v).empty();
}

std::string MountedByOther(const PassFacts& facts, const SeenVolume& v) {
  // Empty here means held by our entry, not unmounted, which is why WorthProbing tests HeldByEntry
  // itself as well.
  if (HeldByEntry(facts, v)) return "";
  for (const std::string& m : v.mountPoints) {
    bool atGoneEntry = false;
    // With a gone entry at /m/D and the device mounted at /m/D and /mnt/x, the first is passed
    // over and /mnt/x is returned.
    for (std::size_t i = 0; i < facts.table.size(); i++)
      atGoneEntry = atGoneEntry || (!StillThere(facts, i) && facts.table[i].mountPoint == m);
    if (!atGoneEntry) return m;
  }
  return "";
}

const linux_settings::DeviceSection* SectionOf(const linux_settings::LinuxSettings& settings,
                                               const SeenVolume& v) {
  // UUID and label switch together on containerUuid alone, so the two are taken from the same
  // header.
  bool inner = !v.containerUuid.empty();
  return linux_settings::MatchingDevice(settings, inner ? v.containerUuid : v.uuid,
                                        inner ? v.containerLabel : v.label, v.vendorProduct, v.serial);
}

bool LeftAlone(const linux_settings::LinuxSettings& settings, const SeenVolume& v) {
  const linux_settings::DeviceSection* section = SectionOf(settings, v);
  // Unlike the section, the ignore list is matched against the filesystem's own UUID and label,
  // even where it lies in a container.
  return (FindFilesystem(v.type) != nullptr && !linux_settings::TypeMounted(settings, v.type)) ||
         linux_settings::Ignored(settings, v.uuid, v.label, v.vendorProduct, v.serial) ||
         (section != nullptr && section->ignore);
}

std::string LuksKey(const linux_settings::LinuxSettings& settings, const SeenVolume& v) {
  // A LUKS volume found inside another container gets no key either.
  if (v.type != kLuksType || !v.containerUuid.empty() ||
      linux_settings::Ignored(settings, v.uuid, v.label, v.vendorProduct, v.serial))
    return "";
  const linux_settings::DeviceSection* section = SectionOf(settings, v);
  return section == nullptr || section->ignore ? "" : section->key;
}

bool NeedsUsbIds(const linux_settings::LinuxSettings& settings) {
  return !settings.ignoredUsb.empty() || !settings.ignoredSerials.empty() ||
         std::any_of(
             settings.devices.begin(), settings.devices.end(),
             [](const linux_settings::DeviceSection& d) { return !d.usb.empty() || !d.serial.empty(); });
}

bool LeftDirty(const SeenVolume& v) {
  // A start that could not be read does not count as dirty; PlanPass reports it as kUnreadable
  // instead.
  return v.readError == NO_ERROR && IsDirty(v.type, v.start);
}

MountOptions VolumeMountOptions(const linux_settings::LinuxSettings& settings, unsigned groupId,
                                const std::string& type, const std::string& sectionName) {
  const Filesystem* row = FindFilesystem(type);
  if (row == nullptr) return {};
  std::vector<std::string> options;
  if (auto given = settings.options.find(type); given != settings.options.end()) options = given->second;
  // Found by name rather than by the device's IDs: the name is what PlanPass stores in the entry,
  // so the options can be planned from a type and a name alone.
  const linux_settings::DeviceSection* section =
      sectionName.empty() ? nullptr : linux_settings::DeviceNamed(settings, sectionName);
  if (section != nullptr) options.insert(options.end(), section->options.begin(), section->options.end());
  // Last, so that no rw before it undoes it.
  if (settings.readOnly || (section != nullptr && section->readOnly)) options.push_back("ro");
  return LayOptions(*row, DefaultData(*row, groupId), options);
}

// Works in three steps: sorts the table into kept and released, picks the new volumes out of the
// seen devices, then gives letters and actions. The order of the FirstFailureWins calls is the
// order of the pass's codes, so moving a step changes which failure is reported.
PassPlan PlanPass(const PassFacts& facts) {
  PassPlan plan;
  if (facts.tableCorrupt) FirstFailureWins(&plan, ERROR_INVALID_DATA);
  for (std::size_t i = 0; i < facts.table.size(); i++) {
    bool there = StillThere(facts, i);
    bool elsewhere = i < facts.mountedElsewhere.size() && facts.mountedElsewhere[i];
    (there || elsewhere ? plan.kept : plan.released).push_back(facts.table[i]);
    // Since the entry is there, it was just pushed to kept, so back() is its copy. One kept only
    // for a mount elsewhere keeps its state.
    if (there && i < facts.mountLost.size() && facts.mountLost[i]) {
      plan.kept.back().state = VolumeState::kUnmounted;
      plan.keptChanged = true;
    }
  }

  // New volumes: devices not kept in the table and not mounted by anyone
  // else, with a filesystem the settings do not leave alone.
  std::vector<const SeenVolume*> found;
  // These run parallel to found: index i is the same volume in each. found points into facts.seen
  // and is valid only as long as that vector is.
  std::vector<const linux_settings::DeviceSection*> sections;
  std::vector<std::string> identities;
  std::vector<std::string> devices;
  for (const SeenVolume& v : facts.seen) {
    // Asked before the probed test below, as a device another program mounted is not worth probing
    // and would be skipped unrecorded.
    if (std::string elsewhere = MountedByOther(facts, v); !elsewhere.empty()) {
      OtherMount other{v.node, v.syspath, elsewhere};
      plan.mountedByOthers.push_back(other);
      // The node is not compared, but the mount point is: a device mounted at a new place is told
      // again.
      bool told = std::any_of(facts.othersBefore.begin(), facts.othersBefore.end(), [&](const OtherMount& m) {
        return m.syspath == other.syspath && m.mountPoint == other.mountPoint;
      });
      if (!told) plan.othersToTell.push_back(other);
    }
    if (!WorthProbing(facts, v) || !v.probed) continue;
    if (v.probeError != NO_ERROR) {
      FirstFailureWins(&plan, v.probeError);
      continue;
    }
    if (v.type.empty() || v.type == kLuksType || LeftAlone(facts.settings, v)) continue;
    found.push_back(&v);
    sections.push_back(SectionOf(facts.settings, v));
    identities.push_back(v.identity);
    devices.push_back(v.deviceKey);
  }

  if (facts.rememberedCorrupt) FirstFailureWins(&plan, ERROR_INVALID_DATA);

  // One bit per letter, bit 0 for A. C alone is 4; a kept D adds 8, giving 12. The shifts need
  // every letter here to be 'A' or later.
  std::uint32_t taken = 1u << ('C' - 'A');
  for (const DriveEntry& e : plan.kept) taken |= 1u << (e.letter - 'A');
  // A reserved letter goes to its section's device alone, and to it first;
  // the others are given from the rest (AssignLetters). One held by a kept
  // entry (reserved since) leaves its device to the rest as well.
  std::vector<char> reserved(found.size(), '\0');
  // When two devices match one section, the first in device order takes the letter and marks it
  // taken, so the second joins the rest.
  for (std::size_t i = 0; i < found.size(); i++) {
    char letter = sections[i] == nullptr ? '\0' : sections[i]->letter;
    if (letter == '\0' || ((taken >> (letter - 'A')) & 1) != 0) continue;
    reserved[i] = letter;
    taken |= 1u << (letter - 'A');
  }
  // Must follow the loop above: set earlier, these bits would refuse each reserved letter to its
  // own device. Now they keep the letters of absent devices from the others.
  taken |= linux_settings::ReservedLetters(facts.settings);
  std::vector<std::string> unreserved;
  std::vector<std::string> unreservedDevices;
  for (std::size_t i = 0; i < found.size(); i++) {
    if (reserved[i] != '\0') continue;
    unreserved.push_back(identities[i]);
    unreservedDevices.push_back(devices[i]);
  }
  std::vector<char> given =
      AssignLetters(unreserved, taken, facts.remembered, unreservedDevices, facts.settings.firstLetter);
  // given holds letters for the unreserved volumes only, so next moves on only at those: reserved
  // E, none, G, none with given D, F makes E, D, G, F.
  std::vector<char> letters(found.size(), '\0');
  for (std::size_t i = 0, next = 0; i < found.size(); i++)
    letters[i] = reserved[i] != '\0' ? reserved[i] : given[next++];
  for (std::size_t i = 0; i < found.size(); i++) {
    const SeenVolume& v = *found[i];
    PlannedVolume p;
    p.entry.node = v.node;
    p.entry.type = v.type;
    p.entry.identity = v.identity;
    p.entry.syspath = v.syspath;
    p.entry.label = v.label;
    p.entry.name = sections[i] == nullptr ? "" : sections[i]->name;
    p.entry.container = v.container;
    p.deviceKey = v.deviceKey;
    // Tested before the read error, so a volume with both counts as having no letter.
    if (letters[i] == '\0') {
      p.action = NewVolume::kNoLetter;
      FirstFailureWins(&plan, ERROR_NO_MORE_ITEMS);
    } else if (v.readError != NO_ERROR) {
      p.action = NewVolume::kUnreadable;
      p.code = v.readError;
      FirstFailureWins(&plan, v.readError);
    } else {
      p.entry.letter = letters[i];
      p.entry.mountPoint = facts.mediaFolder + "/" + letters[i];
      // Comes before the type's row is looked up, and sets no code: a dirty volume alone does not
      // fail the pass.
      if (LeftDirty(v)) {
        p.action = NewVolume::kLeaveDirty;
        p.entry.state = VolumeState::kDirty;
      } else if (FindFilesystem(v.type) == nullptr) {
        p.action = NewVolume::kUnsupported;
        p.entry.state = VolumeState::kFailed;
        FirstFailureWins(&plan, ERROR_NOT_SUPPORTED);
      } else {
        p.action = NewVolume::kMount;
        // Set in advance of the mount; FinishPass turns it into kFailed, or drops the entry, by
        // the mount's result.
        p.entry.state = VolumeState::kMounted;
        p.options = VolumeMountOptions(facts.settings, facts.mediaGroupId, v.type, p.entry.name);
      }
    }
    plan.volumes.push_back(p);
  }
  // Without a failure so far, a failed mount of any planned volume may give the code.
  if (plan.code == NO_ERROR) plan.mountsBeforeCode = plan.volumes.size();
  return plan;
}

PassOutcome FinishPass(const PassFacts& facts, const PassPlan& plan,
                       const std::vector<APIRET>& mountResults) {
  PassOutcome outcome;
  // Released entries leave the table simply by not being copied.
  outcome.table = plan.kept;
  outcome.remembered = facts.remembered;
  outcome.write = !plan.released.empty() || plan.keptChanged || facts.tableCorrupt || facts.rememberedCorrupt;
  outcome.code = plan.code;
  std::size_t codeFrom = plan.mountsBeforeCode;
  for (std::size_t i = 0; i < plan.volumes.size(); i++) {
    const PlannedVolume& p = plan.volumes[i];
    DriveEntry entry = p.entry;
    if (p.action == NewVolume::kNoLetter || p.action == NewVolume::kUnreadable) continue;
    if (p.action == NewVolume::kMount) {
      // A planned mount without a result counts as failed.
      APIRET rc = i < mountResults.size() ? mountResults[i] : ERROR_GEN_FAILURE;
      if (rc == ERROR_NOT_READY) continue;  // gone: no letter for it
      if (rc == NO_ERROR) {
        outcome.mountedNow.push_back(entry);
      } else {
        // The failed volume still goes into the table and has its letter remembered, as dirty and
        // unsupported ones do.
        entry.state = VolumeState::kFailed;
        // The first failure in device order wins.
        if (i < codeFrom) {
          // Lowering codeFrom to i shuts out later failures: with codeFrom 3 and mounts 1 and 2
          // failing, the code is that of mount 1.
          outcome.code = rc;
          codeFrom = i;
        }
      }
    }
    outcome.table.push_back(entry);
    Remember(&outcome.remembered, entry.identity, entry.letter, p.deviceKey);
    outcome.write = true;
  }
  // New entries were appended after the kept ones in device order, so the table is put back in
  // letter order here.
  std::sort(outcome.table.begin(), outcome.table.end(),
            [](const DriveEntry& a, const DriveEntry& b) { return a.letter < b.letter; });
  return outcome;
}

}  // namespace linux_volumes
