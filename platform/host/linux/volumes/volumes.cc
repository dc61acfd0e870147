// SPDX-License-Identifier: MIT
// The Linux machine's volume manager. A pass gathers the facts (the table,
// which of its devices are still there, the removable volumes and their
// probes), plans over them (volume_plan.h), carries the plan out (unmount,
// mount) and records the outcome; then the drive map and root probe, and
// the release of a device that went away.
//
// Codes of LinuxRediscover: the first failure of the pass; every volume it
// could give a letter still has one.
//   ERROR_ACCESS_DENIED   no right to write the folders or to mount, or a
//                         folder that is not root's alone
//   ERROR_INVALID_DATA    the drive table was corrupt and was rebuilt, or the
//                         remembered letters were not a file of ours
//   ERROR_NOT_READY       a device went away in the middle of the pass
//   ERROR_WRITE_FAULT     the drive table could not be written (the pass is undone)
//   ERROR_GEN_FAILURE     a probe, a read or a mount failed for another reason
//   ERROR_NOT_SUPPORTED   the volume's type is not one we mount, or the kernel cannot
//   ERROR_DRIVE_LOCKED    another daemon holds this machine's volumes
//   ERROR_ALREADY_EXISTS  a mount point exists and is not ours
//   ERROR_NO_MORE_ITEMS   the letters ran out at Z:
#include "platform/host/linux/volumes/volumes.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/host/instruments/host_calls.h"
#include "platform/host/kernel/diagnostics.h"
#include "platform/host/kernel/drive_letter.h"
#include "platform/host/linux/settings.h"
#include "platform/host/linux/sysfs.h"
#include "platform/host/linux/time_points.h"
#include "platform/host/linux/volumes/crypt_volumes.h"
#include "platform/host/linux/volumes/drive_news.h"
#include "platform/host/linux/volumes/pass_snapshot.h"
#include "platform/host/linux/volumes/volume_errors.h"
#include "platform/host/linux/volumes/volume_io.h"
#include "platform/host/linux/volumes/volume_plan.h"

using linux_volumes::DriveEntry;
using linux_volumes::Folders;
using linux_volumes::MountRecord;
using linux_volumes::VolumeState;

