// SPDX-License-Identifier: MIT
// The fence around a disk whose medium left while its filesystems were
// mounted (a card pulled or swapped in a reader that stays). The old
// superblock outlives its lazy unmount until its last holder lets go, and
// then writes its state (a clean mark, dirty buffers) to whatever medium is
// in the slot by then. So the SCSI device goes offline before the release:
// the kernel rejects every I/O to it. It comes back running only once no
// filesystem holds the disk, and only then is the disk looked at again.
//
// The fence is lifted by a thread of its own, woken when a watched
// filesystem is shut down (inotify's IN_UNMOUNT on its root) and retrying
// at a growing interval while a fence stands; with no fence it sleeps.
#pragma once

#include <cerrno>
#include <chrono>
#include <string>

namespace linux_fence {

// What the fence decisions need of a disk that lost its medium.
struct DiskFacts {
  bool scsiState = false;  // a SCSI device's state file that we can write
  std::string state;       // its state now: running, offline, blocked...
  bool optical = false;    // an optical drive: its disc is read-only, and its eject needs the drive
  bool stillThere = true;  // the disk itself stays: a medium change, not an unplug
  bool mounted = false;    // a filesystem of the disk is in the mount table
};

// Whether the disk's SCSI device must go offline before its volumes are released.
bool ShouldFence(const DiskFacts& disk);

// What a fenced disk looks like at a look of the fence.
struct FencedFacts {
  bool scsiState = true;  // its state file is still there (the reader was not unplugged)
  std::string state;      // its state now
  bool mounted = false;   // a filesystem of the disk is still in the mount table
  int exclusiveOpen = 0;  // errno of an exclusive open of the disk, 0 when it opened
};

enum class FenceStep {
  kWait,  // a filesystem still holds the disk
  kLift,  // set it running and look at the disk again
  kDrop,  // not ours to set any more (gone, or set by someone else): only look again
};

FenceStep NextStep(const FencedFacts& disk);

// When to look again after tries looks that found the disk still held.
std::chrono::milliseconds RetryAfter(int tries);

// Whom a fence is told to, as it is put up (standing) and lifted: the USB
// stack, which names itself here so that no arrow runs back up to it. It
// does not look at a fenced disk's medium until the fence is lifted.
void TellFencesTo(void (*tell)(const std::string& disk, bool standing));

// The release path. disk is a syspath as the USB stack gave it as gone.
// Before the release: fences the disk when ShouldFence says so, and tells
// the USB stack.
void FenceBeforeRelease(const std::string& disk);
// After the release: lifts the fence at once when nothing holds the disk
// any more, else leaves it to the fence's thread. A device that went away
// drops the fences below it.
void AfterRelease(const std::string& syspath);

}  // namespace linux_fence
