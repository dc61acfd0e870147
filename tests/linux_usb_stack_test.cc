// SPDX-License-Identifier: MIT
// The Linux machine's USB stack: the attach and detach decisions over
// recorded kernel event sequences, and the real stream, count and kernel
// filter where this machine allows them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/host/linux/linux_machine.h"
#include "platform/host/linux/usb/usb_events.h"
#include "platform/host/linux/usb/usb_stack.h"

namespace {

using linux_usb::Clock;
using linux_usb::Uevent;
using linux_usb::UsbEventTracker;
using linux_usb::UsbOutcome;

// Paths as the kernel names them on a PC with an xHCI controller.
const std::string kRootHub = "/sys/devices/pci0000:00/0000:00:04.0/usb2";
// Each path is built from its parent's, so an event for a disk or partition carries the path of
// the USB device it hangs on as a prefix. In kernel naming 2-1 is port 1 on bus 2, and 2-1:1.0 is
// interface 0 of its configuration 1.
const std::string kStick = kRootHub + "/2-1";
const std::string kStickInterface = kStick + "/2-1:1.0";
// The four numbers 0:0:0:0 are the SCSI host, channel, target and unit. The block device lies
// several levels below the interface, so the tracker has to find the owning stick from within a
// longer path.
const std::string kStickDisk = kStickInterface + "/host0/target0:0:0/0:0:0:0/block/sda";
const std::string kStickPartition = kStickDisk + "/sda1";
// A second stick on the same root hub. The two paths differ from the port on, which lets the
// interleaved cases check that one stick's disk does not release the other.
const std::string kOtherStick = kRootHub + "/2-3";
const std::string kOtherStickInterface = kOtherStick + "/2-3:1.0";
const std::string kOtherStickDisk = kOtherStickInterface + "/host1/target1:0:0/1:0:0:0/block/sdb";
const std::string kKeyboard = kRootHub + "/2-4";
const std::string kKeyboardInterface = kKeyboard + "/2-4:1.0";
const std::string kHub = kRootHub + "/2-2";
const std::string kHubInterface = kHub + "/2-2:1.0";
// The dot means a port on a hub: 2-2.1 is port 1 of hub 2-2. A disk below it has two USB devices
// in its path, and the cases expect the deepest one, the stick, to be released rather than the
// hub.
const std::string kStickBehindHub = kHub + "/2-2.1";
const std::string kStickBehindHubInterface = kStickBehindHub + "/2-2.1:1.0";
const std::string kStickBehindHubDisk = kStickBehindHubInterface + "/host2/target2:0:0/2:0:0:0/block/sdc";
// A disk on a PCI controller with no USB device in its path. The cases expect no attach or medium
// check for it, though its removal is still reported in gone.
const std::string kSataDisk = "/sys/devices/pci0000:00/0000:00:1f.2/ata1/host3/target3:0:0/3:0:0:0/block/sdd";
// A partition of a virtual device, with no bus above it at all. It checks that a path without any
// USB part is handled at both add and remove.
const std::string kLoopPartition = "/sys/devices/virtual/block/loop0/loop0p1";
const std::string kReader = kRootHub + "/2-5";
const std::string kReaderInterface = kReader + "/2-5:1.0";
const std::string kReaderDisk = kReaderInterface + "/host4/target4:0:0/4:0:0:0/block/sde";
const std::string kReaderPartition = kReaderDisk + "/sde1";
// Same host and target as kReaderDisk but unit 1: one USB device with two disks. A second empty
// slot must not add an attach at the plug, yet each slot must follow its own card afterwards.
const std::string kReaderSecondSlot = kReaderInterface + "/host4/target4:0:0/4:0:0:1/block/sdg";
// No case sends an add for this reader or its disk, so its first media change is the first the
// tracker hears of it. That disk is then expected to count as loaded: it is reported gone and
// checked again.
const std::string kOtherReaderDisk = kRootHub + "/2-6/2-6:1.0/host5/target5:0:0/5:0:0:0/block/sdf";
const std::string kDvd = kRootHub + "/2-7";
const std::string kDvdInterface = kDvd + "/2-7:1.0";
const std::string kDvdDrive = kDvdInterface + "/host6/target6:0:0/6:0:0:0/block/sr0";

// The hold time given to the tracker, in the clock's own units. It must stay equal to kBoundMs
// below, which the steps use for their times. Some cases also use plain numbers, such as a disk at
// 12000 or 14000 ms, that are meant to fall after the bound.
constexpr auto kBound = std::chrono::seconds(10);
constexpr int kBoundMs = 10000;

// What one step must give.
struct Given {
  // The counts are for this step alone, not running totals. One step can have both: a stick
  // removed at 500 ms while still held gives attached 1 and detached 1 together, so the two stay
  // paired. A field left out means zero or empty and is compared as well, so a step without a
  // Given asserts that nothing happens.
  unsigned attached = 0;
  unsigned detached = 0;
  // Full system paths that stopped being usable in this step: a removed device, disk or partition,
  // or a disk whose medium changed. The comparison is on the whole vector, so order and duplicates
  // matter.
  std::vector<std::string> gone = {};
  // Expected after a media change on a USB disk, whether or not it held a medium before. The event
  // itself does not tell whether a medium is there now, so the attach waits for the check's
  // result.
  std::vector<std::string> check = {};  // the disks whose medium the stack must check next
  // Expected from an eject request on a loaded or already released drive. In the optical case the
  // first press gives gone and eject, and the second press 500 ms later gives eject alone, as the
  // disc was released already.
  std::vector<std::string> eject = {};  // the drives whose disc the stack must eject next
};

// What the stack's check of a disk found.
struct Medium {
  // With present true, a disk known as empty gives one attach. The same answer gives none if the
  // disk already counted as loaded, for instance because a partition showed up first, or if its
  // reader was removed before the answer came.
  std::string disk;
  bool present;
};

// One recorded event at its time, the stack's check of a medium, or only the
// hold timer's tick (neither).
struct Step {
  // Milliseconds from the start of the case, not from the previous step. Nothing sleeps: the value
  // is turned into a time point and handed to the tracker, so a ten second hold is tested at once.
  int atMs;
  // Empty for a tick or a check result. No helper below fills both this and checked, so a step is
  // one of three kinds.
  std::optional<Uevent> event;
  Given given;
  std::optional<Medium> checked = std::nullopt;
};

// The last Uevent field stays empty because the interface triple belongs to interface events. The
// checked member is left out of the braces and falls back to its default, nullopt.
Step Device(int atMs, const char* action, const std::string& syspath, Given given = {}) {
  return {atMs, Uevent{action, "usb", "usb_device", syspath, ""}, std::move(given)};
}
// The interface text is class/subclass/protocol in decimal, as in the kernel's INTERFACE variable.
// Class 8 is USB mass storage, so 8/6/80 and 8/6/98 both hold the device for a disk. The class
// must be compared as a whole number: one case uses 80/6/80, which begins with an 8 but is not
// storage, along with an empty text and x/6/80, and expects the attach at the bind.
Step Interface(int atMs, const char* action, const std::string& syspath, const char* interface,
               Given given = {}) {
  return {atMs, Uevent{action, "usb", "usb_interface", syspath, interface}, std::move(given)};
}
// The devtype is a parameter because it decides the meaning: disk and partition are acted on,
// while disk_other at a stick's own disk path is expected to change nothing.
Step Block(int atMs, const char* action, const char* devtype, const std::string& syspath, Given given = {}) {
  return {atMs, Uevent{action, "block", devtype, syspath, ""}, std::move(given)};
}
// Neither event nor check result, so the step reaches the tracker through Expire alone. It shows
// what the passing of time does, for example nothing at 9999 ms and an attach at 10000 ms.
Step Tick(int atMs, Given given = {}) {
  return {atMs, std::nullopt, std::move(given)};
}
// A disk that the kernel adds without a medium: a card reader without a card.
Step EmptyDisk(int atMs, const std::string& syspath, Given given = {}) {
  Uevent event{"add", "block", "disk", syspath, ""};
  // An empty disk still ends the hold of its device: the reader attaches once by itself. The flag
  // makes the tracker remember that no medium is in, so the first card put in later is not
  // preceded by a gone entry.
  event.empty = true;
  return {atMs, event, std::move(given)};
}
Step MediaChange(int atMs, const std::string& syspath, Given given = {}) {
  Uevent event{"change", "block", "disk", syspath, ""};
  // This flag sets a media change apart from a plain change event. A plain change on the same disk
  // is expected to give nothing.
  event.mediaChange = true;
  return {atMs, event, std::move(given)};
}
Step EjectRequest(int atMs, const std::string& syspath, Given given = {}) {
  Uevent event{"change", "block", "disk", syspath, ""};
  // A request is not yet a change of medium, so no check is expected from it. The media change
  // that follows the ejection brings the check.
  event.ejectRequest = true;
  return {atMs, event, std::move(given)};
}
// The kernel's numbers: a disk added once the stack had looked at it up to
// event lookedUntil, and a media change numbered seqnum.
Step DiskLookedAt(int atMs, const std::string& syspath, std::uint64_t lookedUntil, Given given = {}) {
  Uevent event{"add", "block", "disk", syspath, ""};
  // Media changes numbered up to this value were already covered by the look at the disk. With
  // 812, changes 811 and 812 are expected to be ignored and 840 to count. The mark goes with the
  // disk: after the reader is removed and the disk added anew without a mark, change 812 counts
  // again.
  event.lookedUntil = lookedUntil;
  return {atMs, event, std::move(given)};
}
Step NumberedMediaChange(int atMs, const std::string& syspath, std::uint64_t seqnum, Given given = {}) {
  Step step = MediaChange(atMs, syspath, std::move(given));
  // MediaChange fills event in, so the access through the optional is valid here.
  step.event->seqnum = seqnum;
  return step;
}
Step Checked(int atMs, const std::string& disk, bool present, Given given = {}) {
  // The event is empty on purpose: a check result comes from the stack, not from the kernel. The
  // disk path must match the one the tracker asked about, since several checks can be open at the
  // same time.
  return {atMs, std::nullopt, std::move(given), Medium{disk, present}};
}

// A stick as the kernel reports it: device, storage interface and its
// driver, then the device's bind after all its interfaces.
std::vector<Step> StickAppears(int atMs, const std::string& device, const std::string& interface) {
  // All four steps share one time and have no Given, so they also assert that a storage device
  // gives no attach at its bind. A caller that needs the bare add takes element 0 of the result.
  return {Device(atMs, "add", device), Interface(atMs, "add", interface, "8/6/80"),
          Interface(atMs, "bind", interface, "8/6/80"), Device(atMs, "bind", device)};
}

// One row of the table. The name becomes part of the test's name, so it must be unique and made of
// letters and digits.
struct SequenceCase {
  const char* name;
  // Lists of steps rather than one list, so that the result of StickAppears can stand next to
  // steps written out in place.
  std::vector<std::vector<Step>> parts;  // joined in order
  // Counted from the start of the case like atMs, and it is the add's time plus the bound: a stick
  // added at 500 ms is held until 10500. The value -1 also asserts that no check or eject is left
  // waiting.
  int heldUntilMs;                       // the next hold deadline at the end, -1: none
};

std::vector<Step> Steps(const SequenceCase& c) {
  std::vector<Step> steps;
  // The parts are joined as they stand, without sorting by time, so the order in the table is the
  // order in which the tracker sees the steps.
  for (const auto& part : c.parts) steps.insert(steps.end(), part.begin(), part.end());
  return steps;
}

// No shared state is needed: each case builds its own tracker in the test body.
class UsbEventSequence : public testing::TestWithParam<SequenceCase> {};

// Plays one case through a fresh tracker and compares the whole outcome after each step. A wrong
// step does not stop the run, so one failure can cause others further down, and the first one
// reported is the one to look at.
TEST_P(UsbEventSequence, GivesEachAttachOnceAndAtItsTime) {
  const SequenceCase& c = GetParam();
  // The clock's zero point serves as the start. No real time is read, so the results do not depend
  // on how fast the machine is.
  const Clock::time_point start{};
  UsbEventTracker tracker(kBound);
  std::vector<Step> steps = Steps(c);
  for (std::size_t i = 0; i < steps.size(); i++) {
    const Step& step = steps[i];
    Clock::time_point now = start + std::chrono::milliseconds(step.atMs);
    // Made anew for each step, because the tracker is handed it to fill in and the expected counts
    // are for one step.
    UsbOutcome outcome;
    // As the stream does: what its checks found, the events that wait, then the timer.
    if (step.checked) tracker.Checked(step.checked->disk, step.checked->present, &outcome);
    // The time is passed in with the event, since a hold is measured from the device's add and not
    // from a timer the tracker starts itself.
    if (step.event) tracker.Take(*step.event, now, &outcome);
    // Runs on each step, not just on ticks, so a hold that ends while another device's event is
    // handled is counted in that same step.
    tracker.Expire(now, &outcome);
    // Names the step by its index in the joined list, its time and what it carried. Without it a
    // failure would not tell which row of a long case went wrong.
    std::string where = "step " + std::to_string(i) + " at " + std::to_string(step.atMs) + " ms" +
                        (step.event     ? ": " + step.event->action + " " + step.event->syspath
                         : step.checked ? ": checked " + step.checked->disk
                                        : ": tick");
    EXPECT_EQ(outcome.attached, step.given.attached) << where;
    EXPECT_EQ(outcome.detached, step.given.detached) << where;
    EXPECT_EQ(outcome.gone, step.given.gone) << where;
    // A check or an eject is due at once: the timer wakes the next read, which makes it.
    if (!step.given.check.empty() || !step.given.eject.empty()) {
      // Has to be read before TakeChecks and TakeEjects below, because taking the lists also ends
      // the deadline they cause. A case that finishes on a check and expects no deadline
      // afterwards relies on this.
      std::optional<Clock::time_point> due = tracker.NextDeadline();
      EXPECT_TRUE(due.has_value() && *due <= now) << where;
    }
    // Taken on each step, also when nothing is expected. This catches a surplus request in the
    // step that caused it and keeps it from showing up in the next one.
    EXPECT_EQ(tracker.TakeChecks(), step.given.check) << where;
    EXPECT_EQ(tracker.TakeEjects(), step.given.eject) << where;
  }
  // What is left after the last step shows whether a device is still held, which the outcomes
  // alone cannot tell.
  std::optional<Clock::time_point> deadline = tracker.NextDeadline();
  if (c.heldUntilMs < 0) {
    EXPECT_FALSE(deadline.has_value());
  } else {
    // Stops the test here on failure, as the next line reads the optional's value.
    ASSERT_TRUE(deadline.has_value());
    EXPECT_EQ(*deadline, start + std::chrono::milliseconds(c.heldUntilMs));
  }
}

// A device without a storage interface attaches at its bind, one with storage at its disk, or 10 s
// after its add. In StickOnceItsDiskAppears the stick is added and bound at 0, the tick at 600
// gives nothing, the disk at 1100 gives one attach, and neither its partition nor the tick at
// 10000 adds another. A disk that comes after the bound gives one more attach, since the first one
// came without it. Devices whose add was missed are tolerated: a bind alone gives nothing, but a
// disk still gives an attach and a removal a detach.
INSTANTIATE_TEST_SUITE_P(
    Recorded, UsbEventSequence,
    testing::Values(
        SequenceCase{"KeyboardAtItsBind",
                     {{Device(0, "add", kKeyboard), Interface(1, "add", kKeyboardInterface, "3/1/1"),
                       Interface(2, "bind", kKeyboardInterface, "3/1/1"),
                       Device(3, "bind", kKeyboard, {.attached = 1}), Tick(kBoundMs)}},
                     -1},
        SequenceCase{"StickOnceItsDiskAppears",
                     {StickAppears(0, kStick, kStickInterface),
                      {Tick(600), Block(1100, "add", "disk", kStickDisk, {.attached = 1}),
                       Block(1101, "add", "partition", kStickPartition), Tick(kBoundMs)}},
                     -1},
        SequenceCase{"StickWithoutDiskAtTheBound",
                     {StickAppears(0, kStick, kStickInterface),
                      {Tick(kBoundMs - 1), Tick(kBoundMs, {.attached = 1}),
                       Block(12000, "add", "disk", kStickDisk, {.attached = 1})}},
                     -1},
        SequenceCase{"StickWaitingForItsDisk", {StickAppears(500, kStick, kStickInterface)}, 500 + kBoundMs},
        SequenceCase{"DiskBeforeTheDevicesBind",  // usb-storage's scan delay set to 0
                     {{Device(0, "add", kStick), Interface(0, "add", kStickInterface, "8/6/80"),
                       Block(1, "add", "disk", kStickDisk, {.attached = 1}), Device(2, "bind", kStick)}},
                     -1},
        SequenceCase{"UasStickIsStorage",
                     {{Device(0, "add", kStick), Interface(0, "add", kStickInterface, "8/6/98"),
                       Device(0, "bind", kStick), Block(900, "add", "disk", kStickDisk, {.attached = 1})}},
                     -1},
        SequenceCase{"StorageOnALaterInterface",
                     {{Device(0, "add", kStick), Interface(0, "add", kStickInterface, "255/66/1"),
                       Interface(0, "add", kStick + "/2-1:1.1", "8/6/80"), Device(0, "bind", kStick),
                       Block(900, "add", "disk", kStickDisk, {.attached = 1})}},
                     -1},
        SequenceCase{
            "TwoSticksInterleaved",
            {{Device(0, "add", kStick), Device(1, "add", kOtherStick),
              Interface(2, "add", kOtherStickInterface, "8/6/80"),
              Interface(3, "add", kStickInterface, "8/6/80"), Device(4, "bind", kOtherStick),
              Device(5, "bind", kStick), Block(1000, "add", "disk", kOtherStickDisk, {.attached = 1}),
              Tick(1001), Block(1200, "add", "disk", kStickDisk, {.attached = 1})}},
            -1},
        SequenceCase{"OneStickOfTwoNeverShowsADisk",
                     {StickAppears(0, kStick, kStickInterface),
                      StickAppears(300, kOtherStick, kOtherStickInterface),
                      {Block(1300, "add", "disk", kOtherStickDisk, {.attached = 1}),
                       Tick(kBoundMs, {.attached = 1}), Tick(kBoundMs + 300)}},
                     -1},
        SequenceCase{"RemovedBeforeItsDisk",
                     {StickAppears(0, kStick, kStickInterface),
                      {Interface(500, "remove", kStickInterface, "8/6/80"),
                       Device(500, "remove", kStick, {.attached = 1, .detached = 1, .gone = {kStick}}),
                       Tick(kBoundMs)}},
                     -1},
        SequenceCase{"StickPulledOut",
                     {StickAppears(0, kStick, kStickInterface),
                      {Block(1000, "add", "disk", kStickDisk, {.attached = 1}),
                       Block(1000, "add", "partition", kStickPartition),
                       Block(5000, "remove", "partition", kStickPartition, {.gone = {kStickPartition}}),
                       Block(5000, "remove", "disk", kStickDisk, {.gone = {kStickDisk}}),
                       Interface(5001, "unbind", kStickInterface, "8/6/80"),
                       Interface(5001, "remove", kStickInterface, "8/6/80"), Device(5002, "unbind", kStick),
                       Device(5002, "remove", kStick, {.detached = 1, .gone = {kStick}})}},
                     -1},
        SequenceCase{"PluggedAgain",
                     {{Device(0, "add", kKeyboard), Device(1, "bind", kKeyboard, {.attached = 1}),
                       Device(2, "remove", kKeyboard, {.detached = 1, .gone = {kKeyboard}}),
                       Device(3, "add", kKeyboard), Device(4, "bind", kKeyboard, {.attached = 1})}},
                     -1},
        SequenceCase{"AttachedBeforeWeListened",
                     {{Device(0, "bind", kKeyboard), Interface(0, "add", kStickInterface, "8/6/80"),
                       Device(1, "remove", kKeyboard, {.detached = 1, .gone = {kKeyboard}})}},
                     -1},
        SequenceCase{"StickPluggedJustBeforeWeListened",  // its disk is the first we hear of it
                     {{Block(900, "add", "disk", kStickDisk, {.attached = 1}),
                       Block(900, "add", "partition", kStickPartition),
                       Block(901, "add", "disk", kStickInterface + "/host0/target0:0:0/0:0:0:1/block/sdb"),
                       Device(5000, "remove", kStick, {.detached = 1, .gone = {kStick}}),
                       StickAppears(6000, kStick, kStickInterface)[0],
                       Block(7000, "add", "disk", kStickDisk, {.attached = 1})}},
                     -1},
        SequenceCase{"DiskBelowAHubsStickBeforeWeListened",
                     {{Block(0, "add", "disk", kStickBehindHubDisk, {.attached = 1}),
                       Block(1, "add", "disk", kSataDisk), Block(2, "add", "disk", kLoopPartition)}},
                     -1},
        SequenceCase{"RepeatedEvents",
                     {{Device(0, "add", kKeyboard), Device(1, "add", kKeyboard),
                       Device(2, "bind", kKeyboard, {.attached = 1}), Device(3, "bind", kKeyboard),
                       Device(4, "add", kKeyboard), Device(5, "change", kKeyboard)}},
                     -1},
        SequenceCase{"InterfaceWithoutItsClass",
                     {{Device(0, "add", kStick), Interface(0, "add", kStickInterface, ""),
                       Interface(0, "add", kStick + "/2-1:1.1", "x/6/80"),
                       Interface(0, "add", kStick + "/2-1:1.2", "80/6/80"),
                       Device(1, "bind", kStick, {.attached = 1})}},
                     -1},
        SequenceCase{"DeviceThatNeverBinds",
                     {{Device(0, "add", kKeyboard), Tick(kBoundMs - 1), Tick(kBoundMs, {.attached = 1})}},
                     -1},
        SequenceCase{"StickBehindAHub",
                     {{Device(0, "add", kHub), Interface(0, "add", kHubInterface, "9/0/0"),
                       Device(1, "bind", kHub, {.attached = 1})},
                      StickAppears(100, kStickBehindHub, kStickBehindHubInterface),
                      {Block(1100, "add", "disk", kStickBehindHubDisk, {.attached = 1}),
                       Device(2000, "remove", kStickBehindHub, {.detached = 1, .gone = {kStickBehindHub}}),
                       Device(2001, "remove", kHub, {.detached = 1, .gone = {kHub}})}},
                     -1},
        SequenceCase{"DiskReleasesTheDeepestHeldDevice",  // the hub has not bound yet
                     {{Device(0, "add", kHub)},
                      StickAppears(1, kStickBehindHub, kStickBehindHubInterface),
                      {Block(900, "add", "disk", kStickBehindHubDisk, {.attached = 1})}},
                     kBoundMs},
        SequenceCase{"RootHubIsNoDevice",
                     {{Device(0, "add", kRootHub), Interface(0, "add", kRootHub + "/2-0:1.0", "9/0/0"),
                       Device(0, "bind", kRootHub), Tick(kBoundMs), Device(1, "remove", kRootHub)}},
                     -1},
        SequenceCase{"BlockDevicesNotOnUsb",
                     {StickAppears(0, kStick, kStickInterface),
                      {Block(100, "add", "disk", kSataDisk),
                       Block(200, "remove", "disk", kSataDisk, {.gone = {kSataDisk}}),
                       Block(300, "remove", "partition", kLoopPartition, {.gone = {kLoopPartition}}),
                       Block(400, "change", "disk", kStickDisk),
                       Block(500, "add", "disk_other", kStickDisk),
                       {600, Uevent{"add", "scsi", "scsi_device", kStickDisk, ""}, {}},
                       Block(1000, "add", "partition", kStickPartition, {.attached = 1})}},
                     -1},
        SequenceCase{
            "SlowDiskGivesOneMoreAttach",  // its disk came after the hold bound
            {StickAppears(0, kStick, kStickInterface),
             {Tick(kBoundMs, {.attached = 1}), Block(14000, "add", "disk", kStickDisk, {.attached = 1}),
              Block(14001, "add", "partition", kStickPartition),
              Block(14002, "add", "disk", kStickInterface + "/host0/target0:0:0/0:0:0:1/block/sdb"),
              Device(20000, "remove", kStick, {.detached = 1, .gone = {kStick}}),
              Device(21000, "add", kStick), Tick(21000 + kBoundMs, {.attached = 1}),
              Block(33000, "add", "disk", kStickDisk, {.attached = 1})}},
            -1},
        SequenceCase{"CardInOutAndInAgain",
                     {StickAppears(0, kReader, kReaderInterface),
                      {EmptyDisk(1000, kReaderDisk, {.attached = 1}),  // the reader's own, empty pass
                       MediaChange(5000, kReaderDisk, {.check = {kReaderDisk}}),
                       Checked(5001, kReaderDisk, true, {.attached = 1}),
                       Block(5001, "add", "partition", kReaderPartition),
                       MediaChange(9000, kReaderDisk, {.gone = {kReaderDisk}, .check = {kReaderDisk}}),
                       Checked(9001, kReaderDisk, false),
                       Block(9001, "remove", "partition", kReaderPartition, {.gone = {kReaderPartition}}),
                       MediaChange(12000, kReaderDisk, {.check = {kReaderDisk}}),
                       Checked(12001, kReaderDisk, true, {.attached = 1}),
                       Block(12001, "add", "partition", kReaderPartition)}},
                     -1},
        SequenceCase{"ReaderPluggedWithACardIn",
                     {StickAppears(0, kReader, kReaderInterface),
                      {Block(1000, "add", "disk", kReaderDisk, {.attached = 1}),
                       Block(1000, "add", "partition", kReaderPartition),
                       MediaChange(6000, kReaderDisk, {.gone = {kReaderDisk}, .check = {kReaderDisk}}),
                       Checked(6001, kReaderDisk, false)}},
                     -1},
        SequenceCase{"CardSwappedForAnother",  // one release, one attach
                     {StickAppears(0, kReader, kReaderInterface),
                      {Block(1000, "add", "disk", kReaderDisk, {.attached = 1}),
                       MediaChange(6000, kReaderDisk, {.gone = {kReaderDisk}, .check = {kReaderDisk}}),
                       Checked(6001, kReaderDisk, true, {.attached = 1}),
                       Block(6001, "remove", "partition", kReaderPartition, {.gone = {kReaderPartition}}),
                       Block(6001, "add", "partition", kReaderPartition)}},
                     -1},
        SequenceCase{"NewMediumReadBeforeOurCheck",  // udev's probe opened it first
                     {StickAppears(0, kReader, kReaderInterface),
                      {EmptyDisk(1000, kReaderDisk, {.attached = 1}),
                       MediaChange(5000, kReaderDisk, {.check = {kReaderDisk}}),
                       Block(5001, "add", "partition", kReaderPartition, {.attached = 1}),
                       Block(5001, "add", "partition", kReaderDisk + "/sde2"),
                       Checked(5002, kReaderDisk, true), Block(5003, "change", "disk", kReaderDisk)}},
                     -1},
        SequenceCase{
            "MediaOfTwoReadersAndOneWeNeverSaw",
            {StickAppears(0, kReader, kReaderInterface),
             {EmptyDisk(1000, kReaderDisk, {.attached = 1}),
              MediaChange(5000, kOtherReaderDisk, {.gone = {kOtherReaderDisk}, .check = {kOtherReaderDisk}}),
              MediaChange(5000, kReaderDisk, {.check = {kReaderDisk}}),
              Checked(5001, kReaderDisk, true, {.attached = 1}),
              Checked(5001, kOtherReaderDisk, true, {.attached = 1}), Checked(5002, kOtherReaderDisk, true)}},
            -1},
        SequenceCase{"ReaderWithTwoSlots",  // one disk a slot, both empty at the plug
                     {StickAppears(0, kReader, kReaderInterface),
                      {EmptyDisk(1000, kReaderDisk, {.attached = 1}), EmptyDisk(1000, kReaderSecondSlot),
                       MediaChange(4000, kReaderSecondSlot, {.check = {kReaderSecondSlot}}),
                       Checked(4001, kReaderSecondSlot, true, {.attached = 1}),
                       MediaChange(4500, kReaderDisk, {.check = {kReaderDisk}}),
                       Checked(4501, kReaderDisk, true, {.attached = 1})}},
                     -1},
        SequenceCase{"ReaderPulledBeforeItsCheck",
                     {StickAppears(0, kReader, kReaderInterface),
                      {EmptyDisk(1000, kReaderDisk, {.attached = 1}),
                       MediaChange(5000, kReaderDisk, {.check = {kReaderDisk}}),
                       Device(5000, "remove", kReader, {.detached = 1, .gone = {kReader}}),
                       Checked(5001, kReaderDisk, true)}},
                     -1},
        SequenceCase{"MediaChangeOfADiskNotOnUsbOrWithoutFlags",
                     {StickAppears(0, kReader, kReaderInterface),
                      {Block(1000, "add", "disk", kReaderDisk, {.attached = 1}),
                       MediaChange(2000, kSataDisk),
                       EjectRequest(2001, kSataDisk),
                       Block(2002, "change", "disk", kReaderDisk),
                       {2003, Uevent{"change", "block", "partition", kReaderPartition, "", true, true}, {}}}},
                     -1},
        SequenceCase{
            "TheMediumADiskCameWithIsNoNews",  // an optical drive's first look
            {StickAppears(0, kDvd, kDvdInterface),
             {DiskLookedAt(1000, kDvdDrive, 812, {.attached = 1}), NumberedMediaChange(1001, kDvdDrive, 811),
              NumberedMediaChange(1001, kDvdDrive, 812),
              NumberedMediaChange(5000, kDvdDrive, 840, {.gone = {kDvdDrive}, .check = {kDvdDrive}}),
              Device(6000, "remove", kDvd, {.detached = 1, .gone = {kDvd}}),
              StickAppears(7000, kDvd, kDvdInterface)[0],
              Block(8000, "add", "disk", kDvdDrive, {.attached = 1}),
              NumberedMediaChange(8001, kDvdDrive, 812, {.gone = {kDvdDrive}, .check = {kDvdDrive}})}},
            -1},
        SequenceCase{"OpticalDiscEjectedAndChanged",
                     {StickAppears(0, kDvd, kDvdInterface),
                      {Block(1000, "add", "disk", kDvdDrive, {.attached = 1}),
                       // The button of a drive whose disc is mounted: release, then eject.
                       EjectRequest(5000, kDvdDrive, {.gone = {kDvdDrive}, .eject = {kDvdDrive}}),
                       EjectRequest(5500, kDvdDrive, {.eject = {kDvdDrive}}),
                       MediaChange(8000, kDvdDrive, {.check = {kDvdDrive}}), Checked(8001, kDvdDrive, false),
                       MediaChange(12000, kDvdDrive, {.check = {kDvdDrive}}),
                       Checked(12001, kDvdDrive, true, {.attached = 1})}},
                     -1}),
    [](const testing::TestParamInfo<SequenceCase>& p) { return std::string(p.param.name); });

// The last part of the path decides. The stick paths contain usb2 as a parent and must still be
// false, usb10 covers a number of two digits, and the last two rows show that a bare name without
// directories works too.
TEST(UsbRootHub, IsKnownByItsKernelName) {
  struct Case {
    std::string syspath;
    bool rootHub;
  };
  for (const Case& c : std::vector<Case>{{kRootHub, true},
                                         {"/sys/devices/platform/dummy_hcd.0/usb10", true},
                                         {kStick, false},
                                         {kStickBehindHub, false},
                                         {"usb1", true},
                                         {"1-1", false}}) {
    // Reports the path and goes on, so one run shows all the rows that fail.
    EXPECT_EQ(linux_usb::IsRootHub(c.syspath), c.rootHub) << c.syspath;
  }
}

// The devices sysfs lists on the USB bus, root hubs (usbN) and interfaces (N-P:C.I) aside.
unsigned SysfsUsbDevices() {
  unsigned devices = 0;
  // Given to the iterator so that a missing directory yields an empty walk and a count of 0
  // instead of an exception. Machines without a USB bus depend on this.
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/sys/bus/usb/devices", error)) {
    std::string name = entry.path().filename().string();
    // Of usb2, 2-1 and 2-1:1.0 just 2-1 is counted. A hub that is plugged in, such as 2-2, has a
    // device name and counts like any other device.
    if (!name.starts_with("usb") && name.find(':') == std::string::npos) devices++;
  }
  return devices;
}

