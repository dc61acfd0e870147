// SPDX-License-Identifier: MIT
// The drive map, the hard-error setting and the path probe.
#include "platform/drives.h"

#include <string>

#include "platform/host/instruments/instruments.h"
#include "platform/host/kernel/crossing.h"
#include "platform/host/kernel/drive_letter.h"
#include "platform/host/machine/machine.h"

namespace {

// Only root paths "X:\" (or "X:") are answered by a machine.
APIRET QueryPath(const char* path) {
  char letter = ParseDriveLetter(std::string_view(path).substr(0, 2));
  if (letter == '\0') return ERROR_INVALID_DRIVE;
  if (!(path[2] == '\0' || (path[2] == '\\' && path[3] == '\0'))) return ERROR_PATH_NOT_FOUND;
  return Machine().queryRoot(letter);
}

}  // namespace

APIRET DosQueryCurrentDisk(ULONG* currentDrive, ULONG* driveMap) {
  Crossing crossing;
  ULONG map = Machine().driveMap();
  if (currentDrive != nullptr) *currentDrive = 3;
  if (driveMap != nullptr) *driveMap = map;
  if (Tracing()) Trace("DosQueryCurrentDisk -> " + DriveLetters(map) + " = 0");
  return NO_ERROR;
}

APIRET DosError(ULONG flags) {
  Crossing crossing;
  // No pop-ups exist here: a hard error always comes back as a code.
  Trace("DosError " + std::to_string(flags) + " = 0");
  return NO_ERROR;
}

APIRET DosQueryPathInfo(const char* path, ULONG infoLevel, void* info, ULONG infoSize) {
  Crossing crossing;
  APIRET rc = NO_ERROR;
  if (infoLevel != FIL_STANDARD || infoSize < sizeof(FILESTATUS3) || info == nullptr) {
    rc = ERROR_INVALID_PARAMETER;
  } else {
    rc = QueryPath(path);
    if (rc == NO_ERROR) *static_cast<FILESTATUS3*>(info) = FILESTATUS3{};
  }
  Trace(std::string("DosQueryPathInfo ") + path + " " + std::to_string(infoLevel) + " " +
        std::to_string(infoSize) + " = " + std::to_string(rc));
  return rc;
}
