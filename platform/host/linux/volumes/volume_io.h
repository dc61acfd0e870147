// SPDX-License-Identifier: MIT
// The volume manager's effects on the machine, shared by the pass and the
// disk check: its block devices (sysfs, libblkid, the first bytes), the
// mounts, and the drive table as it stands. The opens and reads of the
// devices, the mounts and the changes to our folders go through the
// host-call table, so that a test can make them fail.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/host/linux/mount_table.h"
#include "platform/host/linux/sysfs.h"
#include "platform/host/linux/volumes/drive_table.h"
#include "platform/host/linux/volumes/volume_rules.h"
#include "platform/os2def.h"

// libblkid's probe, as its header names it.
struct blkid_struct_probe;

namespace linux_volumes {

using linux_sysfs::BlockDevice;

struct Probe {
  std::string type;
  std::string uuid;
  std::string label;
};

// The removable block devices sysfs shows (linux_sysfs::RemovableBlockDevices)
// whose node is that very device, in device order.
std::vector<BlockDevice> RemovableBlockDevices();
// The same over the given disks alone (linux_sysfs::RemovableBlockDevicesOn).
std::vector<BlockDevice> RemovableBlockDevicesOn(const std::vector<std::string>& disks);
// Puts devices in device order.
void SortDevices(std::vector<BlockDevice>* devices);

// A block device held open from its probe to its mount, with libblkid's
// probe of it once one is set up: the look right before the mount reads the
// device again through that probe rather than setting up another.
class HeldDevice {
 public:
  HeldDevice() = default;
  // number: the device's, as OpenDevice found it.
  HeldDevice(Descriptor device, dev_t number) : device_(std::move(device)), number_(number) {}
  HeldDevice(HeldDevice&& other) noexcept;
  HeldDevice& operator=(HeldDevice&& other) noexcept;
  HeldDevice(const HeldDevice&) = delete;
  HeldDevice& operator=(const HeldDevice&) = delete;
  ~HeldDevice();

  int get() const { return device_.get(); }
  dev_t number() const { return number_; }
  // libblkid's probe of the device, set up on first use; nullptr when it
  // cannot be (errno set).
  ::blkid_struct_probe* probe();
  bool probed() const { return probe_ != nullptr; }

