// SPDX-License-Identifier: MIT
// An eject as data: the facts gathered under the table's lock, the plan a
// pure function makes of them (which volumes go, or why none does), and the
// reply a second pure function makes of the releases' results. No I/O here;
// drive_control.cc gathers, releases (volume_io.h) and powers off.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/host/linux/volumes/volume_manager.h"

namespace linux_control {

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
  std::string usbDevice;                          // above the chosen volume; "" for none
  std::vector<linux_volumes::DriveEntry> looked;  // the table the flush went by, read before the lock
  std::vector<linux_volumes::DriveEntry> table;   // the table now
  std::vector<linux_volumes::MountStack> stacks;  // for each entry of table
  // An unmount: the letter's volume alone (usbDevice empty) is released and
  // stays in the table, unmounted, with its letter; nothing is powered off.
  bool unmountOnly = false;
};

struct EjectPlan {
  std::vector<std::size_t> release;  // entries of table, in table order
  std::string refusal;               // not empty: nothing is released, and this is the reply
};

// Only what the flush looked at, unchanged since, goes. Nothing goes while
// a volume of the device is also mounted outside its mount point: the
// power-off would take that mount's data with it.
EjectPlan PlanEject(const EjectFacts& facts);

// A released volume, and the holder lines of the mount it stayed on.
struct EjectResult {
  linux_volumes::Released released;
  std::string holders;  // "  PID COMMAND (USER: how)\n"..., where it failed with EBUSY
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

}  // namespace linux_control
