// SPDX-License-Identifier: MIT
// What happened to a drive, told as it happens: by the pass, the release of
// what went away, the disk check and the eject. Whoever listens (the
// control socket's monitors, the hooks) is told on the teller's thread and
// must never block it: a listener only queues the news.
#pragma once

#include <cstdint>
#include <string>

#include "platform/host/linux/volumes/volume_rules.h"
#include "platform/os2def.h"

namespace linux_volumes {

// kElsewhere: a device found mounted by another program, left alone.
enum class DriveEvent { kAnnounced, kChecked, kMounted, kFailed, kReleased, kEjected, kElsewhere };

// The event's name as the monitor, the JSON and the hooks give it.
const char* DriveEventName(DriveEvent event);
// The event of a name, false for any other text.
bool DriveEventOfName(const std::string& name, DriveEvent* event);

struct DriveNews {
  DriveEvent event = DriveEvent::kAnnounced;
  DriveEntry entry;
  // failed: the volume manager's error code; checked: chkdsk's exit code.
  int code = 0;
  std::int64_t timeMs = 0;  // the wall clock, milliseconds since 1970
};

using DriveNewsListener = void (*)(const DriveNews& news);
// Adds a listener (once: a second call with the same one does nothing).
void ListenToDriveNews(DriveNewsListener listener);
// Whether anyone in this process listens.
bool DriveNewsHeard();

// Tells every listener; the time is taken here.
void TellDriveNews(DriveEvent event, const DriveEntry& entry, int code = 0);

}  // namespace linux_volumes