 private:
  Descriptor device_;
  dev_t number_ = 0;
  ::blkid_struct_probe* probe_ = nullptr;
};

// Opens a block device for reading (flags added, e.g. O_EXCL): NO_ERROR,
// or as ProbeFilesystem. The descriptor is checked to be a block device;
// its number goes to *number, when given.
APIRET OpenDevice(const std::string& node, int flags, Descriptor* device, dev_t* number = nullptr);

// NO_ERROR with the filesystem (type empty when there is none), else
// ERROR_NOT_READY for a device gone and ERROR_GEN_FAILURE for another error.
APIRET ProbeFilesystem(int device, Probe* probe);
APIRET ProbeFilesystem(HeldDevice* device, Probe* probe);
APIRET ProbeFilesystem(const std::string& node, Probe* probe);
// The first kSuperblockBytes of the device: NO_ERROR or as ProbeFilesystem.
APIRET ReadStart(int device, std::vector<std::uint8_t>* bytes);
APIRET ReadStart(const std::string& node, std::vector<std::uint8_t>* bytes);
// The identity of the filesystem now on the device at syspath.
std::string IdentityOf(const Probe& probe, const std::string& syspath);

// Whether device is mounted at path, as the last mount there.
bool MountedAt(const std::vector<MountRecord>& mounts, const std::string& path, dev_t device);
// As MountedAt over the mounts as they are now. The mount at path is asked
// first: where its root is the device's (a filesystem on the block device,
// not a FUSE one), the mounts are not read.
bool MountedHere(const std::string& path, dev_t device);
// The block device of a node, or 0.
dev_t DeviceNumber(const std::string& node);

// Whether the held device is still the entry's volume: its node still names
// the device held, at the entry's device folder, and the filesystem on it
// has the entry's identity. NO_ERROR, or ERROR_NOT_READY with the reason.
APIRET SameVolume(int device, const DriveEntry& entry, std::string* reason);
// As above on a device the pass probed: the filesystem is looked for again
// through the same probe, for the entry's type alone.
APIRET SameVolume(HeldDevice* device, const DriveEntry& entry, std::string* reason);

// Mounts an entry at its mount point, made here below the trusted media
// folder (or an empty folder of our shape we left), onto that very folder,
// with the options planned for it (VolumeMountOptions), as each of its
// row's kernel types in turn. device is the entry's device, held open since
// it was probed: the mount is made only while SameVolume holds. NO_ERROR,
// or the code of the pass's table.
APIRET MountVolume(const DriveEntry& entry, const MountOptions& options, HeldDevice* device);
// As above, in the folders the pass already has.
APIRET MountVolume(const Folders& folders, const DriveEntry& entry, const MountOptions& options,
                   HeldDevice* device);

// A volume of the table mounted again as the pass mounts it: after its
// check, or after an unmount of its own. Under the table's lock, entry one
// of *entries: its device opened, mounted with the options the settings plan
// for its type, its state set (mounted, or failed) and the table written; a
// table that cannot be written undoes the mount. The table written, its
// news is told (drive_news.h).
struct Remounted {
  APIRET mount = NO_ERROR;  // the open's or the mount's code
  int tableError = 0;       // errno of the table's write
};
Remounted MountAgain(const Folders& folders, std::vector<DriveEntry>* entries, DriveEntry* entry);

// How a volume is released: every mount on its mount point goes, the newest
// first, each unmounted through the media folder held as a descriptor, and
// then the mount point itself when it has our shape.
enum class ReleaseMode {
  kIdle,    // not lazily: nothing is undone while anything holds the volume
  kForced,  // as kIdle, and lazily where a mount is held
  kLazy,    // lazily at once: a pulled stick, or a pass undone
};
struct Released {
  int error = 0;                       // 0, or the errno of what failed (EBUSY: held, or a mount inside it)
  MountRecord failed;                  // the mount it failed on
  bool failedOwn = false;              // that mount is the volume's own
  bool inside = false;                 // kIdle found mounts inside the volume, and undid nothing
  std::vector<MountRecord> undone;     // mounts stacked on the volume's that were undone
  std::vector<MountRecord> remaining;  // the filesystem still mounted outside its mount point
  // The processes of other mount namespaces that mount the filesystem. Not
  // empty with nothing undone: kIdle and kForced refused, as for remaining.
  std::vector<ForeignMount> foreign;
  // kIdle and kForced: unmounted here, the kernel still holds the device
  // (foreign mounts, a mount detached with its holders, another exclusive
  // opener). The mount point stays, the letter must too.
  bool held = false;
  dev_t filesystem = 0;  // the number the filesystem's files carry, for naming its holders
  // Nothing of the volume is mounted anywhere: its letter may go, its device be powered off.
  bool Freed() const { return error == 0 && remaining.empty() && foreign.empty() && !held; }
};
// kIdle and kForced refuse, and undo nothing, while the filesystem is also
// mounted outside the mount point (remaining), or in another mount namespace
// by a mount that ours does not take with it (foreign); kLazy undoes the
// mount point all the same, and remaining tells the caller to keep the
// letter. The mount point's folder is removed only where no other namespace
// mounts the filesystem (its removal would detach their mounts there
// unseen), and for kIdle and kForced only where the kernel lets go of the
// device (DeviceHeld). Freed, the filesystem of a LUKS volume has its
// mapping closed after it (deferred where a lazy release leaves it held),
// but with keepMapping: an unmount that keeps the letter keeps the mapping
// for the mount again.
Released ReleaseVolume(const Folders& folders, const DriveEntry& entry, ReleaseMode mode,
                       bool keepMapping = false);
// Whether the kernel still holds a block device: an exclusive open of it
// fails with EBUSY. A mount in any namespace holds it, and so does a mount
// detached lazily while in use. With wait, a holder that lets go just after
// an unmount (a FUSE helper ending) is waited for, a second at most.
bool DeviceHeld(const std::string& node, bool wait);
// syncfs on the filesystem mounted at target, where the mount there is
// still mount (its number); nothing otherwise.
void FlushMount(const std::string& target, const MountRecord& mount);
// What is mounted of the entry and on its mount point now.
MountStack StackNow(const DriveEntry& entry, ReleaseMode mode);

// The table as it stands; a corrupt one is reported and rebuilt from our
// mounts (*corrupt set, when given).
std::vector<DriveEntry> LoadTable(const Folders& folders, bool* corrupt);
// As LoadTable, without the report: for the readers of the drive map.
std::vector<DriveEntry> TableForReading(const Folders& folders);
// Still the same filesystem on the same device? A probe that fails for
// another reason than a vanished device keeps the entry.
// probe, when given, gets what the look found.
bool StillThere(const DriveEntry& entry, Probe* probe = nullptr);

// Whether the root folder answers. "Permission denied" is an answer: the
// volume is readable, only this folder is private.
bool RootReadable(const std::string& path);

}  // namespace linux_volumes
