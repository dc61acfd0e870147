// The drive map, the hard-error setting and the path probe.
#include "platform/drives.h"

#include <string>

#include "platform/host/host.h"
#include "platform/host/machine.h"

namespace {

std::string Letters(ULONG map) {
  std::string letters;
  for (int bit = 0; bit < 26; bit++) {
    if ((map >> bit) & 1) letters += static_cast<char>('A' + bit);
  }
  return letters.empty() ? "-" : letters;
}

}  // namespace

APIRET DosQueryCurrentDisk(ULONG* currentDrive, ULONG* driveMap) {
  Crossing crossing;
  ULONG map = Machine().driveMap();
  if (currentDrive != nullptr) *currentDrive = 3;
  if (driveMap != nullptr) *driveMap = map;
  Machine().trace("DosQueryCurrentDisk -> " + Letters(map) + " = 0");
  return NO_ERROR;
}

APIRET DosError(ULONG flags) {
  Crossing crossing;
  // No pop-ups exist here: a hard error always comes back as a code.
  Machine().trace("DosError " + std::to_string(flags) + " = 0");
  return NO_ERROR;
}

APIRET DosQueryPathInfo(const char* path, ULONG infoLevel, void* info, ULONG infoSize) {
  Crossing crossing;
  APIRET rc = NO_ERROR;
  if (infoLevel != FIL_STANDARD || infoSize < sizeof(FILESTATUS3) || info == nullptr) {
    rc = ERROR_INVALID_PARAMETER;
  } else {
    rc = Machine().queryRoot(path);
    if (rc == NO_ERROR) *static_cast<FILESTATUS3*>(info) = FILESTATUS3{};
  }
  Machine().trace(std::string("DosQueryPathInfo ") + path + " " + std::to_string(infoLevel) + " " +
                  std::to_string(infoSize) + " = " + std::to_string(rc));
  return rc;
}
