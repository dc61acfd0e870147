// Sleeping and tones. Both take signals as they arrive and go on to the end
// of their time.
#include "platform/timing.h"

#include <string>

#include "platform/host/host.h"
#include "platform/host/machine.h"

APIRET DosSleep(ULONG milliseconds) {
  Crossing crossing;
  Machine().trace("DosSleep " + std::to_string(milliseconds) + " ...");
  (void)WaitReadable(-1, DeadlineAfterMs(milliseconds), false);
  return NO_ERROR;
}

APIRET DosBeep(ULONG frequencyHz, ULONG durationMs) {
  Crossing crossing;
  if (frequencyHz < 37 || frequencyHz > 32767) return ERROR_INVALID_PARAMETER;
  Machine().beep(frequencyHz, durationMs);
  return NO_ERROR;
}
