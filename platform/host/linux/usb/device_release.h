// SPDX-License-Identifier: MIT
// The release of a USB device that went away, or of a disk whose medium
// left or changed, as one sequence on a thread of its own: the fence first,
// so that the old medium's filesystems cannot write onto the next one
// (media_fence.h); then the volumes' release (the volume manager's, as
// linux_machine.cc names it: every mount on their mount points undone, the
// mount points removed, the letters freed);
// then the fence's look once they are gone. When no release is pending any
// more, the USB stack looks at the media that waited for them.
#pragma once

#include <string>

namespace linux_usb {

// Queues the release of syspath (with or without /sys); never blocks, since
// the USB stack's read must not wait for the volume manager's lock.
void ReleaseGone(const std::string& syspath);

// Whether a release is queued or under way: a changed medium is looked at
// only once every release before it is done, since a partition still
// mounted keeps the kernel from reading the new medium's table.
bool ReleasesPending();

// Who releases a gone device's volumes (linux_machine.cc names the volume
// manager's), and whom the last release wakes (the USB stack names itself):
// so no arrow runs from here up to either.
void ReleaseVolumesWith(void (*release)(const std::string& syspath));
void WakeWhenReleased(void (*wake)());

}  // namespace linux_usb
