// The volume manager's rediscovery of removable media.
#include "platform/lvm.h"

#include <string>

#include "platform/host/host.h"
#include "platform/host/machine.h"

void Rediscover_PRMs(ULONG* errorCode) {
  Crossing crossing;
  Machine().holdPoint("Rediscover_PRMs");
  ULONG code = Machine().rediscover();
  APIRET injected = Machine().injectedFault("Rediscover_PRMs");
  if (injected != NO_ERROR) code = injected;
  *errorCode = code;
  Machine().trace("Rediscover_PRMs = " + std::to_string(code));
}
