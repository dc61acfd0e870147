// SPDX-License-Identifier: MIT
// The fence around a disk whose medium left while mounted: when its SCSI
// device goes offline, when it comes back, and that the USB stack leaves a
// fenced disk's medium alone while every other disk goes on.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "platform/host/linux/usb/media_fence.h"
#include "platform/host/linux/usb/usb_events.h"

namespace {

using linux_fence::DiskFacts;
using linux_fence::FencedFacts;
using linux_fence::FenceStep;

// A fence needs all the facts to agree, so each refusing case below spoils just one of them. A
// rule that stops looking at one fact then fails in the case named after it.
TEST(LinuxFenceRule, FencesOnlyAMountedScsiDiskThatStays) {
  struct Case {
    const char* name;
    DiskFacts disk;
    bool fenced;
  };
  // The one disk that must be fenced; the other cases are copies of it.
  const DiskFacts card{
      .scsiState = true, .state = "running", .optical = false, .stillThere = true, .mounted = true};
  // Works on a copy, so a change made for one case cannot leak into the next.
  auto with = [&card](auto change) {
    DiskFacts d = card;
    change(d);
    return d;
  };
  // Both "offline" and "blocked" must refuse: a rule that only ruled out "offline" would still
  // fence a disk in error recovery.
  const Case cases[] = {
      {"a card pulled or swapped while mounted", card, true},
      {"nothing of it mounted: nothing can write", with([](DiskFacts& d) { d.mounted = false; }), false},
      {"no SCSI state to set (not a SCSI disk, or no right to it)",
       with([](DiskFacts& d) { d.scsiState = false; }), false},
      {"offline already, by someone else: not ours to bring back",
       with([](DiskFacts& d) { d.state = "offline"; }), false},
      {"in error recovery", with([](DiskFacts& d) { d.state = "blocked"; }), false},
      {"an optical drive: its disc is read-only and its eject needs the drive",
       with([](DiskFacts& d) { d.optical = true; }), false},
      {"the disk itself went (unplugged): no medium can follow",
       with([](DiskFacts& d) { d.stillThere = false; }), false},
  };
  for (const Case& c : cases) EXPECT_EQ(linux_fence::ShouldFence(c.disk), c.fenced) << c.name;
}

// NextStep is asked again and again until it answers something other than kWait. exclusiveOpen
// holds the errno of an attempt to open the disk exclusively, 0 when it opened.
TEST(LinuxFenceRule, LiftsOnlyOnceNothingHoldsTheDisk) {
  struct Case {
    const char* name;
    FencedFacts disk;
    FenceStep step;
  };
  // The order in which the facts count matters. A missing SCSI state or one that is no longer
  // "offline" gives kDrop even with EBUSY; then a mount gives kWait even with ENXIO, which alone
  // would lift; only then does the errno decide, with EBUSY and EINTR waiting.
  const Case cases[] = {
      {"still mounted somewhere",
       {.scsiState = true, .state = "offline", .mounted = true, .exclusiveOpen = ENXIO},
       FenceStep::kWait},
      {"unmounted lazily, a holder keeps the filesystem alive",
       {.scsiState = true, .state = "offline", .mounted = false, .exclusiveOpen = EBUSY},
       FenceStep::kWait},
      {"the open was interrupted: no answer yet",
       {.scsiState = true, .state = "offline", .mounted = false, .exclusiveOpen = EINTR},
       FenceStep::kWait},
      {"the filesystem is gone: the offline device refuses the open",
       {.scsiState = true, .state = "offline", .mounted = false, .exclusiveOpen = ENXIO},
       FenceStep::kLift},
      {"the filesystem is gone and the disk opened",
       {.scsiState = true, .state = "offline", .mounted = false, .exclusiveOpen = 0},
       FenceStep::kLift},
      {"the disk's node is not there",
       {.scsiState = true, .state = "offline", .mounted = false, .exclusiveOpen = ENOENT},
       FenceStep::kLift},
      {"set running by someone else: only look again",
       {.scsiState = true, .state = "running", .mounted = false, .exclusiveOpen = EBUSY},
       FenceStep::kDrop},
      {"the reader was unplugged, holders or not",
       {.scsiState = false, .state = "", .mounted = true, .exclusiveOpen = EBUSY},
       FenceStep::kDrop},
  };
  for (const Case& c : cases) EXPECT_EQ(linux_fence::NextStep(c.disk), c.step) << c.name;
}

TEST(LinuxFenceRule, RetriesSoonThenAtMostEveryTwoSeconds) {
  using std::chrono::milliseconds;
  EXPECT_LE(linux_fence::RetryAfter(0), milliseconds(20));
  // A delay of zero would retry without any pause.
  EXPECT_GT(linux_fence::RetryAfter(0), milliseconds(0));
  // Comparing neighbours shows that the delay never shrinks over the first hundred tries.
  for (int tries = 1; tries < 100; tries++) {
    EXPECT_GE(linux_fence::RetryAfter(tries), linux_fence::RetryAfter(tries - 1)) << tries;
    EXPECT_LE(linux_fence::RetryAfter(tries), milliseconds(2000)) << tries;
  }
  // A delay doubled once per try would overflow long before this count, so the cap has to hold for
  // huge counts too.
  EXPECT_EQ(linux_fence::RetryAfter(1 << 30), milliseconds(2000));
}

// The fenced set is an argument of each call, so the same tracker is asked with the reader fenced
// and later with nothing fenced.
TEST(LinuxFenceChecks, AFencedDiskKeepsItsCheckAndEveryOtherDiskGoesOn) {
  using linux_usb::Clock;
  const std::string hub = "/sys/devices/pci0000:00/0000:00:04.0/usb2";
  const std::string reader = hub + "/2-5/2-5:1.0/host4/target4:0:0/4:0:0:0/block/sde";
  const std::string other = hub + "/2-6/2-6:1.0/host5/target5:0:0/5:0:0:0/block/sdf";
  linux_usb::UsbEventTracker tracker(std::chrono::seconds(10));
  // One fixed time serves all events, so a check that is due at once can be compared with it
  // exactly.
  Clock::time_point now = Clock::now();
  linux_usb::UsbOutcome outcome;
  // Both disks go through the same add and medium change, so only the fence can make them differ
  // later. One outcome collects both, in this order.
  for (const std::string& disk : {reader, other}) {
    linux_usb::Uevent added{"add", "block", "disk", disk, ""};
    tracker.Take(added, now, &outcome);
    linux_usb::Uevent changed{"change", "block", "disk", disk, ""};
    changed.mediaChange = true;
    tracker.Take(changed, now, &outcome);
  }
  EXPECT_EQ(outcome.gone, (std::vector<std::string>{reader, other}));
  const std::set<std::string> fenced = {reader};

  // The other reader's check is due; the fenced one's never wakes the stack.
  EXPECT_EQ(tracker.NextDeadline(true, fenced), now);
  EXPECT_EQ(tracker.TakeChecks(fenced), std::vector<std::string>{other});
  // The reader's check is still pending here. Reporting it as due would wake the caller at once,
  // again and again, for a check it may not take.
  EXPECT_EQ(tracker.NextDeadline(true, fenced), std::nullopt);
  EXPECT_EQ(tracker.TakeChecks(fenced), std::vector<std::string>{});
  // The kernel reports the offline device's medium as changed again: still one check, still held.
  linux_usb::Uevent again{"change", "block", "disk", reader, ""};
  again.mediaChange = true;
  // A fresh outcome, as the first one already lists the reader as gone.
  linux_usb::UsbOutcome later;
  tracker.Take(again, now, &later);
  // The old medium was already reported gone and no new one has been found since, so there is
  // nothing more to release.
  EXPECT_EQ(later.gone, std::vector<std::string>{});
  EXPECT_EQ(tracker.TakeChecks(fenced), std::vector<std::string>{});

  // Lifted: the held check is due, once, and finds the new card.
  EXPECT_EQ(tracker.NextDeadline(true, {}), now);
  EXPECT_EQ(tracker.TakeChecks({}), std::vector<std::string>{reader});
  // The test plays the caller here: it reports that the check found a medium, which counts as one
  // attached disk and leaves no check pending.
  tracker.Checked(reader, true, &later);
  EXPECT_EQ(later.attached, 1u);
  EXPECT_EQ(tracker.NextDeadline(true, {}), std::nullopt);
}

}  // namespace
