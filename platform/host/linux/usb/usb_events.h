// SPDX-License-Identifier: MIT
// The USB stack's decisions over the kernel's device events: which event is
// an attach or a detach of a USB device, and when a storage device's attach
// is given. No I/O here; the caller reads the events and keeps the clock.
//
// The rules:
// - Root hubs (kernel names usb1, usb2...) are the controllers' own and are
//   neither counted nor reported; every other usb_device is.
// - A usb_device add starts its attach. A device that turns out to have a
//   mass-storage interface (class 8) gives its attach once its first disk or
//   partition has appeared below it, since the kernel scans a stick about a
//   second after the device appears and a pass before that would find
//   nothing. Any other device gives its attach at its bind, which the kernel
//   sends after all its interfaces. Either way the attach is given at the
//   latest at the hold bound after the add.
// - A usb_device remove is a detach. A device removed while its attach is
//   still held gives the attach first, so that every add gives exactly one
//   attach. A remove of a usb_device, a disk or a partition is also reported
//   as gone, so that the volume manager can free what was on it.
// - Repeated adds of a device already attached give nothing.
// - A disk that appears below a USB device we never heard of (plugged in
//   just before we listened) gives that device's attach; later disks of it
//   give nothing.
// - A storage device whose attach went at the hold bound without a disk (a
//   slow enclosure) gives one more attach when its first disk appears.
// - Media: a disk's medium can come and go while its device stays (a card
//   reader, an optical drive). A media-change event of a disk below a USB
//   device means the medium it had is gone: the disk is reported gone, then
//   checked at the next read, after what was on it has been released. A
//   medium found by that check, or a partition that appears on a disk known
//   to be empty, gives one attach of the device; whichever comes second gives
//   nothing. An eject request (an optical drive's button, which the drive
//   keeps locked while its disc is in use) releases the disc, which is then
//   ejected at the next read. The change that reports the medium a disk was
//   added with is no news. A disk fenced by its release (its old medium's
//   filesystems still dying) keeps its check until the fence is lifted.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace linux_usb {

using Clock = std::chrono::steady_clock;

// One kernel device event, with what the decisions need of it.
struct Uevent {
  std::string action;         // add, remove, bind, unbind, change...
  std::string subsystem;      // usb, block...
  std::string devtype;        // usb_device, usb_interface, disk, partition...
  std::string syspath;        // /sys/devices/...
  std::string interface;      // a usb_interface's INTERFACE property: class/subclass/protocol
  bool mediaChange = false;   // DISK_MEDIA_CHANGE=1: a disk's medium came, went or was swapped
  bool ejectRequest = false;  // DISK_EJECT_REQUEST=1: the drive's button was pressed
  bool empty = false;         // a disk that was added without a medium (size 0)
  std::uint64_t seqnum = 0;   // the kernel's number of the event
  // A disk add: the kernel's last event number once the stack had looked at
  // the new drive, 0 if it did not. An optical drive reports the disc it came
  // with as a change at the first look; a media change up to this number is
  // that report.
  std::uint64_t lookedUntil = 0;
};

struct UsbOutcome {
  unsigned attached = 0;
  unsigned detached = 0;
  std::vector<std::string> gone;  // syspaths of devices that went away
};

// A root hub's kernel name is usbN; devices below it are named by port (1-2.3).
bool IsRootHub(const std::string& syspath);

class UsbEventTracker {
 public:
  explicit UsbEventTracker(Clock::duration holdBound) : holdBound_(holdBound) {}

  void Take(const Uevent& event, Clock::time_point now, UsbOutcome* outcome);
  // Gives the attaches whose hold bound has passed.
  void Expire(Clock::time_point now, UsbOutcome* outcome);
  // When Expire has something to give, or a disk waits for its check (left
  // out while a release is still under way: the check must follow it; and
  // for a fenced disk, whose check waits for its fence); if ever.
  std::optional<Clock::time_point> NextDeadline(bool withChecks = true,
                                                const std::set<std::string>& fenced = {}) const;
  // The disks whose medium must be checked now (each is handed out once);
  // a fenced disk keeps its check until it is no longer fenced.
  std::vector<std::string> TakeChecks(const std::set<std::string>& fenced = {});
  // What the check of a disk found: whether it holds a medium now.
  void Checked(const std::string& disk, bool medium, UsbOutcome* outcome);
  // The drives whose disc must be ejected now, released at an earlier read.
  std::vector<std::string> TakeEjects();

 private:
  struct Pending {
    bool storage = false;
    Clock::time_point deadline;
  };

  void TakeBlock(const Uevent& event, Clock::time_point now, UsbOutcome* outcome);
  void Release(const std::string& syspath, bool withDisk, UsbOutcome* outcome);
  // A medium arrived in a disk of device: its attach, or one more.
  void MediumArrived(const std::string& device, UsbOutcome* outcome);
  // The held device that a block device lies below, the deepest one.
  std::string HolderOf(const std::string& blockSyspath) const;

  Clock::duration holdBound_;
  std::map<std::string, Pending> pending_;
  std::map<std::string, bool> attached_;              // device -> whether a disk of it has been seen
  std::map<std::string, bool> media_;                 // disk -> whether it holds a medium we announced
  std::map<std::string, Clock::time_point> checks_;   // disk -> when its media change came
  std::map<std::string, Clock::time_point> ejects_;   // drive -> when its eject request came
  std::map<std::string, std::uint64_t> lookedUntil_;  // disk -> see Uevent::lookedUntil
};

}  // namespace linux_usb
