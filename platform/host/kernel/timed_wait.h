// SPDX-License-Identifier: MIT
// The timed wait under every blocking operation: until a descriptor is
// readable or a deadline has passed, taking signals as they arrive.
#pragma once

#include <cstdint>

enum class WaitResult { kReady, kTimedOut, kInterrupted };

// Waits until fd is readable (fd < 0: never) or the monotonic deadline in ns
// has passed (deadlineNs < 0: never), taking signals as they arrive. With
// stopOnSignal a signal taken ends the wait with kInterrupted.
WaitResult WaitReadable(int fd, std::int64_t deadlineNs, bool stopOnSignal);
std::int64_t DeadlineAfterMs(std::uint32_t milliseconds);
