// SPDX-License-Identifier: MIT
// An eject as data: the facts gathered under the table's lock, the plan a
// pure function makes of them (which volumes go, or why none does), and the
// reply a second pure function makes of the releases' results. No I/O here;
// drive_control.cc gathers, releases (volume_io.h) and powers off.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/host/linux/control/drive_control.h"
#include "platform/host/linux/volumes/volume_manager.h"

namespace linux_control {

// The holders as the replies name them, one a line: "  PID COMMAND (USER:
// how)", or a line saying that none can be seen.
std::string HolderLines(const std::vector<Holder>& holders);

// The refusal of an eject before anything is looked at: C:, or a letter
// not in the table. Empty when the letter may be ejected. An unmount is
// refused as well for a volume that is not mounted.
std::string EjectRefusal(char letter, const std::vector<linux_volumes::DriveEntry>& table,
                         bool unmountOnly = false);

// Whether an entry goes with the letter's eject: the letter itself, and
// every volume of the same USB device, since the power-off takes them all.
bool GoesWith(const linux_volumes::DriveEntry& entry, char letter, const std::string& usbDevice);

struct EjectFacts {
  char letter = 0;
  bool force = false;
  std::string usbDevice;                                // above the chosen volume; "" for none
  std::vector<linux_volumes::DriveEntry> looked;        // the table the flush went by, read before the lock
  std::vector<linux_volumes::MountStack> lookedStacks;  // for each entry of looked, then
  std::vector<linux_volumes::DriveEntry> table;         // the table now
  std::vector<linux_volumes::MountStack> stacks;        // for each entry of table
  // For each entry of table: the holder lines of the other mount namespaces'
  // processes that mount it where an unmount here leaves their mount; "" for none.
  std::vector<std::string> foreign;
  // An unmount: the letter's volume alone (usbDevice empty) is released and
  // stays in the table, unmounted, with its letter; nothing is powered off.
  bool unmountOnly = false;
};

// What is done before the table's lock, from the table looked at: the
// flush can take long on a slow stick, and a look at every process too, and
// a pass must not wait for either.
struct EjectPrelude {
  // The volumes' own mounts (MountStack::own, the one meaning of "ours"),
  // each flushed at its mount point while it is still the mount there.
  std::vector<linux_volumes::MountRecord> flush;
  // The mounts whose holders are looked for, for the message should an
  // unmount find one busy: none when forced.
  std::vector<dev_t> holdersOf;
};
EjectPrelude PlanPrelude(const EjectFacts& facts);

struct EjectPlan {
  std::vector<std::size_t> release;  // entries of table, in table order
  std::string refusal;               // not empty: nothing is released, and this is the reply
};

// Only what the flush looked at, unchanged since, goes. Nothing goes while
// a volume of the device is also mounted outside its mount point, or in
// another mount namespace: the power-off would take that mount's data with it.
EjectPlan PlanEject(const EjectFacts& facts);

// A released volume, and the holder lines of the mount it stayed on.
struct EjectResult {
  linux_volumes::Released released;
  // "  PID COMMAND (USER: how)\n"..., where it failed with EBUSY, or where
  // another namespace or the kernel still holds it (foreign, held).
  std::string holders;
};

struct EjectOutcome {
  std::vector<linux_volumes::DriveEntry> table;  // what stays, written when write
  bool write = false;
  std::string failures;   // the reply's first lines, before the table is written
  std::string rest;       // the lines after: the other volumes, what holds one
  bool powerOff = false;  // nothing of the device is mounted any more
};

// results: one for each planned release. Names pass through Printable.
EjectOutcome FinishEject(const EjectFacts& facts, const EjectPlan& plan,
                         const std::vector<EjectResult>& results);

// The reply's last line once nothing of the volumes is mounted: an
// unmount's, or an eject's, after what a failed power-off says.
std::string FreedReply(const EjectFacts& facts, bool powerOffFailed);

// The replies where the table or its lock fails: table is its path, run the
// run folder.
std::string TableUnreadable(const std::string& table, const std::string& error);
std::string TableUnwritable(const std::string& table, int error);
std::string CannotLock(const std::string& run, int error);

// A mount of an unmounted volume again, as data: the table read under the
// lock, and whether the letter's volume is still there.
struct MountFacts {
  char letter = 0;
  std::vector<linux_volumes::DriveEntry> table;
  bool stillThere = false;  // the letter's entry: the same filesystem on the same device
};
struct MountPlan {
  std::size_t entry = 0;  // of table, to mount where refusal is empty
  std::string refusal;
};
// C:, a letter not in use, a volume neither unmounted nor failed (a dirty
// one only its check mounts) or no longer there are refused.
MountPlan PlanMount(const MountFacts& facts);
// The reply to MountAgain's outcome; table is the table's path.
std::string MountReply(const MountFacts& facts, const MountPlan& plan, const linux_volumes::Remounted& done,
                       const std::string& table);

}  // namespace linux_control
