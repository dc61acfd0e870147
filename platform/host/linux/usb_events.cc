// The USB stack's decisions over the kernel's device events (see usb_events.h).
#include "platform/host/linux/usb_events.h"

#include <cstdlib>

namespace linux_usb {

namespace {

constexpr int kMassStorageClass = 8;

// Gives "" for a path without a slash, so it then matches no pending device.
std::string Parent(const std::string& syspath) {
  std::string::size_type slash = syspath.rfind('/');
  return slash == std::string::npos ? std::string() : syspath.substr(0, slash);
}

std::string KernelName(const std::string& syspath) {
  std::string::size_type slash = syspath.rfind('/');
  return slash == std::string::npos ? syspath : syspath.substr(slash + 1);
}

// INTERFACE is "class/subclass/protocol" in decimal.
bool IsMassStorage(const std::string& interface) {
  if (interface.empty()) return false;
  char* end = nullptr;
  long interfaceClass = std::strtol(interface.c_str(), &end, 10);
  // Digits must be followed by a slash: "8/6/80" passes, while "8" alone or text without a leading
  // number does not.
  return end != interface.c_str() && *end == '/' && interfaceClass == kMassStorageClass;
}

// A USB device's kernel name: bus, dash, port path ("2-1", "2-2.1").
bool IsUsbDeviceName(const std::string& name) {
  std::size_t dash = name.find('-');
  // The dash needs something on both sides, which rules out a root hub's "usb2".
  if (dash == 0 || dash == std::string::npos || dash + 1 == name.size()) return false;
  for (std::size_t i = 0; i < name.size(); i++) {
    char c = name[i];
    bool digit = c >= '0' && c <= '9';
    // A dot counts only after a digit of the port path, so "2-.1" and "2-1..2" fail. The colon in
    // an interface's name such as "2-1:1.0" fails here too.
    if (!(digit || (i == dash) || (c == '.' && i > dash + 1 && name[i - 1] != '.'))) return false;
  }
  return name.back() != '.';
}

// The USB device a block device lies below, the deepest one; "" for none.
std::string UsbDeviceOf(const std::string& blockSyspath) {
  std::string device;
  for (std::size_t at = 0; (at = blockSyspath.find('/', at)) != std::string::npos; at++) {
    std::size_t end = blockSyspath.find('/', at + 1);
    std::string name = blockSyspath.substr(at + 1, end == std::string::npos ? end : end - at - 1);
    // A later match overwrites an earlier one: with ".../2-2/2-2.1/2-2.1:1.0/..." the result ends
    // at "2-2.1", not at the hub "2-2".
    if (IsUsbDeviceName(name)) device = blockSyspath.substr(0, end);
  }
  return device;
}

// The slash after the prefix is required, or ".../2-10" would count as below ".../2-1".
bool IsBelow(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
         path[folder.size()] == '/';
}

}  // namespace

bool IsRootHub(const std::string& syspath) {
  return KernelName(syspath).starts_with("usb");
}

void UsbEventTracker::Take(const Uevent& event, Clock::time_point now, UsbOutcome* outcome) {
  if (event.subsystem == "block") {
    if (event.devtype != "disk" && event.devtype != "partition") return;
    if (event.action == "add") {
      std::string holder = HolderOf(event.syspath);
      if (!holder.empty()) {
        Release(holder, outcome);
      } else if (event.devtype == "disk") {
        // A stick plugged in just before we listened: its disk is the
        // first we hear of it, and it must still give its one pass.
        std::string device = UsbDeviceOf(event.syspath);
        // The insert succeeds once per device, so a second disk on the same stick adds no further
        // attach.
        if (!device.empty() && !IsRootHub(device) && attached_.insert(device).second) outcome->attached++;
      }
    } else if (event.action == "remove") {
      // Only the path is noted; the detach is counted when the USB device itself goes.
      outcome->gone.push_back(event.syspath);
    }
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
    // A repeated add must neither extend a running hold nor count an attached device again.
    if (pending_.contains(event.syspath) || attached_.contains(event.syspath)) return;
    pending_[event.syspath] = Pending{.storage = false, .deadline = now + holdBound_};
  } else if (event.action == "bind") {
    auto device = pending_.find(event.syspath);
    // By now the interfaces have been seen: a device without mass storage has no disk to wait for,
    // while a storage device stays held until its disk appears or its deadline passes.
    if (device != pending_.end() && !device->second.storage) Release(event.syspath, outcome);
  } else if (event.action == "remove") {
    // A device pulled while still held is counted as attached first, so that its detach has a
    // matching attach.
    if (pending_.contains(event.syspath)) Release(event.syspath, outcome);
    // A device attached before we listened is detached all the same.
    attached_.erase(event.syspath);
    outcome->detached++;
    outcome->gone.push_back(event.syspath);
  }
}

void UsbEventTracker::Expire(Clock::time_point now, UsbOutcome* outcome) {
  // Collected first, because Release erases from pending_ and would invalidate the loop's
  // iterator.
  std::vector<std::string> due;
  for (const auto& [syspath, device] : pending_) {
    if (device.deadline <= now) due.push_back(syspath);
  }
  for (const std::string& syspath : due) Release(syspath, outcome);
}

// Empty when no device is held, which leaves the caller's timer disarmed.
std::optional<Clock::time_point> UsbEventTracker::NextDeadline() const {
  std::optional<Clock::time_point> next;
  for (const auto& [syspath, device] : pending_) {
    if (!next || device.deadline < *next) next = device.deadline;
  }
  return next;
}

// The one way from pending_ to attached_. A device no longer pending is ignored, so each hold ends
// in a single attach, whichever of disk, bind, removal or deadline comes first.
void UsbEventTracker::Release(const std::string& syspath, UsbOutcome* outcome) {
  if (pending_.erase(syspath) == 0) return;
  attached_.insert(syspath);
  outcome->attached++;
}

std::string UsbEventTracker::HolderOf(const std::string& blockSyspath) const {
  std::string holder;
  for (const auto& [syspath, device] : pending_) {
    // A hub and the stick behind it may both be held; the longest matching path is the stick's,
    // and the hub's own hold goes on.
    if (IsBelow(blockSyspath, syspath) && syspath.size() > holder.size()) holder = syspath;
  }
  return holder;
}

}  // namespace linux_usb
