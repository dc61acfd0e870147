// SPDX-License-Identifier: MIT
// The hooks: the programs in the hooks folder (/etc/velmorand/hooks.d), run
// after each mount and each release of a drive, in the order of their
// names, with the drive's record in their environment (VELMORAND_EVENT,
// VELMORAND_LETTER, ...). They run one at a time, in the order of the
// events, on a thread of their own: the pass, the announcement and the next
// attach never wait for one.
#pragma once

#include "platform/host/linux/volumes/volume_manager.h"

namespace linux_control {

// How many events may wait for the hooks; the news past them is dropped,
// with a line on standard error.
constexpr std::size_t kHookQueue = 256;

// A DriveNewsListener: queues mounted, released and ejected news for the hooks.
void QueueForHooks(const linux_volumes::DriveNews& news);

// Waits until every queued event's hooks have run (for the tests and the
// daemon's end); false when that took longer than seconds.
bool HooksIdle(int seconds);

}  // namespace linux_control
