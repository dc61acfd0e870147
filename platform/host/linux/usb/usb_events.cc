// SPDX-License-Identifier: MIT
// The USB stack's decisions over the kernel's device events (see usb_events.h).
#include "platform/host/linux/usb/usb_events.h"

#include <cstdlib>

#include "platform/host/linux/sysfs.h"

namespace linux_usb {

namespace {

// Turns device events into additions to the caller's UsbOutcome, with every decision held in maps
// keyed by syspath. A USB device moves from pending_ to attached_ when its attach is counted, and
// Release is the one place that makes this move. Disks have their own entries in media_, checks_,
// ejects_ and lookedUntil_, which block events fill and a remove clears. Media changes take two
// steps: Take notes a check, then the caller collects it through TakeChecks and reports the result
// to Checked. The maps have no lock here, so calls on one tracker must not overlap.
constexpr int kMassStorageClass = 8;

std::string Parent(const std::string& syspath) {
  std::string::size_type slash = syspath.rfind('/');
  return slash == std::string::npos ? std::string() : syspath.substr(0, slash);
}

// INTERFACE is "class/subclass/protocol" in decimal.
bool IsMassStorage(const std::string& interface) {
  if (interface.empty()) return false;
  char* end = nullptr;
  // The number must end at a slash: "8/6/80" stops there with 8 and matches, while "80/6/80" gives
  // 80 and a bare "8" has no slash, so both are refused.
  long interfaceClass = std::strtol(interface.c_str(), &end, 10);
  return end != interface.c_str() && *end == '/' && interfaceClass == kMassStorageClass;
}

// The slash test keeps siblings apart: ".../1-20" starts with ".../1-2" but does not lie below it.
// A path is not below itself.
bool IsBelow(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
         path[folder.size()] == '/';
}

}  // namespace

bool IsRootHub(const std::string& syspath) {
  return linux_sysfs::KernelName(syspath).starts_with("usb");
}

void UsbEventTracker::Take(const Uevent& event, Clock::time_point now, UsbOutcome* outcome) {
  if (event.subsystem == "block") {
    TakeBlock(event, now, outcome);
    return;
  }
  if (event.subsystem != "usb") return;

  if (event.devtype == "usb_interface") {
    // Interfaces come after their device's add and before its bind.
    if (event.action != "add" && event.action != "bind") return;
    auto device = pending_.find(Parent(event.syspath));
    if (device != pending_.end() && IsMassStorage(event.interface)) device->second.storage = true;
    return;
  }
  if (event.devtype != "usb_device" || IsRootHub(event.syspath)) return;

  if (event.action == "add") {
    // A repeated add must not restart the deadline of a held device, or its attach could be put
    // off past the hold bound.
    if (pending_.contains(event.syspath) || attached_.contains(event.syspath)) return;
    pending_[event.syspath] = Pending{.storage = false, .deadline = now + holdBound_};
  } else if (event.action == "bind") {
    auto device = pending_.find(event.syspath);
    if (device != pending_.end() && !device->second.storage) Release(event.syspath, false, outcome);
  } else if (event.action == "remove") {
    // Release enters the device in attached_, so it must run before the erase below; an entry left
    // behind would make the add of the next device at this port be ignored.
    if (pending_.contains(event.syspath)) Release(event.syspath, false, outcome);
    // A device attached before we listened is detached all the same.
    attached_.erase(event.syspath);
    auto below = [&event](const auto& entry) { return IsBelow(entry.first, event.syspath); };
    // The disks' own removes may not have been seen, so their state goes with the device;
    // otherwise a check or eject could be handed out for a disk that is gone.
    std::erase_if(media_, below);
    std::erase_if(checks_, below);
    std::erase_if(ejects_, below);
    std::erase_if(lookedUntil_, below);
    outcome->detached++;
    outcome->gone.push_back(event.syspath);
  }
}

void UsbEventTracker::TakeBlock(const Uevent& event, Clock::time_point now, UsbOutcome* outcome) {
  bool disk = event.devtype == "disk";
  if (!disk && event.devtype != "partition") return;
  if (event.action == "remove") {
    media_.erase(event.syspath);
    checks_.erase(event.syspath);
    ejects_.erase(event.syspath);
    lookedUntil_.erase(event.syspath);
    outcome->gone.push_back(event.syspath);
    return;
  }
  std::string holder = HolderOf(event.syspath);
  std::string device = linux_sysfs::UsbDeviceByName(event.syspath);
  // A held device above the disk is enough; without one, the disk must belong to a USB device that
  // is not a root hub, which drops internal disks.
  if (holder.empty() && (device.empty() || IsRootHub(device))) return;

  if (event.action == "add") {
    auto known = media_.find(disk ? event.syspath : Parent(event.syspath));
    // Read before the entry is set to true below, since that assignment would hide that the disk
    // was empty.
    bool wasEmpty = !disk && known != media_.end() && !known->second;
    if (disk) {
      media_[event.syspath] = !event.empty;
      lookedUntil_[event.syspath] = event.lookedUntil;
    } else if (known != media_.end()) {
      known->second = true;
    }
    if (!holder.empty()) {
      Release(holder, true, outcome);
    } else if (disk) {
      // The first disk of a device we never heard of (plugged in just before
      // we listened), or of one whose attach went at the hold bound.
      auto attached = attached_.find(device);
      // The entry is false when the attach was given without a disk. It turns true here, so a
      // second disk of the same device counts nothing.
      if (attached == attached_.end() || !attached->second) {
        attached_[device] = true;
        outcome->attached++;
      }
    } else if (wasEmpty) {
      // Someone else read the new medium before our check did.
      MediumArrived(device, outcome);
    }
  } else if (event.action == "change" && disk && (event.mediaChange || event.ejectRequest)) {
    auto looked = lookedUntil_.find(event.syspath);
    // With lookedUntil 120, change 118 is skipped and change 121 is taken. An event without a
    // number (0) is always taken.
    if (looked != lookedUntil_.end() && event.seqnum != 0 && event.seqnum <= looked->second) return;
    // Whatever was on the old medium goes; the check tells whether a new one came.
    auto known = media_.find(event.syspath);
    // A disk already known to be empty is not reported gone again, so two changes in a row before
    // the check give one release.
    if (known == media_.end() || known->second) outcome->gone.push_back(event.syspath);
    media_[event.syspath] = false;
    // emplace keeps the time of the first change when more follow before the check is taken.
    if (event.mediaChange) checks_.emplace(event.syspath, now);
    if (event.ejectRequest) ejects_.emplace(event.syspath, now);
  }
}

void UsbEventTracker::Expire(Clock::time_point now, UsbOutcome* outcome) {
  // Release erases from pending_, so the due paths are gathered first; erasing inside the loop
  // would invalidate its iterator.
  std::vector<std::string> due;
  for (const auto& [syspath, device] : pending_) {
    if (device.deadline <= now) due.push_back(syspath);
  }
  for (const std::string& syspath : due) Release(syspath, false, outcome);
}

std::optional<Clock::time_point> UsbEventTracker::NextDeadline(bool withChecks,
                                                               const std::set<std::string>& fenced) const {
  std::optional<Clock::time_point> next;
  for (const auto& [syspath, device] : pending_) {
    if (!next || device.deadline < *next) next = device.deadline;
  }
  if (!withChecks) return next;
  for (const auto& waiting : {&checks_, &ejects_}) {
    for (const auto& [disk, since] : *waiting) {
      // Only checks wait for a fence; an eject counts even for a fenced disk. Both carry the time
      // their event came, so they are normally due at once.
      if (waiting == &checks_ && fenced.contains(disk)) continue;
      if (!next || since < *next) next = since;
    }
  }
  return next;
}

std::vector<std::string> UsbEventTracker::TakeEjects() {
  std::vector<std::string> drives;
  for (const auto& [drive, since] : ejects_) drives.push_back(drive);
  ejects_.clear();
  return drives;
}

std::vector<std::string> UsbEventTracker::TakeChecks(const std::set<std::string>& fenced) {
  std::vector<std::string> disks;
  for (const auto& [disk, since] : checks_) {
    if (!fenced.contains(disk)) disks.push_back(disk);
  }
  // Fenced disks stay in checks_ and are offered again at a later call.
  for (const std::string& disk : disks) checks_.erase(disk);
  return disks;
}

void UsbEventTracker::Checked(const std::string& disk, bool medium, UsbOutcome* outcome) {
  auto known = media_.find(disk);
  // An entry that is already true means a partition's add announced the medium first, and a
  // missing one that the disk was removed meanwhile. Without a medium the entry stays false, so a
  // later partition can still announce one.
  if (!medium || known == media_.end() || known->second) return;
  known->second = true;
  MediumArrived(linux_sysfs::UsbDeviceByName(disk), outcome);
}

void UsbEventTracker::MediumArrived(const std::string& device, UsbOutcome* outcome) {
  if (device.empty()) return;
  // A device still held gets its first attach through Release; counting here as well would leave
  // it in pending_ and give a second one at its deadline.
  if (pending_.contains(device)) {
    Release(device, true, outcome);
    return;
  }
  attached_[device] = true;
  outcome->attached++;
}

void UsbEventTracker::Release(const std::string& syspath, bool withDisk, UsbOutcome* outcome) {
  // Nothing is counted for a device that is not held, so two causes of release, such as a disk's
  // add and the deadline, give one attach.
  if (pending_.erase(syspath) == 0) return;
  attached_[syspath] = withDisk;
  outcome->attached++;
}

std::string UsbEventTracker::HolderOf(const std::string& blockSyspath) const {
  std::string holder;
  for (const auto& [syspath, device] : pending_) {
    // Every match is a prefix of the same path, so the longest is the deepest: with a hub at
    // ".../1-2" and a stick at ".../1-2/1-2.3" both held, the disk releases the stick and not the
    // hub.
    if (IsBelow(blockSyspath, syspath) && syspath.size() > holder.size()) holder = syspath;
  }
  return holder;
}

}  // namespace linux_usb
