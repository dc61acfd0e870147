// SPDX-License-Identifier: MIT
// The Linux machine's USB stack: the devices libudev sees, and a monitor of
// the kernel's device events per registration (rules in usb_events.h).
#pragma once

#include <string>

#include "platform/host/machine/machine.h"

// Every release of a gone device is done (device_release.h): the media
// that waited for them are looked at now.
void LinuxUsbReleasesDone();
// A disk fenced while its old medium's filesystems die: its medium is not
// looked at until the fence is lifted, when it is looked at again.
void LinuxUsbFence(const std::string& disk);
void LinuxUsbLift(const std::string& disk);

APIRET LinuxUsbDeviceCount(ULONG* count);
APIRET LinuxUsbOpenEvents(int* eventFd);
bool LinuxUsbReadEvents(int eventFd, UsbEvents* events);
void LinuxUsbCloseEvents(int eventFd);
