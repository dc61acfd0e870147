// SPDX-License-Identifier: MIT
// The Linux machine's USB stack: the devices libudev sees, and a monitor of
// the kernel's device events per registration (rules in usb_events.h).
#pragma once

#include <string>

#include "platform/host/machine/machine.h"

// Told, inside LinuxUsbReadEvents, each device that went away (its sysfs
// path, with or without /sys); it must not block.
void LinuxUsbSetGoneListener(void (*gone)(const std::string& syspath));
// The listener has released one device it was given. A changed medium is
// looked at only once every release before it is done, since a partition
// still mounted keeps the kernel from reading the new medium's table.
void LinuxUsbReleaseDone();
// A disk fenced while its old medium's filesystems die: its medium is not
// looked at until the fence is lifted, when it is looked at again.
void LinuxUsbFence(const std::string& disk);
void LinuxUsbLift(const std::string& disk);

APIRET LinuxUsbDeviceCount(ULONG* count);
APIRET LinuxUsbOpenEvents(int* eventFd);
bool LinuxUsbReadEvents(int eventFd, UsbEvents* events);
void LinuxUsbCloseEvents(int eventFd);