namespace {

// The daemon's hold on the machine: one daemon gives letters at a time. The
// descriptor stays open for the life of the process.
std::mutex daemonLockGuard;
int daemonLockFd = -1;
std::string daemonLockPath;
pid_t daemonLockOwner = 0;

APIRET HoldMachine(const Folders& folders) {
  std::lock_guard<std::mutex> guard(daemonLockGuard);
  std::string path = folders.run + "/daemon.lock";
  if (daemonLockFd >= 0 && daemonLockPath == path && daemonLockOwner == getpid()) return NO_ERROR;
  // OS2_LINUX_ROOT changed (a test's new machine), or a forked child, which
  // is not the daemon: closing its copy leaves the parent's lock in place.
  if (daemonLockFd >= 0) close(daemonLockFd);
  daemonLockFd = -1;
  linux_volumes::Descriptor lock;
  int error = linux_volumes::TakeLock(folders, "daemon.lock", false, &lock);
  if (error != 0) return error == EWOULDBLOCK ? ERROR_DRIVE_LOCKED : VolumeFolderError(error);
  daemonLockFd = lock.release();
  daemonLockPath = path;
  daemonLockOwner = getpid();
  return NO_ERROR;
}

// What the last pass found mounted by other programs: each told once.
std::mutex othersGuard;
std::vector<linux_volumes::OtherMount> others;

DriveEntry OtherEntry(const linux_volumes::OtherMount& m) {
  DriveEntry e;
  e.node = m.node;
  e.syspath = m.syspath;
  e.mountPoint = m.mountPoint;
  e.state = VolumeState::kElsewhere;
  return e;
}

// Each device newly found mounted by another program, said in one line and
// told as an event; it keeps no letter and is never mounted by us.
void TellOthers(const linux_volumes::PassPlan& plan) {
  {
    std::lock_guard<std::mutex> guard(othersGuard);
    others = plan.mountedByOthers;
  }
  for (const linux_volumes::OtherMount& m : plan.othersToTell) {
    Diagnostic(m.node + " is mounted at " + m.mountPoint +
               " by another program; it gets no letter until that "
               "mount goes");
    linux_volumes::TellDriveNews(linux_volumes::DriveEvent::kElsewhere, OtherEntry(m));
  }
}

// The key of the USB device a block device lies on: by its serial, as the
// device gave it (the key earlier runs remembered), else by its sysfs name,
// the port path (1-2.3). Empty for the rest.
std::string UsbDeviceKey(const std::string& usbDevice) {
  if (usbDevice.empty()) return "";
  return linux_volumes::DeviceKey(linux_sysfs::ValueAsGiven(usbDevice + "/serial"),
                                  linux_sysfs::KernelName(usbDevice));
}

// An entry's volume is still there: known from the snapshot where nothing
// touched its device, else looked at (and kept). A LUKS volume's
// filesystem is always looked at: its mapping sees no event when the stick
// under it goes.
bool StillThere(const linux_volumes::SnapshotView& view, const DriveEntry& e) {
  if (e.container.empty() && linux_volumes::KeptStillThere(view, e)) return true;
  linux_volumes::Probe probe;
  bool there = linux_volumes::StillThere(e, &probe);
  if (there && !probe.type.empty()) {
    linux_volumes::KeepVolume(e.syspath, {e.node, e.identity, probe.label, probe.uuid});
  } else if (!there) {
    linux_volumes::ForgetVolume(e.syspath);
  }
  return there;
}

// The devices the pass probed, by device folder: each held open from its
// probe to its mount, so that what is mounted is what was probed.
using HeldDevices = std::map<std::string, linux_volumes::HeldDevice>;

// What the pass sees of one block device: probed where it is worth it, its
// first bytes read and the device held where it may be mounted. container:
// the LUKS volume whose mapping d is, or nullptr.
linux_volumes::SeenVolume SeeDevice(const linux_volumes::PassFacts& facts,
                                    const linux_volumes::BlockDevice& d,
                                    const std::vector<MountRecord>& mounts,
                                    const linux_volumes::SeenVolume* container, HeldDevices* held) {
  linux_volumes::SeenVolume v;
  v.node = d.node;
  v.syspath = d.syspath;
  for (const MountRecord& m : mounts) {
    if (makedev(m.major, m.minor) == d.number) v.mountPoints.push_back(m.mountPoint);
  }
  v.probed = linux_volumes::WorthProbing(facts, v);
  if (v.probed) {
    TimePoint("probe");
    linux_volumes::Probe probe;
    linux_volumes::Descriptor opened;
    dev_t number = 0;
    v.probeError = linux_volumes::OpenDevice(d.node, 0, &opened, &number);
    linux_volumes::HeldDevice device(std::move(opened), number);
    // The node found in sysfs, but another device by the time it opened.
    if (v.probeError == NO_ERROR && number != d.number) v.probeError = ERROR_NOT_READY;
    if (v.probeError == NO_ERROR) v.probeError = linux_volumes::ProbeFilesystem(&device, &probe);
    v.type = probe.type;
    if (v.probeError == NO_ERROR && !v.type.empty()) {
      v.uuid = probe.uuid;
      v.label = probe.label;
      v.identity = linux_volumes::VolumeIdentity(probe.uuid, probe.label, d.sizeBytes);
      linux_volumes::KeepVolume(d.syspath, {d.node, v.identity, probe.label, probe.uuid});
      if (container != nullptr) {
        // The filesystem inside a LUKS volume: its section and its USB
        // device are the LUKS volume's.
        v.container = container->syspath;
        v.containerUuid = container->uuid;
        v.containerLabel = container->label;
        v.vendorProduct = container->vendorProduct;
        v.serial = container->serial;
        v.deviceKey = container->deviceKey;
      } else {
        if (linux_volumes::NeedsUsbIds(facts.settings)) {
          linux_sysfs::UsbIds usb = linux_sysfs::UsbIdsOf(d.syspath);
          v.vendorProduct = usb.vendorProduct;
          v.serial = usb.serial;
        }
        v.deviceKey = UsbDeviceKey(d.usbDevice);
      }
      // A LUKS volume is opened (GatherCrypt), never mounted.
      if (v.type != linux_volumes::kLuksType && !linux_volumes::LeftAlone(facts.settings, v)) {
        v.readError = linux_volumes::ReadStart(device.get(), &v.start);
        // Held from here to its mount, where the plan may mount it.
        if (v.readError == NO_ERROR && !linux_volumes::LeftDirty(v)) (*held)[d.syspath] = std::move(device);
      }
    }
    TimePoint("probed");
  }
  return v;
}

// LUKS volumes whose key failed, by device and UUID: tried again only once
// the device has gone and come back, so that a wrong key is one line.
std::mutex failedKeysGuard;
std::vector<std::pair<std::string, std::string>> failedKeys;

// Encrypted volumes: each LUKS volume whose section names a key is opened,
// and the filesystem in each of our mappings is then seen as any volume.
// A mapping whose LUKS volume is gone and that no entry holds is closed
// (a previous run's, of a stick pulled while no daemon ran).
// Whether the last look found mappings of ours: where it found none, and no
// device-mapper device has had an event since, there are still none.
std::atomic<bool> mappingsLastSeen{true};

bool MayHaveMappings(const linux_volumes::SnapshotView& view) {
  return view.whole || mappingsLastSeen.load() ||
         std::any_of(view.disks.begin(), view.disks.end(), [](const std::string& disk) {
           return linux_sysfs::KernelName(disk).starts_with("dm-");
         });
}

void GatherCrypt(linux_volumes::PassFacts* facts, const linux_volumes::SnapshotView& view,
                 const std::vector<MountRecord>& mounts, HeldDevices* held) {
  std::vector<linux_volumes::Mapping> mappings;
  if (MayHaveMappings(view)) {
    mappings = linux_volumes::OurMappings();
    mappingsLastSeen.store(!mappings.empty());
  }
  auto mapped = [&mappings](const std::string& name) {
    return std::any_of(mappings.begin(), mappings.end(),
                       [&name](const linux_volumes::Mapping& m) { return m.name == name; });
  };
  bool opened = false;
  for (const linux_volumes::SeenVolume& v : facts->seen) {
    std::string key = linux_volumes::LuksKey(facts->settings, v);
    std::string name = linux_volumes::MappingName(v.uuid);
    if (key.empty() || name.empty() || mapped(name)) continue;
    {
      std::lock_guard<std::mutex> guard(failedKeysGuard);
      if (std::find(failedKeys.begin(), failedKeys.end(), std::make_pair(v.syspath, v.uuid)) !=
          failedKeys.end())
        continue;
    }
    std::string problem;
    APIRET rc = linux_volumes::OpenLuks(v.node, v.uuid, key, &problem);
    if (rc == NO_ERROR) {
      opened = true;
      continue;
    }
    Diagnostic("cannot open the encrypted " + v.node + ": " + problem);
    std::lock_guard<std::mutex> guard(failedKeysGuard);
    if (rc != ERROR_NOT_READY) failedKeys.emplace_back(v.syspath, v.uuid);
  }
  if (opened) {
    mappings = linux_volumes::OurMappings();
    mappingsLastSeen.store(!mappings.empty());
  }
  std::size_t removable = facts->seen.size();
  for (const linux_volumes::Mapping& m : mappings) {
    const linux_volumes::SeenVolume* container = nullptr;
    for (std::size_t i = 0; i < removable; i++) {
      const linux_volumes::SeenVolume& v = facts->seen[i];
      if (!m.container.empty() && v.syspath == m.container && v.type == linux_volumes::kLuksType)
        container = &v;
    }
    if (container == nullptr) {
      bool inTable = std::any_of(facts->table.begin(), facts->table.end(),
                                 [&m](const DriveEntry& e) { return e.syspath == m.syspath; });
      if (!inTable && m.container.empty()) (void)linux_volumes::CloseMapping(m.name, true);
      continue;
    }
    linux_volumes::BlockDevice d;
    d.name = m.kernelName;
    d.node = m.node;
    d.syspath = m.syspath;
    d.number = m.number;
    d.sizeBytes = m.sizeBytes;
    linux_volumes::SeenVolume inner = SeeDevice(*facts, d, mounts, container, held);
    facts->seen.push_back(std::move(inner));
  }
}

// What the pass needs to know, read under the table's lock. What it reads
// of each device is what the plan's questions ask for, and no more.
linux_volumes::PassFacts GatherFacts(const Folders& folders, HeldDevices* held) {
  linux_volumes::PassFacts facts;
  (void)linux_settings::MachineSettings(&facts.settings);
  facts.mediaFolder = folders.media;
  facts.table = linux_volumes::LoadTable(folders, &facts.tableCorrupt);
  // The devices of the last pass, with those read again that events touched
  // since: first, so that an entry's device is looked at only where it changed.
  linux_volumes::SnapshotView view = linux_volumes::BeginSnapshotPass();
  std::vector<linux_volumes::BlockDevice> devices = linux_volumes::SnapshotDevices(view);
  for (const DriveEntry& e : facts.table) facts.stillThere.push_back(StillThere(view, e));
  std::vector<MountRecord> mounts = linux_volumes::CurrentMounts();
  for (std::size_t i = 0; i < facts.table.size(); i++) {
    const DriveEntry& e = facts.table[i];
    facts.mountedElsewhere.push_back(!linux_volumes::StackOf(mounts, e, 0).elsewhere.empty());
    // No mounts read at all is no evidence: / is always mounted.
    facts.mountLost.push_back(
        facts.stillThere[i] && e.state == VolumeState::kMounted && !mounts.empty() &&
        !linux_volumes::StackOf(mounts, e, linux_volumes::DeviceNumber(e.node)).mounted);
  }
  TimePoint("walked");
  for (const linux_volumes::BlockDevice& d : devices)
    facts.seen.push_back(SeeDevice(facts, d, mounts, nullptr, held));
  GatherCrypt(&facts, view, mounts, held);
  if (!held->empty()) facts.mediaGroupId = linux_settings::MediaGroupId(facts.settings);
  {
    std::lock_guard<std::mutex> guard(othersGuard);
    facts.othersBefore = others;
  }
  std::string memoryError;
  facts.remembered = linux_volumes::ReadRemembered(folders, &memoryError);
  if (!memoryError.empty()) {
    Diagnostic("the remembered letters " + folders.remembered() + " " + memoryError + "; replaced");
    facts.rememberedCorrupt = true;
  }
  return facts;
}

// A volume whose device went or changed, or that a pass undoes: released
// lazily at once. False, said on standard error, while its filesystem is
// still mounted: its letter stays.
bool Release(const Folders& folders, const DriveEntry& e) {
  linux_volumes::Released released =
      linux_volumes::ReleaseVolume(folders, e, linux_volumes::ReleaseMode::kLazy);
  for (const MountRecord& m : released.undone)
    Diagnostic("unmounted " + linux_volumes::MountName(m) + ", stacked on " + e.mountPoint);
  if (released.error != 0)
    Diagnostic("cannot unmount " + e.mountPoint + ": " + std::strerror(released.error) + "; " + e.letter +
               ": stays");
  for (const MountRecord& m : released.remaining)
    Diagnostic(e.node + " is still mounted at " + linux_volumes::MountName(m) + "; " + e.letter + ": stays");
  return released.Freed();
}

// The plan's effects: what went is unmounted, the new volumes mounted. The
// result of each mount, for FinishPass.
std::vector<APIRET> ApplyPlan(const Folders& folders, const linux_volumes::PassPlan& plan,
                              HeldDevices* held) {
  for (const DriveEntry& e : plan.released) Release(folders, e);
  std::vector<APIRET> results(plan.volumes.size(), NO_ERROR);
  for (std::size_t i = 0; i < plan.volumes.size(); i++) {
    const linux_volumes::PlannedVolume& p = plan.volumes[i];
    const DriveEntry& e = p.entry;
    if (p.action == linux_volumes::NewVolume::kNoLetter) {
      Diagnostic("no drive letter is left for " + e.node);
      continue;
    }
    if (p.action == linux_volumes::NewVolume::kMount) {
      auto device = held->find(e.syspath);
      results[i] = device == held->end() ? ERROR_NOT_READY
                                         : linux_volumes::MountVolume(folders, e, p.options, &device->second);
    }
    if (p.action == linux_volumes::NewVolume::kUnsupported) results[i] = ERROR_NOT_SUPPORTED;
    if (results[i] != NO_ERROR && results[i] != ERROR_NOT_READY) {
      Diagnostic("cannot mount " + e.node + " (" + e.type + ") at " + e.mountPoint + ": error " +
                 std::to_string(results[i]));
    }
  }
  return results;
}

// What the pass did, told once its table is written: each letter given,
// then how its mount went; each letter freed.
void TellPass(const linux_volumes::PassPlan& plan, const std::vector<APIRET>& results,
              const std::vector<DriveEntry>& table) {
  using linux_volumes::DriveEvent;
  for (const DriveEntry& e : plan.released) linux_volumes::TellDriveNews(DriveEvent::kReleased, e);
  for (std::size_t i = 0; i < plan.volumes.size(); i++) {
    const DriveEntry& planned = plan.volumes[i].entry;
    auto given = std::find_if(table.begin(), table.end(), [&planned](const DriveEntry& e) {
      return e.letter == planned.letter && e.syspath == planned.syspath;
    });
    if (planned.letter == 0 || given == table.end()) continue;
    linux_volumes::TellDriveNews(DriveEvent::kAnnounced, *given);
    if (given->state == VolumeState::kMounted) linux_volumes::TellDriveNews(DriveEvent::kMounted, *given);
    if (given->state == VolumeState::kFailed) {
      APIRET rc = results[i] != NO_ERROR ? results[i] : ERROR_NOT_SUPPORTED;
      linux_volumes::TellDriveNews(DriveEvent::kFailed, *given, static_cast<int>(rc));
    }
  }
}

}  // namespace

