// SPDX-License-Identifier: MIT
// What must happen before the process ends, whichever way it ends: by a
// signal nobody took, or by the main routine's return.
#pragma once

// Stops a tone that is sounding (timing.cc).
void SilenceSpeaker();

// Writes out what standard output and standard error still hold (textio.cc).
void FlushStandardStreams();
