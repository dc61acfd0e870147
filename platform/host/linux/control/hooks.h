// SPDX-License-Identifier: MIT
// The hooks: the programs in the machine's hooks folder (on the Linux
// machine /etc/velmorand/hooks.d, on a simulated one FOLDER/hooks.d), run
// after each mount and each release of a drive, in the order of their
// names, with the drive's record in their environment (VELMORAND_EVENT,
// VELMORAND_LETTER, ...). They run one at a time, in the order of the
// events, on a thread of their own: the pass, the announcement and the next
// attach never wait for one.
#pragma once

#include <string>

#include "platform/host/linux/volumes/volume_manager.h"

namespace linux_control {

// Where a machine keeps its hooks and how they run, asked afresh for each
// event: the Linux machine's from its settings file, until a machine
// names its own.
struct HookRules {
  bool run = true;
  std::string folder;
  std::string user;   // the user they run as; empty: the daemon's own
  int timeLimit = 0;  // seconds
};
void UseHookRules(HookRules (*rules)());
HookRules LinuxHookRules();

// How many events may wait for the hooks; the news past them is dropped,
// with a line on standard error.
constexpr std::size_t kHookQueue = 256;

// A DriveNewsListener: queues mounted, released and ejected news for the hooks.
void QueueForHooks(const linux_volumes::DriveNews& news);

// Waits until every queued event's hooks have run (for the tests and the
// daemon's end); false when that took longer than seconds.
bool HooksIdle(int seconds);

}  // namespace linux_control
