// The USB stack's three calls, answered by the machine.
#include "platform/usbcalls.h"

#include <string>

#include "platform/host/host.h"
#include "platform/host/machine.h"

APIRET UsbQueryNumberDevices(ULONG* deviceCount) {
  Crossing crossing;
  APIRET rc = Machine().injectedFault("UsbQueryNumberDevices");
  ULONG count = 0;
  if (rc == NO_ERROR) rc = Machine().usbDeviceCount(&count);
  if (rc == NO_ERROR) *deviceCount = count;
  Machine().trace("UsbQueryNumberDevices -> " + std::to_string(count) + " = " + std::to_string(rc));
  return rc;
}

APIRET UsbRegisterChangeNotification(ULONG* notifyId, HEV addedSem, HEV removedSem) {
  Crossing crossing;
  APIRET rc = Machine().injectedFault("UsbRegisterChangeNotification");
  if (rc == NO_ERROR) rc = Machine().usbRegister(notifyId, addedSem, removedSem);
  Machine().trace("UsbRegisterChangeNotification " + std::to_string(addedSem) + " " +
                  std::to_string(removedSem) + " = " + std::to_string(rc));
  return rc;
}

APIRET UsbDeregisterNotification(ULONG notifyId) {
  Crossing crossing;
  APIRET rc = Machine().usbDeregister(notifyId);
  Machine().trace("UsbDeregisterNotification = " + std::to_string(rc));
  return rc;
}
