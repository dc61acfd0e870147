// The main routine: start-up in its fixed order, the event loop, shutdown,
// and the break handler that turns a signal into the stop request.
#include <cstdio>

#include "daemon/command_line.h"
#include "daemon/velmorand.h"
#include "messages/log_message.h"
#include "platform/exceptions.h"
#include "platform/process.h"
#include "platform/semaphores.h"
#include "platform/textio.h"
#include "platform/timing.h"
#include "platform/usbcalls.h"
#include "rediscovery/refresh_drives.h"
#include "velmorand_version.h"

Settings settings;
volatile std::int32_t stopRequested = 0;

ULONG BreakHandler(EXCEPTIONREPORTRECORD* report, EXCEPTIONREGISTRATIONRECORD* /*registration*/,
                   CONTEXTRECORD* /*context*/, void* /*reserved*/) {
  if (report->ExceptionNum != XCPT_SIGNAL) return XCPT_CONTINUE_SEARCH;
  APIRET rc = DosAcknowledgeSignalException(XCPT_SIGNAL_BREAK);
  if (rc != NO_ERROR) {
    TextPrintf(StdErr(), "ERROR: DosAcknowledgeSignalException: return code = %u\n", rc);
    return 1;
  }
  TextPrintf(StdOut(), "Terminating program\n");
  stopRequested = 1;
  return XCPT_CONTINUE_EXECUTION;
}

static int StartAndRun(int argc, char** argv) {
  ULONG deviceCount = 0;
  APIRET rc = UsbQueryNumberDevices(&deviceCount);
  if (rc != NO_ERROR) {
    TextPrintf(StdErr(), "ERROR: can`t query number devices, rc=%d", static_cast<int>(rc));
    return kExitStartFailed;
  }

  TextPrintf(StdOut(), "VELMORAND version " VELMORAND_VERSION "\n");
  switch (ApplyCommandLine(argc, argv)) {
    case CommandLine::kRun: break;
    case CommandLine::kHelp: return kExitStopped;
    case CommandLine::kRejected: return kExitBadCommandLine;
  }

  if (deviceCount != 0 && settings.refreshAtStartup) RefreshDrives();

  HEV deviceAddedSem = 0;
  HEV deviceRemovedSem = 0;
  if (DosCreateEventSem(nullptr, &deviceAddedSem, DC_SEM_SHARED | DCE_AUTORESET, 0) != NO_ERROR) {
    TextPrintf(StdErr(), "ERROR: Can`t create event sem.\n");
    return kExitStartFailed;
  }
  if (DosCreateEventSem(nullptr, &deviceRemovedSem, DCE_AUTORESET, 0) != NO_ERROR) {
    TextPrintf(StdErr(), "ERROR: Can`t create event sem.\n");
    return kExitStartFailed;
  }

  // A failed registration is reported and not acted upon otherwise: the
  // loop then waits for posts that never come, until a break.
  ULONG notifyId = 0;
  rc = UsbRegisterChangeNotification(&notifyId, deviceAddedSem, deviceRemovedSem);
  if (rc != NO_ERROR) {
    TextPrintf(StdErr(), "ERROR: UsbRegisterChangeNotification returned %d\n", static_cast<int>(rc));
  }

  LogMessage("VELMORAND started. Waitig for the event.\n", settings.logName);

  for (;;) {
    if (stopRequested) break;
    (void)DosWaitEventSem(deviceAddedSem, SEM_INDEFINITE_WAIT);
    if (stopRequested) break;
    // A negative -t value means no settle delay, not one of 49 days. A
    // break cuts the delay short; the pass still runs.
    (void)DosSleep(settings.waitMs < 0 ? 0 : static_cast<ULONG>(settings.waitMs));
    RefreshDrives();
  }

  (void)UsbDeregisterNotification(notifyId);
  (void)DosCloseEventSem(deviceRemovedSem);
  (void)DosCloseEventSem(deviceAddedSem);
  return kExitStopped;
}

int VelmorandMain(int argc, char** argv) {
  EXCEPTIONREGISTRATIONRECORD registration{};
  registration.prev_structure = nullptr;
  registration.ExceptionHandler = BreakHandler;
  APIRET rc = DosSetExceptionHandler(&registration);
  if (rc != NO_ERROR) {
    TextPrintf(StdErr(), "ERROR: DosSetExceptionHandler error: return code = %u\n", rc);
    return kExitStartFailed;
  }
  int exitCode = StartAndRun(argc, argv);
  (void)DosUnsetExceptionHandler(&registration);
  return exitCode;
}
