// SPDX-License-Identifier: MIT
// The volume manager's rediscovery of removable media.
#include "platform/lvm.h"

#include <string>

#include "platform/host/instruments/instruments.h"
#include "platform/host/machine/machine.h"
#include "platform/host/kernel/crossing.h"

// Runs the machine's rediscovery and hands its code back through errorCode; an injected fault is
// looked up only afterwards, so it replaces the reported code and not the work done.
void Rediscover_PRMs(ULONG* errorCode) {
  Crossing crossing;
  HoldPoint("Rediscover_PRMs");
  ULONG code = Machine().rediscover();
  APIRET injected = OperationFault("Rediscover_PRMs");
  if (injected != NO_ERROR) code = injected;
  *errorCode = code;
  Trace("Rediscover_PRMs = " + std::to_string(code));
}
