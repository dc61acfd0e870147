// SPDX-License-Identifier: MIT
// The drive map, the path probe and the hard-error setting.
#pragma once

#include "platform/os2def.h"

// Drive number n (1 = A:, 26 = Z:) is in use when bit n - 1 of the map is set.
APIRET DosQueryCurrentDisk(ULONG* currentDrive, ULONG* driveMap);

constexpr ULONG FERR_DISABLEHARDERR = 0x0000;
constexpr ULONG FERR_ENABLEHARDERR = 0x0001;
constexpr ULONG FERR_DISABLEEXCEPTION = 0x0002;
APIRET DosError(ULONG flags);

constexpr ULONG FIL_STANDARD = 1;

struct FDATE {
  std::uint16_t packed;
};
struct FTIME {
  std::uint16_t packed;
};
struct FILESTATUS3 {
  FDATE fdateCreation;
  FTIME ftimeCreation;
  FDATE fdateLastAccess;
  FTIME ftimeLastAccess;
  FDATE fdateLastWrite;
  FTIME ftimeLastWrite;
  ULONG cbFile;
  ULONG cbFileAlloc;
  ULONG attrFile;
};
static_assert(sizeof(FILESTATUS3) == 24);

APIRET DosQueryPathInfo(const char* path, ULONG infoLevel, void* info, ULONG infoSize);
