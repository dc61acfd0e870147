// SPDX-License-Identifier: MIT
#include "platform/host/linux/volumes/pass_snapshot.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/host/linux/volumes/volume_io.h"

namespace linux_volumes {

namespace {

struct Snapshot {
  std::mutex guard;
  bool listening = false;
  // A full walk was made while listening, and no event was lost since.
  bool trusted = false;
  std::set<std::string> disks;  // touched since the last pass began
  // Between a pass's start and its walk's end, devices is the last pass's:
  // the adds told meanwhile are judged against the walk's own.
  bool walking = false;
  std::vector<std::pair<std::string, dev_t>> addsWhileWalking;
  std::vector<BlockDevice> devices;
  std::map<std::string, KeptVolume> volumes;  // by device folder
  void (*drain)() = nullptr;
};

Snapshot& Kept() {
  // Never destroyed: a release thread may still ask for it while the
  // process exits.
  static Snapshot& snapshot = *new Snapshot;
  return snapshot;
}

bool OnDisk(const std::string& syspath, const std::string& disk) {
  return syspath == disk ||
         (syspath.size() > disk.size() && syspath.starts_with(disk) && syspath[disk.size()] == '/');
}

// A partition's folder lies in its disk's; a disk's in the folder "block".
std::string DiskOf(const std::string& syspath) {
  std::string parent = syspath.substr(0, syspath.rfind('/'));
  return linux_sysfs::KernelName(parent) == "block" ? syspath : parent;
}

bool Found(const std::vector<BlockDevice>& devices, const std::string& syspath, dev_t number) {
  return std::any_of(devices.begin(), devices.end(),
                     [&](const BlockDevice& d) { return d.syspath == syspath && d.number == number; });
}

}  // namespace

void SnapshotListening(bool listening) {
  Snapshot& s = Kept();
  std::lock_guard<std::mutex> hold(s.guard);
  s.listening = listening;
  s.trusted = false;
}

void SnapshotTouched(const std::string& syspath, const std::string& action, dev_t number) {
  std::string path = linux_sysfs::Syspath(syspath);
  Snapshot& s = Kept();
  std::lock_guard<std::mutex> hold(s.guard);
  // The kernel makes a device before it tells of it, and a pass may walk in
  // between (a disk's partitions come a moment after the disk's own event):
  // the add of a device the last walk found, under the same number, is no
  // news. Any change since then has an event of its own (remove, change).
  if (action == "add" && number != 0) {
    if (s.walking) {
      s.addsWhileWalking.emplace_back(path, number);
      return;
    }
    if (Found(s.devices, path, number)) return;
  }
  s.disks.insert(DiskOf(path));
}

void SnapshotGap() {
  Snapshot& s = Kept();
  std::lock_guard<std::mutex> hold(s.guard);
  s.trusted = false;
}

bool SnapshotView::Touches(const std::string& syspath) const {
  return whole || std::any_of(disks.begin(), disks.end(),
                              [&syspath](const std::string& disk) { return OnDisk(syspath, disk); });
}

void SnapshotDrainWith(void (*drain)()) {
  Snapshot& s = Kept();
  std::lock_guard<std::mutex> hold(s.guard);
  s.drain = drain;
}

SnapshotView BeginSnapshotPass() {
  Snapshot& s = Kept();
  void (*drain)() = nullptr;
  {
    std::lock_guard<std::mutex> hold(s.guard);
    drain = s.listening ? s.drain : nullptr;
  }
  if (drain != nullptr) drain();
  std::lock_guard<std::mutex> hold(s.guard);
  SnapshotView view;
  // What comes from now on is the next pass's news.
  view.whole = !s.trusted;
  view.disks.assign(s.disks.begin(), s.disks.end());
  s.disks.clear();
  // This pass's full walk is trusted once made while listening.
  if (view.whole && s.listening) s.trusted = true;
  s.walking = true;
  return view;
}

std::vector<BlockDevice> SnapshotDevices(const SnapshotView& view) {
  std::vector<BlockDevice> devices;
  if (view.whole) {
    devices = RemovableBlockDevices();
  } else {
    {
      Snapshot& s = Kept();
      std::lock_guard<std::mutex> hold(s.guard);
      devices = s.devices;
    }
    if (!view.disks.empty()) {
      std::erase_if(devices, [&view](const BlockDevice& d) { return view.Touches(d.syspath); });
      for (BlockDevice& d : RemovableBlockDevicesOn(view.disks)) devices.push_back(std::move(d));
      SortDevices(&devices);
    }
  }
  Snapshot& s = Kept();
  std::lock_guard<std::mutex> hold(s.guard);
  s.devices = devices;
  s.walking = false;
  for (const auto& [path, number] : s.addsWhileWalking) {
    if (!Found(devices, path, number)) s.disks.insert(DiskOf(path));
  }
  s.addsWhileWalking.clear();
  if (view.whole) s.volumes.clear();
  return devices;
}

void KeepVolume(const std::string& syspath, const KeptVolume& volume) {
  Snapshot& s = Kept();
  std::lock_guard<std::mutex> hold(s.guard);
  s.volumes[syspath] = volume;
}

void ForgetVolume(const std::string& syspath) {
  Snapshot& s = Kept();
  std::lock_guard<std::mutex> hold(s.guard);
  s.volumes.erase(syspath);
}

bool KeptVolumeOf(const DriveEntry& entry, KeptVolume* volume) {
  Snapshot& s = Kept();
  std::lock_guard<std::mutex> hold(s.guard);
  auto kept = s.volumes.find(entry.syspath);
  if (kept == s.volumes.end() || kept->second.node != entry.node || kept->second.identity != entry.identity)
    return false;
  *volume = kept->second;
  return true;
}

bool KeptStillThere(const SnapshotView& view, const DriveEntry& entry) {
  if (view.Touches(entry.syspath)) return false;
  KeptVolume volume;
  if (!KeptVolumeOf(entry, &volume)) return false;
  Snapshot& s = Kept();
  std::lock_guard<std::mutex> hold(s.guard);
  return std::any_of(s.devices.begin(), s.devices.end(), [&entry](const BlockDevice& d) {
    return d.syspath == entry.syspath && d.node == entry.node;
  });
}

}  // namespace linux_volumes
