// SPDX-License-Identifier: MIT
// How the Linux machine reads sysfs: its attributes, the device numbers, the
// node of a block device, the USB device a block device lies below, and the
// removable block devices a pass looks at. Every wing reads sysfs here.
//
// A syspath keeps the kernel's name (/sys/devices/...) whatever the root:
// the root (SetRoot) only says where those paths are read, so that a test can
// point the readers at a recorded tree without root or a device.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace linux_sysfs {

// The kernel writes an attribute in one page at most: anything longer is
// not an attribute, and is read as unreadable.
constexpr std::size_t kValueMax = 4096;

// The folder sysfs is read in: "/sys" unless a test set another. Returns
// the root it replaces; "" sets "/sys" again.
std::string SetRoot(const std::string& root);
std::string Root();

// "/sys/devices/...", whether devpath is udev's (with or without the /sys
// in front) or already a syspath.
std::string Syspath(const std::string& devpath);
// The last name of a syspath: sdb1, 2-1.4.
std::string KernelName(const std::string& syspath);

// An attribute without its line end and trailing blanks; "" when it cannot
// be read, is not a regular file, or is longer than kValueMax.
std::string Value(const std::string& syspath);
// As Value, with only the one line end the kernel adds dropped: a serial
// number as the device gave it.
std::string ValueAsGiven(const std::string& syspath);
// As Value, for a kernel attribute outside sysfs (/proc/PID/comm), read
// where it is, whatever the root.
std::string AttributeFile(const std::string& path);
// The rule both readers share, over the bytes read: the line end (and with
// blanks, the trailing blanks) dropped. Longer than kValueMax is "".
std::string TrimmedValue(std::string_view bytes, bool blanks);

// Whether a syspath exists (not followed at its last name), may be written.
bool Exists(const std::string& syspath);
bool Writable(const std::string& syspath);
// Writes value (with its line end, where the attribute wants one) to an
// attribute; false with errno set when it is not taken whole.
bool Write(const std::string& syspath, const std::string& value);

// The device numbers in a `dev` attribute's text, "major:minor" in decimal
// as the kernel writes it: nothing else around them, no sign, no leading
// zero, each within the kernel's range. false, and 0, for anything else.
bool ParseDeviceNumbers(std::string_view text, dev_t* number);
// The numbers of the device at syspath (its dev attribute), 0 when it has none.
dev_t NumberOf(const std::string& syspath);
// The size of a block device: its size attribute, in 512-byte sectors.
std::uint64_t SizeBytes(const std::string& syspath);

// The node of a block device by its kernel name: the kernel writes a '/'
// of the node's path as '!' (cciss!c0d0 is /dev/cciss/c0d0).
std::string NodeOf(const std::string& kernelName);

// A block device's folder by its kernel name (/sys/class/block/NAME) or by
// its numbers (/sys/dev/block/MAJOR:MINOR); "" where there is none.
std::string DeviceFolderByName(const std::string& kernelName);
std::string DeviceFolderByNumber(dev_t number);
// The partitions of a disk: the folders in it named after it that are
// partitions.
std::vector<std::string> PartitionsOf(const std::string& disk);

// The names in a sysfs folder (a device's slaves/, /sys/class/block), but
// . and ..; none where it cannot be read.
std::vector<std::string> NamesIn(const std::string& syspath);

// A USB device's kernel name: bus, dash, port path (2-1, 2-1.4.2).
bool IsUsbDeviceName(std::string_view name);
// The folder of the USB device a syspath lies below, the deepest component
// named as one; "" for none. By the names alone, for the rules that read
// nothing (an interface, 2-1:1.0, is not a device).
std::string UsbDeviceByName(const std::string& syspath);
// As UsbDeviceByName, where that folder's subsystem is usb: the USB device
// (not an interface, not a root hub) a block device lies below, or "".
std::string UsbDeviceAbove(const std::string& syspath);

// What sysfs shows of the USB device a block device lies below; all empty
// for a device on no USB device (a loop device).
struct UsbIds {
  std::string vendorProduct;  // 0781:5567
  std::string serial;         // as Value reads it
};
UsbIds UsbIdsOf(const std::string& syspath);

// The USB devices' block devices count, and loop devices only when the loop
// test setting allows them. ancestorSubsystems: the subsystem of the device
// and of each of its parents in sysfs.
bool IsRemovableMedia(const std::string& kernelName, const std::vector<std::string>& ancestorSubsystems,
                      bool loopMediaAllowed);

// A block device a pass may give a letter to, as sysfs shows it.
struct BlockDevice {
  std::string name;  // kernel name: sdb1
  std::string node;  // NodeOf(name): not looked at here
  std::string syspath;
  std::string usbDevice;  // the USB device it lies below; "" for a loop device
  dev_t number = 0;
  std::uint64_t sizeBytes = 0;
};

// The whole disks without a partition table and the partitions of the
// removable media (IsRemovableMedia), in the order sysfs lists them: only
// those with a medium (a size), with well-formed numbers, and whose SCSI
// device is not offline (a disk fenced while its old medium's filesystems
// die). OS2_LINUX_LOOP_MEDIA, a test setting: "1" lets every loop device
// count, a folder only those whose backing file lies in it.
std::vector<BlockDevice> RemovableBlockDevices();
// The same over the given disks' folders alone (each disk and its
// partitions), as the pass reads again what events touched; a disk gone
// gives nothing.
std::vector<BlockDevice> RemovableBlockDevicesOn(const std::vector<std::string>& disks);

}  // namespace linux_sysfs
