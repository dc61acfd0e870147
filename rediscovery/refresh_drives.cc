// SPDX-License-Identifier: MIT
// The rediscovery pass: ask the volume manager for new removable media and
// report every drive letter that came into use during that call.
#include "rediscovery/refresh_drives.h"

#include <cstdio>

#include "daemon/velmorand.h"
#include "messages/log_message.h"
#include "platform/drives.h"
#include "platform/lvm.h"
#include "platform/textio.h"
#include "platform/timing.h"

// Shared with the disk check, which formats its messages into it.
char messageBuffer[200];

void RefreshDrives() {
  LogMessage("Refreshing LVM.\n", settings.logName);
  if (!settings.noBeep) {
    (void)DosBeep(300, 100);
    (void)DosBeep(100, 100);
  }

  // The map before is read after the tones, right before the call, so that
  // only letters that the volume manager brings into use count as new.
  ULONG mapBefore = 0;
  ULONG mapAfter = 0;
  (void)DosQueryCurrentDisk(nullptr, &mapBefore);
  ULONG lvmError = 1;
  Rediscover_PRMs(&lvmError);
  if (lvmError != 0) {
    TextPrintf(StdErr(), "ERROR: Rediscover_PRMs returned %d\n", static_cast<int>(lvmError));
  }
  (void)DosQueryCurrentDisk(nullptr, &mapAfter);

  mapBefore >>= 2;  // bit 0 now stands for C:
  mapAfter >>= 2;
  for (int drive = 3; drive <= 26; drive++) {
    if ((mapAfter & 1) != 0 && (mapBefore & 1) == 0) {
      char letter = static_cast<char>('A' + drive - 1);
      char rootPath[4];
      std::snprintf(rootPath, sizeof rootPath, "%c:\\", letter);
      std::snprintf(messageBuffer, sizeof messageBuffer, "Device %s added.\n", rootPath);
      LogMessage(messageBuffer, settings.logName);
      CheckNewDrive(letter, rootPath);
    }
    mapBefore >>= 1;
    mapAfter >>= 1;
  }
}
