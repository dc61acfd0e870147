// SPDX-License-Identifier: MIT
// The USB stack: device count and change notification.
#pragma once

#include "platform/os2def.h"

APIRET UsbQueryNumberDevices(ULONG* deviceCount);
// Until deregistration the stack posts addedSem on every attach and
// removedSem on every detach.
APIRET UsbRegisterChangeNotification(ULONG* notifyId, HEV addedSem, HEV removedSem);
APIRET UsbDeregisterNotification(ULONG notifyId);
