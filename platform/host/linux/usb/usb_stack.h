// SPDX-License-Identifier: MIT
// The Linux machine's USB stack: the devices libudev sees, and a monitor of
// the kernel's device events per registration (rules in usb_events.h).
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/host/machine/machine.h"

struct udev;
struct udev_monitor;

APIRET LinuxUsbDeviceCount(ULONG* count);
APIRET LinuxUsbOpenEvents(int* eventFd);
bool LinuxUsbReadEvents(int eventFd, UsbEvents* events);
void LinuxUsbCloseEvents(int eventFd);
// Has the kernel pass on to a socket of its uevents (the "kernel" source,
// without udevd) only those of the usb and block subsystems; false where
// the filter cannot be attached.
bool LinuxUsbFilterKernelEvents(int socket);
// The stack's monitor of source ("udev" or "kernel"), receiving: the usb
// and block subsystems' events, the kernel's own filtered as above; nullptr
// (errno set where the library says why) where it cannot be made.
udev_monitor* LinuxUsbMonitor(udev* context, const char* source);

// Who hears of the block devices' uevents (the volume manager's snapshot,
// as linux_machine.cc names it), so that no arrow runs from here up to it:
// the stack listens or no longer; a block device's uevent came (its sysfs
// path, its action, its device number or 0); events were lost (the socket's buffer overran).
struct BlockNews {
  void (*listening)(bool listening) = nullptr;
  void (*touched)(const std::string& syspath, const std::string& action, dev_t number) = nullptr;
  void (*lost)() = nullptr;
};
void LinuxUsbTellBlockNews(const BlockNews& news);
// Reads what the sockets hold now, before a pass looks, so that every
// uevent already sent is told; the events themselves are taken at the
// stream's next read, which is made due at once.
void LinuxUsbDrainForPass();