ULONG LinuxRediscover() {
  TimePoint("pass");
  Folders folders = linux_volumes::CurrentFolders();
  int error = linux_volumes::PrepareFolders(folders);
  if (error != 0) return VolumeFolderError(error);
  linux_volumes::TrustHeldFolders checked;
  APIRET code = HoldMachine(folders);
  if (code != NO_ERROR) return code;
  linux_volumes::TableLock lock(folders);
  if (lock.error() != 0) return VolumeFolderError(lock.error());

  HeldDevices held;
  linux_volumes::PassFacts facts = GatherFacts(folders, &held);
  linux_volumes::PassPlan plan = linux_volumes::PlanPass(facts);
  std::vector<APIRET> results = ApplyPlan(folders, plan, &held);
  held.clear();
  TellOthers(plan);
  linux_volumes::PassOutcome outcome = linux_volumes::FinishPass(facts, plan, results);
  if (!outcome.write) {
    TimePoint("passed");
    return outcome.code;
  }
  TimePoint("write");
  error = linux_volumes::WriteDriveTable(folders, outcome.table);
  if (error != 0) {
    // A letter that is in no table is in no map: what this pass mounted goes.
    Diagnostic("cannot write the drive table " + folders.table() + ": " + std::strerror(error));
    for (const DriveEntry& e : outcome.mountedNow) Release(folders, e);
    return VolumeFolderError(error);
  }
  // The letters are written only where the pass changed them.
  if (facts.rememberedCorrupt || linux_volumes::FormatRemembered(outcome.remembered) !=
                                     linux_volumes::FormatRemembered(facts.remembered))
    (void)linux_volumes::WriteRemembered(folders, outcome.remembered);
  TimePoint("passed");
  TellPass(plan, results, outcome.table);
  return outcome.code;
}

