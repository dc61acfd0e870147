// SPDX-License-Identifier: MIT
// The Linux machine's speaker: the PC speaker's input device, else the
// console's tone ioctl, else silence.
#pragma once

#include "platform/os2def.h"

APIRET LinuxToneStart(ULONG frequencyHz);
// Only writes to and closes what ToneStart opened; the platform also calls it
// on the way out of a process that a signal ends.
void LinuxToneStop();
