// Sleeping and the speaker.
#pragma once

#include "platform/os2def.h"

APIRET DosSleep(ULONG milliseconds);
APIRET DosBeep(ULONG frequencyHz, ULONG durationMs);
