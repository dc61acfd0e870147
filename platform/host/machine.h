// The machine behind the operations: the USB stack, the volume manager, the
// drives and the speaker. The simulated machine is one implementation.
#pragma once

#include <string>

#include "platform/os2def.h"

struct MachineOps {
  // The code that the next call of an operation is to fail with, or 0. Also
  // how a machine that cannot be used at all shows itself.
  APIRET (*injectedFault)(const char* operation);
  void (*trace)(const std::string& line);
  // Holds the calling operation while a test or benchmark has it held.
  void (*holdPoint)(const char* operation);

  APIRET (*usbDeviceCount)(ULONG* count);
  APIRET (*usbRegister)(ULONG* notifyId, HEV addedSem, HEV removedSem);
  APIRET (*usbDeregister)(ULONG notifyId);
  ULONG (*rediscover)();  // the volume manager's error code
  ULONG (*driveMap)();
  APIRET (*queryRoot)(const char* path);
  void (*beep)(ULONG frequencyHz, ULONG durationMs);
  std::string (*pipeFolder)();
};

const MachineOps& Machine();