std::vector<DriveEntry> LinuxOtherMounts() {
  std::lock_guard<std::mutex> guard(othersGuard);
  std::vector<DriveEntry> entries;
  for (const linux_volumes::OtherMount& m : others) entries.push_back(OtherEntry(m));
  return entries;
}

ULONG LinuxDriveMap() {
  TimePoint("map");
  ULONG map = 1u << ('C' - 'A');
  for (const DriveEntry& e : linux_volumes::TableForReading(linux_volumes::CurrentFolders())) {
    map |= 1u << (e.letter - 'A');
  }
  return map;
}

APIRET LinuxQueryRoot(char letter) {
  letter = DriveLetter(letter);
  if (letter == 'C') return linux_volumes::RootReadable("/") ? NO_ERROR : ERROR_NOT_READY;
  for (const DriveEntry& e : linux_volumes::TableForReading(linux_volumes::CurrentFolders())) {
    if (e.letter != letter) continue;
    // Dirty, failed, or a mount that is not (or no longer) this device's.
    dev_t device = linux_volumes::DeviceNumber(e.node);
    if (e.state != VolumeState::kMounted || device == 0 || host::access(e.syspath.c_str(), F_OK) != 0 ||
        !linux_volumes::MountedHere(e.mountPoint, device)) {
      return ERROR_NOT_READY;
    }
    TimePoint("root");
    bool readable = linux_volumes::RootReadable(e.mountPoint);
    TimePoint("rooted");
    if (readable) return NO_ERROR;
    return errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_NOT_READY;
  }
  return ERROR_INVALID_DRIVE;
}

