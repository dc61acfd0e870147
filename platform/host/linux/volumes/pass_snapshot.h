// SPDX-License-Identifier: MIT
// What the last pass found, kept for the next: the removable block devices
// and the identities of the table's volumes. The USB stack's events say
// which devices changed since; a pass reads again only those (a disk with
// its partitions), and walks everything whenever the events cannot be
// trusted to have told it all: before the stack listens, at its first pass
// after it listens (sticks already in), and after events were lost (the
// socket's buffer overran). The mounts have a mark of their own (mount_table.h).
#pragma once

#include <sys/types.h>

#include <set>
#include <string>
#include <vector>

#include "platform/host/linux/sysfs.h"
#include "platform/host/linux/volumes/volume_rules.h"

namespace linux_volumes {

// The USB stack's news (usb_stack.h's BlockNews): it listens (or no
// longer), a block device's uevent came (its sysfs path, action and device
// number, 0 where it has none), events were lost.
void SnapshotListening(bool listening);
void SnapshotTouched(const std::string& syspath, const std::string& action, dev_t number);
void SnapshotGap();
// How the pass has the stack read what its socket holds before the pass
// looks: a uevent already sent is then news to the pass.
void SnapshotDrainWith(void (*drain)());

// One pass's view of the snapshot, taken at its start: whether it walks
// whole, and else the disks that events touched since the last pass.
struct SnapshotView {
  bool whole = true;
  std::vector<std::string> disks;  // each touched device's disk
  // Whether syspath (a disk or a partition) lies on a touched disk.
  bool Touches(const std::string& syspath) const;
};
SnapshotView BeginSnapshotPass();

// The removable block devices for the pass (as RemovableBlockDevices in
// volume_io.h): the full walk, or the kept list with the touched disks read
// again. Kept for the next pass.
std::vector<linux_sysfs::BlockDevice> SnapshotDevices(const SnapshotView& view);

// The names probed of a volume, kept by its device folder.
struct KeptVolume {
  std::string node;
  std::string identity;
  std::string label;
  std::string uuid;
};
void KeepVolume(const std::string& syspath, const KeptVolume& volume);
void ForgetVolume(const std::string& syspath);
// The volume kept for an entry of the table, where its device and identity
// are still those: false where none is.
bool KeptVolumeOf(const DriveEntry& entry, KeptVolume* volume);
// Whether an entry is still there without a look: the view does not touch
// its device, the device is in the kept list under the same node, and the
// identity kept for it is the entry's.
bool KeptStillThere(const SnapshotView& view, const DriveEntry& entry);

}  // namespace linux_volumes
