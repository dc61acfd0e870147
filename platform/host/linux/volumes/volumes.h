// SPDX-License-Identifier: MIT
// The Linux machine's volume manager: the filesystems on USB media, the
// letters they hold, their mounts under /media and the tables that keep them.
#pragma once

#include <string>
#include <vector>

#include "platform/host/linux/volumes/volume_rules.h"
#include "platform/os2def.h"

ULONG LinuxRediscover();
ULONG LinuxDriveMap();
APIRET LinuxQueryRoot(char letter);
// A device went away (its sysfs path): what of ours was on it is unmounted
// lazily, its mount points removed and its letters freed, at once.
void LinuxReleaseGone(const std::string& syspath);
// The devices the last pass found mounted by other programs, each as an
// entry without a letter whose state is kElsewhere and whose mount point is
// the other program's.
std::vector<linux_volumes::DriveEntry> LinuxOtherMounts();
