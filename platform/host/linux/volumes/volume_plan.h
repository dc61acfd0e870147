// SPDX-License-Identifier: MIT
// One pass of the volume manager as data: the facts it gathered from the
// machine, the plan a pure function makes of them, and the outcome a second
// pure function makes of the plan and the mounts' results. No I/O here.
//
// Codes of a pass: the first failure, in this order: a corrupt table, the
// probes in device order, corrupt remembered letters, then each new volume in device order (no letter
// left, its start unreadable, its mount).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/host/linux/volumes/volume_rules.h"
#include "platform/os2def.h"

namespace linux_volumes {

// A removable block device as the pass found it.
struct SeenVolume {
  std::string node;
  std::string syspath;
  std::vector<std::string> mountPoints;  // wherever it is mounted now
  bool probed = false;                   // false: passed over, known to be kept or mounted elsewhere
  APIRET probeError = NO_ERROR;          // the probe failed: ERROR_NOT_READY when the device went away
  std::string type;                      // empty: no filesystem on it
  std::string identity;
  bool ignored = false;         // the settings leave it alone: its type, or it is named
  std::string deviceKey;        // see DeviceKey
  APIRET readError = NO_ERROR;  // reading its first bytes failed
  bool dirty = false;
};

struct PassFacts {
  std::string mediaFolder;
  char firstLetter = kFirstLetter;
  std::vector<DriveEntry> table;  // as read, or rebuilt from our mounts
  bool tableCorrupt = false;
  std::vector<bool> stillThere;  // for each entry: the same filesystem on the same device
  std::vector<SeenVolume> seen;  // in device order
  std::vector<RememberedLetter> remembered;
  bool rememberedCorrupt = false;  // not a file of ours: replaced by the write
};

enum class NewVolume {
  kMount,        // a letter, and mounted
  kLeaveDirty,   // a letter, not mounted until chkdsk repairs it
  kUnsupported,  // a letter whose root never answers: a type we do not mount
  kNoLetter,     // the letters ran out
  kUnreadable,   // its first bytes could not be read: no letter
};

struct PlannedVolume {
  DriveEntry entry;  // letter and mount point given where it gets a letter
  std::string deviceKey;
  NewVolume action = NewVolume::kNoLetter;
  APIRET code = NO_ERROR;  // kUnreadable: why
};

struct PassPlan {
  std::vector<DriveEntry> kept;
  std::vector<DriveEntry> released;    // unmounted, their letters freed
  std::vector<APIRET> probeErrors;     // of the devices that could not be probed
  std::vector<PlannedVolume> volumes;  // the new ones, in device order
  APIRET code = NO_ERROR;              // the pass's code if every mount succeeds
};

PassPlan PlanPass(const PassFacts& facts);

struct PassOutcome {
  std::vector<DriveEntry> table;  // by letter
  std::vector<RememberedLetter> remembered;
  bool write = false;                  // the table changed, or was corrupt
  std::vector<DriveEntry> mountedNow;  // what to unmount if the table cannot be written
  APIRET code = NO_ERROR;
};

// mountResults: one for each planned volume, looked at where it was mounted.
PassOutcome FinishPass(const PassFacts& facts, const PassPlan& plan, const std::vector<APIRET>& mountResults);

}  // namespace linux_volumes