// Compares the stack's number with a separate walk over sysfs. The two are read one after the
// other, so the test presumes that no device comes or goes in between.
TEST(LinuxUsbStack, CountsTheDevicesOnTheBus) {
  // A start value other than zero, so that a call which reports success without writing the count
  // is noticed even where the right answer is 0.
  ULONG count = 12345;
  ASSERT_EQ(LinuxMachine()->usbDeviceCount(&count), NO_ERROR);
  EXPECT_EQ(count, SysfsUsbDevices());
  // Without a bus both sides could agree on a wrong number, so the expected 0 is spelled out here.
  if (!std::filesystem::exists("/sys/bus/usb")) {
    EXPECT_EQ(count, 0u);
  }
}

// Opens a real event stream, or says why this machine has none.
bool OpenStream(int* fd, std::string* why) {
  // The descriptor is for use after a true result, and the caller then has to hand it to
  // usbCloseEvents. The text in why is written on failure alone.
  APIRET rc = LinuxMachine()->usbOpenEvents(fd);
  if (rc == NO_ERROR) return true;
  *why = "no kernel event socket here (error " + std::to_string(rc) + ")";
  return false;
}

// Opens two streams side by side, reads both, then closes one and checks that the other still
// works. A false result from a read means that the stream has ended, not that nothing has
// happened.
TEST(LinuxUsbStack, StreamsAreReadWithoutBlockingAndEachIsItsOwn) {
  int first = -1;
  int second = -1;
  std::string why;
  // A machine that refuses the first stream, as some containers do, skips the test. Once one has
  // opened, a refusal of the second is a real failure, hence the ASSERT below.
  if (!OpenStream(&first, &why)) GTEST_SKIP() << why;
  ASSERT_TRUE(OpenStream(&second, &why)) << why;
  EXPECT_NE(first, second);
  // On a machine with a USB bus a real device could come or go during the test, so zero counts are
  // demanded only where there is no bus.
  bool quiet = !std::filesystem::exists("/sys/bus/usb");
  // Usually nothing is waiting on either stream. The read must then return true at once with no
  // news; one that waited for an event would hang here.
  for (int fd : {first, second}) {
    UsbEvents events;
    EXPECT_TRUE(LinuxMachine()->usbReadEvents(fd, &events));
    if (quiet) {
      EXPECT_EQ(events.attached + events.detached, 0u);
    }
  }
  // State kept per descriptor must go with this one alone. The read of the second stream that
  // follows fails if closing the first takes shared state down with it.
  LinuxMachine()->usbCloseEvents(first);
  UsbEvents events;
  EXPECT_TRUE(LinuxMachine()->usbReadEvents(second, &events));
  LinuxMachine()->usbCloseEvents(second);
  // The number is still known to the test but no longer names an open stream, and this has to be
  // told from a stream that is merely quiet.
  EXPECT_FALSE(LinuxMachine()->usbReadEvents(second, &events));
}

