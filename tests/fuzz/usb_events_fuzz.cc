// SPDX-License-Identifier: MIT
// Fuzzes the USB stack's hold rule over sequences of kernel device events.
// Each event takes five input bytes: action, subsystem, devtype, a device
// path built from a small tree of USB ports, disks and partitions (so that
// the events meet one another), and a clock step; a device path may instead
// be taken raw from the input. Whatever the sequence, every attach stands
// for a device added or first seen, every remove of a USB device is one
// detach and one gone, and no attach is held past its bound.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/host/linux/usb/usb_events.h"
#include "tests/fuzz/finding.h"

namespace {

using linux_usb::Clock;
using linux_usb::Uevent;

const char* const kActions[] = {"add", "remove", "bind", "unbind", "change", "move"};
const char* const kSubsystems[] = {"usb", "block", "scsi", ""};
const char* const kDevtypes[] = {"usb_device", "usb_interface", "disk", "partition", ""};
const char* const kInterfaces[] = {"8/6/80", "3/1/1", "9/0/0", "", "8", "x/6/80"};

template <typename T, std::size_t N>
const char* Pick(T (&table)[N], std::uint8_t byte) {
  return table[byte % N];
}

// Bits of the byte choose the bus, the port (or a root hub), a hub port
// below it, an interface, and a disk or partition below that.
std::string PathOf(std::uint8_t byte) {
  std::string path = "/sys/devices/pci0000:00/0000:00:14.0/usb" + std::to_string(1 + (byte & 1));
  if ((byte & 0x06) == 0) return path;  // the root hub itself
  std::string device = std::to_string(1 + (byte & 1)) + "-" + std::to_string((byte >> 1) & 3);
  path += "/" + device;
  if (byte & 0x08) {
    device += ".2";
    path += "/" + device;
  }
  switch ((byte >> 4) & 3) {
    case 0: return path;
    case 1: return path + "/" + device + ":1.0";
    case 2: return path + "/" + device + ":1.0/host6/target6:0:0/6:0:0:0/block/sdb";
    default:
      return path + "/" + device + ":1.0/host6/target6:0:0/6:0:0:0/block/sdb/sdb" +
             std::to_string(1 + (byte >> 7));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto bound = std::chrono::milliseconds(3000);
  linux_usb::UsbEventTracker tracker(bound);
  Clock::time_point now{};
  linux_usb::UsbOutcome outcome;
  unsigned mayAttach = 0;
  unsigned removes = 0;
  std::size_t i = 0;
  while (i + 5 <= size) {
    const std::uint8_t* e = data + i;
    i += 5;
    Uevent event;
    event.action = Pick(kActions, e[0]);
    event.subsystem = Pick(kSubsystems, e[1]);
    event.devtype = Pick(kDevtypes, e[2]);
    event.interface = Pick(kInterfaces, e[1] >> 4);
    if ((e[0] & 0x80) && i < size) {
      // A raw path: its length, then its bytes.
      std::size_t length = std::min<std::size_t>(data[i], size - i - 1);
      event.syspath.assign(reinterpret_cast<const char*>(data + i + 1), length);
      i += 1 + length;
    } else {
      event.syspath = PathOf(e[3]);
    }
    now += std::chrono::milliseconds(e[4] * 20);

    if (event.action == "add" && (event.devtype == "usb_device" || event.devtype == "disk")) mayAttach++;
    bool usbRemove = event.action == "remove" && event.subsystem == "usb" && event.devtype == "usb_device" &&
                     !linux_usb::IsRootHub(event.syspath);
    std::size_t goneBefore = outcome.gone.size();
    unsigned detachedBefore = outcome.detached;
    tracker.Expire(now, &outcome);
    tracker.Take(event, now, &outcome);
    if (usbRemove) {
      removes++;
      if (outcome.detached != detachedBefore + 1) Finding("a remove is not one detach");
      if (outcome.gone.size() != goneBefore + 1 || outcome.gone.back() != event.syspath)
        Finding("a remove is not reported gone");
    } else if (outcome.detached != detachedBefore) {
      Finding("a detach without a remove");
    }
    if (outcome.attached > mayAttach) Finding("more attaches than devices added or first seen");
    std::optional<Clock::time_point> next = tracker.NextDeadline();
    if (next && *next > now + bound) Finding("an attach held past its bound");
  }
  tracker.Expire(now + bound, &outcome);
  if (tracker.NextDeadline()) Finding("an attach still held after its bound");
  if (outcome.attached > mayAttach) Finding("more attaches than devices added or first seen");
  if (outcome.detached != removes) Finding("detaches that are not removes");
  return 0;
}
