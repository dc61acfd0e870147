// SPDX-License-Identifier: MIT
// Sleeping and tones. Both take signals as they arrive; a tone goes on to
// the end of its time. The machine only starts and stops a tone.
#include "platform/timing.h"

#include <atomic>
#include <string>

#include "platform/host/instruments/instruments.h"
#include "platform/host/machine/machine.h"
#include "platform/host/kernel/crossing.h"
#include "platform/host/kernel/timed_wait.h"
#include "platform/host/kernel/process_end.h"

namespace {

std::atomic<bool> toneSounding{false};

}  // namespace

// A signal taken during the sleep ends it, as it ends a semaphore wait: a
// stop request must not wait out a long settle delay.
APIRET DosSleep(ULONG milliseconds) {
  Crossing crossing;
  Trace("DosSleep " + std::to_string(milliseconds) + " ...");
  if (WaitReadable(-1, DeadlineAfterMs(milliseconds), true) == WaitResult::kInterrupted)
    return ERROR_INTERRUPT;
  return NO_ERROR;
}

APIRET DosBeep(ULONG frequencyHz, ULONG durationMs) {
  Crossing crossing;
  if (frequencyHz < 37 || frequencyHz > 32767) return ERROR_INVALID_PARAMETER;
  Trace("DosBeep " + std::to_string(frequencyHz) + " " + std::to_string(durationMs) + " ...");
  std::int64_t deadline = DeadlineAfterMs(durationMs);
  // A speaker that cannot sound still takes the tone's time.
  APIRET rc = Machine().toneStart(frequencyHz);
  toneSounding = rc == NO_ERROR;
  (void)WaitReadable(-1, deadline, false);
  SilenceSpeaker();
  return NO_ERROR;
}

void SilenceSpeaker() {
  if (toneSounding.exchange(false)) Machine().toneStop();
}
