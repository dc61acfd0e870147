// SPDX-License-Identifier: MIT
// Fuzzes the sysfs readers. The input is parsed as a dev attribute, trimmed
// as a value, walked as a device path, and then split at 0xFF bytes into the
// attributes of a stick in a small tree (dev, size, the SCSI state, the USB
// IDs and serial) that the removable-device list and the USB readers read.
// Whatever the bytes: a dev parse gives back exactly what the kernel would
// have written, a value is within a page and is what was read less its line
// end, a USB device is a whole component of its path, and the list only
// holds devices with a size and well-formed numbers.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host/linux/sysfs.h"
#include "tests/fuzz/finding.h"

namespace {

namespace fs = std::filesystem;

const std::string kStick = "/sys/devices/pci0000:00/0000:00:14.0/usb2/2-1";
const std::string kDisk = kStick + "/2-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb";

std::string root;

void Put(const std::string& syspath, std::string_view bytes) {
  std::ofstream(root + syspath.substr(4), std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void Link(const std::string& syspath, const std::string& target) {
  fs::create_symlink(target, root + syspath.substr(4));
}

void CheckDeviceNumbers(std::string_view text) {
  dev_t number = 1;
  if (!linux_sysfs::ParseDeviceNumbers(text, &number)) {
    if (number != 0) Finding("a refused dev attribute left a number");
    return;
  }
  if (major(number) > 4095 || minor(number) > 1048575) Finding("a device number out of the kernel's range");
  if (std::to_string(major(number)) + ":" + std::to_string(minor(number)) != text)
    Finding("a dev attribute taken that the kernel does not write");
}

void CheckTrimmed(std::string_view bytes) {
  for (bool blanks : {false, true}) {
    std::string value = linux_sysfs::TrimmedValue(bytes, blanks);
    if (value.size() > linux_sysfs::kValueMax) Finding("a value longer than a page");
    if (bytes.size() > linux_sysfs::kValueMax && !value.empty()) Finding("more than a page read as a value");
    if (bytes.substr(0, value.size()) != value) Finding("a value that is not what was read");
    std::string_view rest = bytes.substr(value.size());
    if (bytes.size() <= linux_sysfs::kValueMax) {
      if (!blanks && !(rest.empty() || rest == "\n")) Finding("more than the line end dropped");
      if (blanks && rest.find_first_not_of("\n ") != std::string_view::npos)
        Finding("more than blanks dropped");
      if (blanks && !value.empty() && (value.back() == '\n' || value.back() == ' '))
        Finding("a trailing blank kept");
    }
  }
}

void CheckPath(const std::string& path) {
  std::string device = linux_sysfs::UsbDeviceByName(path);
  if (device.empty()) return;
  if (path.compare(0, device.size(), device) != 0 ||
      (path.size() > device.size() && path[device.size()] != '/'))
    Finding("a USB device that is not a whole component of its path");
  if (!linux_sysfs::IsUsbDeviceName(linux_sysfs::KernelName(device)))
    Finding("a USB device not named as one");
  std::string node = linux_sysfs::NodeOf(linux_sysfs::KernelName(path));
  if (!node.starts_with("/dev/") || node.find('!') != std::string::npos) Finding("a node with a '!'");
}

// The tree read: a stick on a root hub, its interface and its one disk.
void MakeTree() {
  char folder[] = "/tmp/velmorand-sysfs-fuzz-XXXXXX";
  if (mkdtemp(folder) == nullptr) Finding("no folder for the tree");
  root = folder;
  fs::create_directories(root + kDisk.substr(4));
  fs::create_directories(root + "/class/block");
  Link(kStick + "/subsystem", "../../../../../bus/usb");
  Link(kDisk + "/device", "../../../6:0:0:0");
  Link("/sys/class/block/sdb", "../.." + kDisk.substr(4));
  (void)linux_sysfs::SetRoot(root);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  MakeTree();
  std::atexit([] { fs::remove_all(root); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  CheckDeviceNumbers(input);
  CheckTrimmed(input);
  CheckPath(std::string(input));

  // dev, size, state, idVendor, idProduct, serial: the last takes the rest.
  std::vector<std::string_view> fields;
  std::string_view rest = input;
  for (std::size_t end; fields.size() < 5 && (end = rest.find('\xff')) != rest.npos;
       rest.remove_prefix(end + 1))
    fields.push_back(rest.substr(0, end));
  fields.push_back(rest);
  fields.resize(6);
  Put(kDisk + "/dev", fields[0]);
  Put(kDisk + "/size", fields[1]);
  Put(kDisk + "/../../state", fields[2]);
  Put(kStick + "/idVendor", fields[3]);
  Put(kStick + "/idProduct", fields[4]);
  Put(kStick + "/serial", fields[5]);

  for (const linux_sysfs::BlockDevice& d : linux_sysfs::RemovableBlockDevices()) {
    if (d.syspath != kDisk || d.name != "sdb" || d.node != "/dev/sdb" || d.usbDevice != kStick)
      Finding("a device that is not the tree's");
    if (d.number == 0 || d.sizeBytes == 0) Finding("a device without numbers or a size");
    dev_t number = 0;
    if (!linux_sysfs::ParseDeviceNumbers(linux_sysfs::TrimmedValue(fields[0], true), &number) ||
        number != d.number)
      Finding("numbers that are not the dev attribute's");
    if (linux_sysfs::TrimmedValue(fields[2], true) == "offline") Finding("an offline disk listed");
  }
  linux_sysfs::UsbIds ids = linux_sysfs::UsbIdsOf(kDisk);
  std::string serial = linux_sysfs::ValueAsGiven(kStick + "/serial");
  if (ids.serial.size() > linux_sysfs::kValueMax || serial.size() > linux_sysfs::kValueMax ||
      ids.vendorProduct.size() > 2 * linux_sysfs::kValueMax + 1) {
    Finding("a USB string longer than a page");
  }
  if (!ids.vendorProduct.empty() && ids.serial != linux_sysfs::TrimmedValue(fields[5], true))
    Finding("a serial that is not the one read");
  if (serial != linux_sysfs::TrimmedValue(fields[5], false))
    Finding("a serial as given that is not the one read");
  return 0;
}
