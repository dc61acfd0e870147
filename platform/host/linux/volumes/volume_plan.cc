// SPDX-License-Identifier: MIT
// The pass's decisions: what keeps its letter, what is new, which letter
// each new volume gets and what becomes of it.
#include "platform/host/linux/volumes/volume_plan.h"

#include <algorithm>

namespace linux_volumes {

namespace {

void FirstFailureWins(APIRET* code, APIRET rc) {
  if (*code == NO_ERROR) *code = rc;
}

bool IsOneOf(const std::vector<DriveEntry>& entries, const std::string& mountPoint) {
  return std::any_of(entries.begin(), entries.end(),
                     [&mountPoint](const DriveEntry& e) { return e.mountPoint == mountPoint; });
}

}  // namespace

PassPlan PlanPass(const PassFacts& facts) {
  PassPlan plan;
  if (facts.tableCorrupt) plan.code = ERROR_INVALID_DATA;
  for (std::size_t i = 0; i < facts.table.size(); i++) {
    bool there = i < facts.stillThere.size() && facts.stillThere[i];
    (there ? plan.kept : plan.released).push_back(facts.table[i]);
  }

  // New volumes: devices not kept in the table and not mounted by anyone
  // else (our own mount of a released entry goes with it).
  std::vector<const SeenVolume*> found;
  std::vector<std::string> identities;
  std::vector<std::string> devices;
  for (const SeenVolume& v : facts.seen) {
    if (std::any_of(plan.kept.begin(), plan.kept.end(),
                    [&v](const DriveEntry& e) { return e.syspath == v.syspath; })) {
      continue;
    }
    if (std::any_of(v.mountPoints.begin(), v.mountPoints.end(),
                    [&plan](const std::string& m) { return !IsOneOf(plan.released, m); })) {
      continue;
    }
    if (!v.probed) continue;
    if (v.probeError != NO_ERROR) {
      plan.probeErrors.push_back(v.probeError);
      FirstFailureWins(&plan.code, v.probeError);
      continue;
    }
    if (v.type.empty() || v.ignored) continue;
    found.push_back(&v);
    identities.push_back(v.identity);
    devices.push_back(v.deviceKey);
  }

  if (facts.rememberedCorrupt) FirstFailureWins(&plan.code, ERROR_INVALID_DATA);

  std::uint32_t taken = 1u << ('C' - 'A');
  for (const DriveEntry& e : plan.kept) taken |= 1u << (e.letter - 'A');
  std::vector<char> letters = AssignLetters(identities, taken, facts.remembered, devices, facts.firstLetter);
  for (std::size_t i = 0; i < found.size(); i++) {
    const SeenVolume& v = *found[i];
    PlannedVolume p;
    p.entry.node = v.node;
    p.entry.type = v.type;
    p.entry.identity = v.identity;
    p.entry.syspath = v.syspath;
    p.deviceKey = v.deviceKey;
    if (letters[i] == '\0') {
      p.action = NewVolume::kNoLetter;
      FirstFailureWins(&plan.code, ERROR_NO_MORE_ITEMS);
    } else if (v.readError != NO_ERROR) {
      p.action = NewVolume::kUnreadable;
      p.code = v.readError;
      FirstFailureWins(&plan.code, v.readError);
    } else {
      p.entry.letter = letters[i];
      p.entry.mountPoint = facts.mediaFolder + "/" + letters[i];
      if (v.dirty) {
        p.action = NewVolume::kLeaveDirty;
        p.entry.state = VolumeState::kDirty;
      } else if (FindFilesystem(v.type) == nullptr) {
        p.action = NewVolume::kUnsupported;
        p.entry.state = VolumeState::kFailed;
        FirstFailureWins(&plan.code, ERROR_NOT_SUPPORTED);
      } else {
        p.action = NewVolume::kMount;
        p.entry.state = VolumeState::kMounted;
      }
    }
    plan.volumes.push_back(p);
  }
  return plan;
}

PassOutcome FinishPass(const PassFacts& facts, const PassPlan& plan,
                       const std::vector<APIRET>& mountResults) {
  PassOutcome outcome;
  outcome.table = plan.kept;
  outcome.remembered = facts.remembered;
  outcome.write = !plan.released.empty() || facts.tableCorrupt;
  if (facts.tableCorrupt) outcome.code = ERROR_INVALID_DATA;
  for (APIRET rc : plan.probeErrors) FirstFailureWins(&outcome.code, rc);
  if (facts.rememberedCorrupt) {
    FirstFailureWins(&outcome.code, ERROR_INVALID_DATA);
    outcome.write = true;
  }
  for (std::size_t i = 0; i < plan.volumes.size(); i++) {
    const PlannedVolume& p = plan.volumes[i];
    DriveEntry entry = p.entry;
    switch (p.action) {
      case NewVolume::kNoLetter: FirstFailureWins(&outcome.code, ERROR_NO_MORE_ITEMS); continue;
      case NewVolume::kUnreadable: FirstFailureWins(&outcome.code, p.code); continue;
      case NewVolume::kLeaveDirty: break;
      case NewVolume::kUnsupported: FirstFailureWins(&outcome.code, ERROR_NOT_SUPPORTED); break;
      case NewVolume::kMount: {
        APIRET rc = i < mountResults.size() ? mountResults[i] : ERROR_GEN_FAILURE;
        if (rc == ERROR_NOT_READY) continue;  // gone: no letter for it
        if (rc == NO_ERROR) {
          outcome.mountedNow.push_back(entry);
        } else {
          entry.state = VolumeState::kFailed;
          FirstFailureWins(&outcome.code, rc);
        }
        break;
      }
    }
    outcome.table.push_back(entry);
    Remember(&outcome.remembered, entry.identity, entry.letter, p.deviceKey);
    outcome.write = true;
  }
  std::sort(outcome.table.begin(), outcome.table.end(),
            [](const DriveEntry& a, const DriveEntry& b) { return a.letter < b.letter; });
  return outcome;
}

}  // namespace linux_volumes
