// SPDX-License-Identifier: MIT
// Sleeping and the speaker.
#pragma once

#include "platform/os2def.h"

// Returns NO_ERROR when the time has passed, or ERROR_INTERRUPT when a
// signal exception was handled first, which ends the sleep.
APIRET DosSleep(ULONG milliseconds);
APIRET DosBeep(ULONG frequencyHz, ULONG durationMs);
