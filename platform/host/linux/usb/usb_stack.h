// SPDX-License-Identifier: MIT
// The Linux machine's USB stack: the devices libudev sees, and a monitor of
// the kernel's device events per registration (rules in usb_events.h).
#pragma once

#include <string>

#include "platform/host/machine/machine.h"

APIRET LinuxUsbDeviceCount(ULONG* count);
APIRET LinuxUsbOpenEvents(int* eventFd);
bool LinuxUsbReadEvents(int eventFd, UsbEvents* events);
void LinuxUsbCloseEvents(int eventFd);
