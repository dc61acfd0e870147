// SPDX-License-Identifier: MIT
// One pass of the volume manager as data: the facts it gathered from the
// machine, the plan a pure function makes of them, and the outcome a second
// pure function makes of the plan and the mounts' results. Each decision
// of a pass (which devices to probe, what is left alone, what is dirty, the
// mount options, the code) is made here once. No I/O here.
//
// Codes of a pass: the first failure, in this order: a corrupt table, the
// probes in device order, corrupt remembered letters, then each new volume in device order (no letter
// left, its start unreadable, its mount).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/host/linux/filesystems.h"
#include "platform/host/linux/settings.h"
#include "platform/host/linux/volumes/volume_rules.h"
#include "platform/os2def.h"

namespace linux_volumes {

// A removable block device as the pass found it: facts only. What the
// gather reads of it is what the plan's questions below ask for.
struct SeenVolume {
  std::string node;
  std::string syspath;
  std::vector<std::string> mountPoints;  // wherever it is mounted now
  bool probed = false;                   // false: passed over (WorthProbing)
  APIRET probeError = NO_ERROR;          // the probe failed: ERROR_NOT_READY when the device went away
  std::string type;                      // empty: no filesystem on it
  std::string uuid;
  std::string label;
  std::string identity;
  std::string vendorProduct;  // of its USB device, read only where NeedsUsbIds
  std::string serial;
  std::string deviceKey;  // see DeviceKey
  // The filesystem inside an opened LUKS volume: that volume's device
  // (syspath), and its header's UUID and label, which its [device] section
  // matched (the section is the inner filesystem's as well).
  std::string container;
  std::string containerUuid;
  std::string containerLabel;
  APIRET readError = NO_ERROR;      // reading its first bytes failed
  std::vector<std::uint8_t> start;  // its first bytes, read where it is not LeftAlone
};

// A device that another program mounted (a desktop automounter, an
// administrator): no letter while it is mounted so, and never a mount of ours.
struct OtherMount {
  std::string node;
  std::string syspath;
  std::string mountPoint;  // see MountedByOther
};

struct PassFacts {
  std::string mediaFolder;
  linux_settings::LinuxSettings settings;  // the first letter, the types, options and devices left alone
  unsigned mediaGroupId = 0;               // looked up where a volume may be mounted
  std::vector<DriveEntry> table;           // as read, or rebuilt from our mounts
  bool tableCorrupt = false;
  std::vector<bool> stillThere;  // for each entry: the same filesystem on the same device
  // For each entry: its filesystem still mounted outside its mount point (a
  // bind mount), which keeps its letter even when its device is gone.
  std::vector<bool> mountedElsewhere;
  // For each entry: listed as mounted, still there, but the kernel's mounts
  // hold no mount of it at its mount point (a release whose table write
  // failed, an unmount by hand). It is kept, as unmounted.
  std::vector<bool> mountLost;
  std::vector<SeenVolume> seen;  // in device order
  std::vector<RememberedLetter> remembered;
  bool rememberedCorrupt = false;        // not a file of ours: replaced by the write
  std::vector<OtherMount> othersBefore;  // what the last pass found mounted by others
};

// The plan's questions, which the gather asks too so as to read no more
// than they need: each is decided here alone.
//
// Whether a device can become a new volume, and so is worth probing: no
// entry still there holds it, and it is mounted nowhere but at the mount
// point of an entry that went (our own mount of it goes with that entry).
bool WorthProbing(const PassFacts& facts, const SeenVolume& v);
// Where another program mounted a device: no entry still there holds it, and
// this is the first of its mounts that is not a gone entry's mount point
// (our own mount goes with that entry). Empty where no other program did.
std::string MountedByOther(const PassFacts& facts, const SeenVolume& v);

// The [device] section of a probed volume (by its container's UUID and
// label where it lies in one), or nullptr.
const linux_settings::DeviceSection* SectionOf(const linux_settings::LinuxSettings& settings,
                                               const SeenVolume& v);
// Whether the settings leave a probed volume alone: no letter, no mount. A
// type left out of the settings' list is; one without a row in the
// filesystem table never is by its type (it gets its letter, whose root
// never answers). Its section's ignore = yes and [ignore] leave it alone too.
bool LeftAlone(const linux_settings::LinuxSettings& settings, const SeenVolume& v);
// The key file a LUKS volume (libblkid's crypto_LUKS) is opened with: its
// section's key, matched by the header's UUID and label and its USB device;
// "" for every other volume, and for a LUKS volume no section gives a key
// or that the settings leave alone (never handed to libcryptsetup). A LUKS volume itself never gets a letter:
// the filesystem inside it does.
std::string LuksKey(const linux_settings::LinuxSettings& settings, const SeenVolume& v);
// Whether LeftAlone asks for the USB device's IDs: only where a setting names some.
bool NeedsUsbIds(const linux_settings::LinuxSettings& settings);
// Whether a volume's first bytes, as read, record an unclean state: a
// letter, and no mount until chkdsk repairs it.
bool LeftDirty(const SeenVolume& v);
// What mount(2) gets for a volume of a libblkid type: its row's options
// with the settings' [options] for the type laid over them, then its
// section's (sectionName; empty for none), then ro where the section or
// [mount] says read-only; nothing for a type without a row.
MountOptions VolumeMountOptions(const linux_settings::LinuxSettings& settings, unsigned groupId,
                                const std::string& type, const std::string& sectionName = "");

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
  MountOptions options;    // kMount: what mount(2) gets
};

struct PassPlan {
  std::vector<DriveEntry> kept;
  std::vector<DriveEntry> released;    // unmounted, their letters freed
  bool keptChanged = false;            // a kept entry's state is now other than the table's
  std::vector<PlannedVolume> volumes;  // the new ones, in device order
  APIRET code = NO_ERROR;              // the pass's code if every mount succeeds
  // How many of the volumes come before the failure that gave code: a
  // mount among them that fails gives the pass's code instead.
  std::size_t mountsBeforeCode = 0;
  std::vector<OtherMount> mountedByOthers;  // now, in device order
  std::vector<OtherMount> othersToTell;     // of those, the ones the last pass did not find so
};

PassPlan PlanPass(const PassFacts& facts);

struct PassOutcome {
  std::vector<DriveEntry> table;  // by letter
  std::vector<RememberedLetter> remembered;
  bool write = false;                  // the table changed, or was corrupt
  std::vector<DriveEntry> mountedNow;  // what to unmount if the table cannot be written
  APIRET code = NO_ERROR;
};

// The outcome of the mounts: the plan's code, or that of a mount that failed
// before it. mountResults: one for each planned volume, looked at where it
// was mounted.
PassOutcome FinishPass(const PassFacts& facts, const PassPlan& plan, const std::vector<APIRET>& mountResults);

}  // namespace linux_volumes
