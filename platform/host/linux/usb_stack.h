// The Linux machine's USB stack: the devices libudev sees, and a monitor of
// the kernel's device events per registration (rules in usb_events.h).
#pragma once

#include <string>

#include "platform/host/machine/machine.h"

// Told, inside LinuxUsbReadEvents, each device that went away (its sysfs
// path, with or without /sys); it must not block.
void LinuxUsbSetGoneListener(void (*gone)(const std::string& syspath));

APIRET LinuxUsbDeviceCount(ULONG* count);
APIRET LinuxUsbOpenEvents(int* eventFd);
bool LinuxUsbReadEvents(int eventFd, UsbEvents* events);
void LinuxUsbCloseEvents(int eventFd);