// Covers a negative number and one that was not handed out by usbOpenEvents. Both must look like
// an ended stream, so a reader's loop stops instead of trying again.
TEST(LinuxUsbStack, AnUnknownDescriptorIsAnEndedStream) {
  UsbEvents events;
  EXPECT_FALSE(LinuxMachine()->usbReadEvents(-1, &events));
  EXPECT_FALSE(LinuxMachine()->usbReadEvents(987654, &events));
  // Nothing is returned to compare. The point is that closing an unknown number comes back without
  // harm to the process.
  LinuxMachine()->usbCloseEvents(987654);
}

// A socket of the kernel's uevents, filtered as the stack filters its own or not.
int UeventSocket(bool filtered) {
  // The caller owns the descriptor and closes it. A raw netlink socket of this family delivers
  // each uevent as one message.
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  // A bit mask: bit 0 selects the group in which the kernel itself sends its uevents. The port id
  // stays 0, so the kernel picks a distinct one and several such sockets can exist in one process.
  address.nl_groups = 1;
  // The tests run left to right and stop at the first failure, so bind and the filter are not
  // tried on a bad descriptor. The filter call is the stack's own function, which makes this a
  // test of the real filter.
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      (filtered && !LinuxUsbFilterKernelEvents(fd))) {
    // Reached also when socket itself failed, in which case there is nothing to close.
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

// The SUBSYSTEM of each message until the one with DEVPATH ending in last
// (or a time limit), in order.
std::vector<std::string> SubsystemsUntil(int fd, const std::string& last) {
  std::vector<std::string> seen;
  // A monotonic clock, so a change of the system time neither cuts the wait short nor stretches
  // it.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < end) {
    pollfd ready{fd, POLLIN, 0};
    // Waits in slices of 200 ms, so the time limit above is looked at again even if no message
    // comes. A timeout and an error both lead back to that check.
    if (poll(&ready, 1, 200) <= 0) continue;
    char buffer[8192];
    // One call takes one whole message. Anything beyond the buffer would be cut off, so it is kept
    // larger than the kernel's uevents.
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) continue;
    std::string subsystem;
    bool done = false;
    // A message is a row of strings, each ended by a zero byte: first a header such as
    // change@/devices/..., then KEY=value pairs. Each round moves past one string and its zero, so
    // ACTION=change moves 14 bytes on. The header matches neither key and is passed over.
    for (std::size_t at = 0; at < static_cast<std::size_t>(n); at += std::strlen(buffer + at) + 1) {
      std::string field(buffer + at);
      // SUBSYSTEM= is 10 characters long, so the rest is the bare name, for example block.
      if (field.starts_with("SUBSYSTEM=")) subsystem = field.substr(10);
      // The comparison is with the end of the path, as the directories before it vary. The slash
      // in /loop0 makes the whole last part match, so loop10 and the partition loop0p1 do not.
      if (field.starts_with("DEVPATH=") && field.ends_with(last)) done = true;
    }
    // Stored before the loop is left, so the message that ends the search is the last element. A
    // message without the key leaves an empty string in the list.
    seen.push_back(subsystem);
    if (done) break;
  }
  // After a timeout this holds what was read so far, possibly nothing, so callers have to check
  // the last element to know whether the awaited message came.
  return seen;
}

}  // namespace

