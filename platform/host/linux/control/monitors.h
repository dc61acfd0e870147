// SPDX-License-Identifier: MIT
// The control socket's monitors: each client that asked `monitor` gets the
// drives' news as it comes, from a bounded queue of its own. The teller
// never waits for a monitor; one that does not read is dropped.
#pragma once

#include "platform/host/linux/volumes/volume_manager.h"

namespace linux_control {

// How many events a monitor may have waiting before it is dropped.
constexpr std::size_t kMonitorQueue = 64;

// A DriveNewsListener: queues the news for every monitor.
void QueueForMonitors(const linux_volumes::DriveNews& news);

// How many monitors are being served now.
std::size_t MonitorCount();

// Serves the monitor on fd until the client goes, the daemon stops
// (stop readable: "stopped") or the client falls behind ("dropped").
// uid names the client in the diagnostic line of a drop.
void ServeMonitor(int fd, bool json, int stop, unsigned uid);

}  // namespace linux_control
