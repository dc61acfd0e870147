// SPDX-License-Identifier: MIT
// What happens to each new drive: its root is probed with hard-error
// pop-ups off and, with -c, a drive whose root cannot be read is checked.
#include <cstdio>

#include "daemon/velmorand.h"
#include "messages/log_message.h"
#include "platform/command.h"
#include "platform/drives.h"
#include "rediscovery/refresh_drives.h"

void CheckNewDrive(char driveLetter, const char* rootPath) {
  // Never undone: a medium that cannot be read must come back as an error
  // code, not as a pop-up that waits for the user.
  (void)DosError(FERR_DISABLEHARDERR);

  FILESTATUS3 rootInfo;
  APIRET rc = DosQueryPathInfo(rootPath, FIL_STANDARD, &rootInfo, sizeof rootInfo);
  if (rc == NO_ERROR || !settings.checkDirty) return;

  std::snprintf(messageBuffer, sizeof messageBuffer, "Checking drive %c: \n", driveLetter);
  LogMessage(messageBuffer, settings.logName);
  std::snprintf(messageBuffer, sizeof messageBuffer, "chkdsk %c: /f >nul 2>nul", driveLetter);
  int checkResult = RunCommand(messageBuffer);
  if (checkResult != 0) {
    std::snprintf(messageBuffer, sizeof messageBuffer, "ERROR: chkdsk %c: /f returned rc %d\n", driveLetter,
                  checkResult);
  } else {
    std::snprintf(messageBuffer, sizeof messageBuffer, "Drive %c: checked. \n", driveLetter);
  }
  LogMessage(messageBuffer, settings.logName);
}