// Sends two real uevents, one from a subsystem to be dropped and one to be passed, and reads them
// on a plain and on a filtered socket. The plain socket is the control: without it, an event that
// was not sent at all would look like one that was filtered out.
TEST(UsbKernelFilter, PassesOnlyTheUsbAndBlockSubsystemsToTheStack) {
  // The kernel lets root alone trigger uevents through sysfs, and the files must exist and be
  // writable too. Either lack skips the test, since it says nothing about the filter.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to send uevents";
  const std::string other = "/sys/class/mem/null/uevent";
  const std::string block = "/sys/class/block/loop0/uevent";
  if (access(other.c_str(), W_OK) != 0 || access(block.c_str(), W_OK) != 0)
    GTEST_SKIP() << "needs /sys with /dev/null's and loop0's uevent files";
  // Both sockets must be bound before the writes below, because netlink does not replay earlier
  // messages to a late listener.
  int plain = UeventSocket(false);
  int filtered = UeventSocket(true);
  ASSERT_GE(plain, 0);
  ASSERT_GE(filtered, 0);
  // The other subsystem's uevent first: one passed on would be read before the disk's.
  std::ofstream(other) << "change" << std::flush;
  // Writing change to a uevent file makes the kernel send that event for the device. The stream in
  // each statement is a temporary that closes at its end, so the first event is sent before the
  // second is asked for.
  std::ofstream(block) << "change" << std::flush;
  // While this socket is read, the messages for the other wait in its own receive buffer, so
  // reading them in turn loses nothing.
  std::vector<std::string> all = SubsystemsUntil(plain, "/loop0");
  std::vector<std::string> passed = SubsystemsUntil(filtered, "/loop0");
  close(plain);
  close(filtered);
  EXPECT_NE(std::find(all.begin(), all.end(), "mem"), all.end()) << "the kernel sent no mem uevent";
  // Needed before back() below, which has no meaning on an empty vector.
  ASSERT_FALSE(passed.empty());
  // Shows that the search ended at the loop device's event and not at the time limit with a stray
  // message last.
  EXPECT_EQ(passed.back(), "block");
  // Other usb or block events of the machine may arrive in between, so the list is not compared
  // with one exact value. An empty name, from a message without a SUBSYSTEM, fails as well.
  for (const std::string& subsystem : passed)
    EXPECT_TRUE(subsystem == "block" || subsystem == "usb") << subsystem;
}
