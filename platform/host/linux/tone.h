// The Linux machine's speaker: the PC speaker's input device, else the
// console's tone ioctl, else silence.
#pragma once

#include "platform/os2def.h"

APIRET LinuxToneStart(ULONG frequencyHz);
// Safe in a signal handler: it only writes to and closes what ToneStart opened.
void LinuxToneStop();