void LinuxReleaseGone(const std::string& syspath) {
  // udev's device paths come with or without the /sys in front.
  std::string gone = linux_sysfs::Syspath(syspath);
  {
    // A LUKS volume plugged in again is tried again.
    std::lock_guard<std::mutex> guard(failedKeysGuard);
    std::erase_if(failedKeys, [&gone](const auto& f) { return linux_volumes::LiesOnDevice(f.first, gone); });
  }
  Folders folders = linux_volumes::CurrentFolders();
  linux_volumes::TableLock lock(folders);
  if (lock.error() != 0) return;
  bool corrupt = false;
  std::vector<DriveEntry> entries = linux_volumes::LoadTable(folders, &corrupt);
  std::vector<DriveEntry> released;
  // A volume still mounted elsewhere keeps its letter until the next pass
  // finds it mounted nowhere.
  std::erase_if(entries, [&](const DriveEntry& e) {
    bool on = linux_volumes::LiesOnDevice(e.syspath, gone) || linux_volumes::LiesOnDevice(e.container, gone);
    if (!on || !Release(folders, e)) return false;
    released.push_back(e);
    return true;
  });
  if (!released.empty() || corrupt) (void)linux_volumes::WriteDriveTable(folders, entries);
  {
    // Plugged again and mounted by the other program again, it is told again.
    std::lock_guard<std::mutex> guard(othersGuard);
    std::erase_if(others, [&](const linux_volumes::OtherMount& m) {
      return linux_volumes::LiesOnDevice(m.syspath, gone);
    });
  }
  for (const DriveEntry& e : released) linux_volumes::TellDriveNews(linux_volumes::DriveEvent::kReleased, e);
}
