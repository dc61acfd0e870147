// SPDX-License-Identifier: MIT
// How the Linux machine reads sysfs, against the recorded trees of
// tests/sysfs (a stick, a superfloppy, an empty card reader, a multi-slot
// reader, an optical drive) and against files made to break the readers:
// which block devices a pass looks at, what it learns of their USB device,
// and how each attribute is read. No root, no device.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/host/linux/sysfs.h"

namespace {

namespace fs = std::filesystem;

const std::string kTrees = std::string(SOURCE_FOLDER) + "/tests/sysfs/";
const std::string kController = "/sys/devices/pci0000:00/0000:00:14.0";

// Reads sysfs in root for as long as it lives.
class SysfsAt {
 public:
  explicit SysfsAt(const std::string& root) : before_(linux_sysfs::SetRoot(root)) {}
  SysfsAt(const SysfsAt&) = delete;
  SysfsAt& operator=(const SysfsAt&) = delete;
  ~SysfsAt() { linux_sysfs::SetRoot(before_); }

 private:
  std::string before_;
};

std::string Numbers(dev_t number) {
  return std::to_string(major(number)) + ":" + std::to_string(minor(number));
}

// What a pass learns of each block device from sysfs, a line each, by name:
// name, node, numbers, size, the USB device's port path, its IDs, and its
// serial as the letters' key takes it (between bars).
std::vector<std::string> Gathered() {
  std::vector<std::string> lines;
  for (const linux_sysfs::BlockDevice& d : linux_sysfs::RemovableBlockDevices()) {
    linux_sysfs::UsbIds ids = linux_sysfs::UsbIdsOf(d.syspath);
    std::string port = d.usbDevice.empty() ? "-" : linux_sysfs::KernelName(d.usbDevice);
    std::string key = d.usbDevice.empty() ? "" : linux_sysfs::ValueAsGiven(d.usbDevice + "/serial");
    lines.push_back(d.name + " " + d.node + " " + Numbers(d.number) + " " + std::to_string(d.sizeBytes) +
                    " " + port + " " + ids.vendorProduct + " " + ids.serial + " |" + key + "|");
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

TEST(LinuxSysfs, TheGatherFindsTheMediaOfEachLayout) {
  struct Case {
    const char* tree;
    const char* loopMedia;  // OS2_LINUX_LOOP_MEDIA, nullptr: unset
    std::vector<std::string> gathered;
  };
  const std::vector<Case> cases = {
      // Partitions serve their disk; the machine's virtio disk and a loop
      // device are no media.
      {"stick",
       nullptr,
       {"sdb1 /dev/sdb1 8:17 104857600 2-1 0781:5581 4C530001230101119543 |4C530001230101119543|",
        "sdb2 /dev/sdb2 8:18 15270412288 2-1 0781:5581 4C530001230101119543 |4C530001230101119543|"}},
      // The loop test setting lets the loop device count, on no USB device.
      {"stick",
       "1",
       {"loop0 /dev/loop0 7:0 1048576 -   ||",
        "sdb1 /dev/sdb1 8:17 104857600 2-1 0781:5581 4C530001230101119543 |4C530001230101119543|",
        "sdb2 /dev/sdb2 8:18 15270412288 2-1 0781:5581 4C530001230101119543 |4C530001230101119543|"}},
      // Or with its backing file in the folder named, and only then.
      {"stick",
       "/var/tmp",
       {"loop0 /dev/loop0 7:0 1048576 -   ||",
        "sdb1 /dev/sdb1 8:17 104857600 2-1 0781:5581 4C530001230101119543 |4C530001230101119543|",
        "sdb2 /dev/sdb2 8:18 15270412288 2-1 0781:5581 4C530001230101119543 |4C530001230101119543|"}},
      {"stick",
       "/tmp",
       {"sdb1 /dev/sdb1 8:17 104857600 2-1 0781:5581 4C530001230101119543 |4C530001230101119543|",
        "sdb2 /dev/sdb2 8:18 15270412288 2-1 0781:5581 4C530001230101119543 |4C530001230101119543|"}},
      // The whole disk, of a stick without a serial: its key is its port.
      {"superfloppy", nullptr, {"sdc /dev/sdc 8:32 520093696 1-2 090c:1000  ||"}},
      // No card, no size: nothing to look at until one comes.
      {"empty_reader", nullptr, {}},
      // The reader's IDs, not its hub's; neither the empty slot nor the
      // offline one.
      {"multi_lun",
       nullptr,
       {"sdf1 /dev/sdf1 8:81 7947157504 2-1.4 058f:6366 058F63666485 |058F63666485|",
        "sdh /dev/sdh 8:112 16777216 2-1.4 058f:6366 058F63666485 |058F63666485|"}},
      // The blanks that end a serial are kept for the key alone.
      {"optical", nullptr, {"sr0 /dev/sr0 11:0 681574400 2-2 13fd:0840 DEF10A9B5A15 |DEF10A9B5A15  |"}},
  };
  for (const Case& c : cases) {
    SysfsAt sysfs(kTrees + c.tree);
    if (c.loopMedia == nullptr) {
      unsetenv("OS2_LINUX_LOOP_MEDIA");
    } else {
      setenv("OS2_LINUX_LOOP_MEDIA", c.loopMedia, 1);
    }
    EXPECT_EQ(Gathered(), c.gathered)
        << c.tree << " OS2_LINUX_LOOP_MEDIA=" << (c.loopMedia ? c.loopMedia : "");
    unsetenv("OS2_LINUX_LOOP_MEDIA");
  }
}

TEST(LinuxSysfs, DeviceFoldersAreFoundByNameByNumberAndAboveABlockDevice) {
  SysfsAt sysfs(kTrees + "stick");
  const std::string stick = kController + "/usb2/2-1";
  const std::string disk = stick + "/2-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb";
  EXPECT_EQ(linux_sysfs::DeviceFolderByName("sdb1"), disk + "/sdb1");
  EXPECT_EQ(linux_sysfs::DeviceFolderByNumber(makedev(8, 17)), disk + "/sdb1");
  EXPECT_EQ(linux_sysfs::DeviceFolderByNumber(makedev(8, 19)), "");
  for (const char* name : {"sdz", "", ".", "..", "../sdb", "sdb/sdb1"})
    EXPECT_EQ(linux_sysfs::DeviceFolderByName(name), "") << name;
  std::vector<std::string> partitions = linux_sysfs::PartitionsOf(disk);
  std::sort(partitions.begin(), partitions.end());
  EXPECT_EQ(partitions, (std::vector<std::string>{disk + "/sdb1", disk + "/sdb2"}));
  EXPECT_EQ(linux_sysfs::NumberOf(disk), makedev(8, 16));
  EXPECT_EQ(linux_sysfs::SizeBytes(disk), 30031872ull * 512);
  EXPECT_EQ(linux_sysfs::Value(disk + "/device/state"), "running");

  // The USB device, never its interface nor the root hub; by name alone for
  // the event rules, confirmed by its subsystem where sysfs is read.
  EXPECT_EQ(linux_sysfs::UsbDeviceAbove(disk + "/sdb1"), stick);
  EXPECT_EQ(linux_sysfs::UsbDeviceAbove(stick + "/2-1:1.0"), stick);
  EXPECT_EQ(linux_sysfs::UsbDeviceAbove(kController + "/usb2"), "");
  EXPECT_EQ(linux_sysfs::UsbDeviceAbove("/sys/devices/virtual/block/loop0"), "");
  EXPECT_EQ(linux_sysfs::UsbDeviceAbove("/sys/devices/pci0000:00/0000:00:04.0/virtio1/block/vda"), "");
  // Named as a USB device, with no usb subsystem: not one.
  EXPECT_EQ(linux_sysfs::UsbDeviceByName(kController + "/usb2/2-9/block/sdx"), kController + "/usb2/2-9");
  EXPECT_EQ(linux_sysfs::UsbDeviceAbove(kController + "/usb2/2-9/block/sdx"), "");
  // udev's devpaths come without /sys; nothing outside /sys is read.
  EXPECT_EQ(linux_sysfs::Syspath("/devices/virtual/block/loop0"), "/sys/devices/virtual/block/loop0");
  EXPECT_EQ(linux_sysfs::Syspath("/sys/devices/virtual/block/loop0"), "/sys/devices/virtual/block/loop0");
  EXPECT_FALSE(linux_sysfs::Exists("/devices/virtual/block/loop0"));
  EXPECT_TRUE(linux_sysfs::Exists("/sys/devices/virtual/block/loop0"));
  EXPECT_EQ(linux_sysfs::Value("/etc/hostname"), "");
}

TEST(LinuxSysfs, DeviceNumbersAreReadOnlyAsTheKernelWritesThem) {
  struct Case {
    std::string text;
    bool parsed;
    unsigned major;
    unsigned minor;
  };
  const std::vector<Case> cases = {
      {"8:16", true, 8, 16},
      {"0:0", true, 0, 0},
      {"259:0", true, 259, 0},
      {"4095:1048575", true, 4095, 1048575},  // the largest the kernel has
      {"4096:0", false, 0, 0},
      {"8:1048576", false, 0, 0},
      {"8:16\n", false, 0, 0},  // the reader drops the line end, not the parse
      {" 8:16", false, 0, 0},
      {"+8:16", false, 0, 0},
      {"-8:16", false, 0, 0},
      {"08:16", false, 0, 0},
      {"8:016", false, 0, 0},
      {"8:16:1", false, 0, 0},
      {"8:16x", false, 0, 0},
      {"8", false, 0, 0},
      {":16", false, 0, 0},
      {"8:", false, 0, 0},
      {"", false, 0, 0},
      {"99999999999999999999:1", false, 0, 0},
      {std::string("8:1\0"
                   "6",
                   5),
       false, 0, 0},
  };
  for (const Case& c : cases) {
    dev_t number = 1;
    EXPECT_EQ(linux_sysfs::ParseDeviceNumbers(c.text, &number), c.parsed) << c.text;
    EXPECT_EQ(number, c.parsed ? makedev(c.major, c.minor) : 0) << c.text;
  }
}

TEST(LinuxSysfs, NodesAreTheKernelNamesWithTheirSlashesBack) {
  EXPECT_EQ(linux_sysfs::NodeOf("sdb1"), "/dev/sdb1");
  EXPECT_EQ(linux_sysfs::NodeOf("sr0"), "/dev/sr0");
  EXPECT_EQ(linux_sysfs::NodeOf("cciss!c0d0p1"), "/dev/cciss/c0d0p1");
  EXPECT_EQ(linux_sysfs::KernelName("/sys/devices/pci0000:00/usb2/2-1.4"), "2-1.4");
}

TEST(LinuxSysfs, AValueIsReadBoundedAndOnlyFromARegularFile) {
  char folder[] = "/tmp/velmorand-sysfs-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  SysfsAt sysfs(folder);
  auto put = [&folder](const std::string& name, const std::string& bytes) {
    std::ofstream(std::string(folder) + "/" + name, std::ios::binary) << bytes;
  };
  struct Case {
    std::string name;
    std::string bytes;
    std::string value;
    std::string asGiven;
  };
  const std::string page(linux_sysfs::kValueMax, 'x');
  const std::vector<Case> cases = {
      {"plain", "running\n", "running", "running"},
      {"no-line-end", "1", "1", "1"},
      {"blanks", "SERIAL  \n", "SERIAL", "SERIAL  "},
      {"two-line-ends", "ABC\n\n", "ABC", "ABC\n"},
      {"inner-line", "A\nB\n", "A\nB", "A\nB"},
      {"empty", "", "", ""},
      {"nul", std::string("A\0B\n", 4), std::string("A\0B", 3), std::string("A\0B", 3)},
      {"a-page", page, page, page},
      {"a-page-and-line-end", page + "\n", "", ""},
      {"more-than-a-page", page + page, "", ""},
  };
  for (const Case& c : cases) {
    put(c.name, c.bytes);
    EXPECT_EQ(linux_sysfs::Value("/sys/" + c.name), c.value) << c.name;
    EXPECT_EQ(linux_sysfs::ValueAsGiven("/sys/" + c.name), c.asGiven) << c.name;
  }
  // Neither a link at the last name, a folder, a FIFO (never waited on),
  // nor a name that is not there.
  put("target", "secret\n");
  fs::create_symlink(std::string(folder) + "/target", std::string(folder) + "/link");
  fs::create_directory(std::string(folder) + "/folder");
  ASSERT_EQ(mkfifo((std::string(folder) + "/fifo").c_str(), 0600), 0);
  for (const char* name : {"link", "folder", "fifo", "missing"}) {
    EXPECT_EQ(linux_sysfs::Value(std::string("/sys/") + name), "") << name;
  }
  // Outside sysfs, an attribute is read where it lies.
  EXPECT_EQ(linux_sysfs::AttributeFile(std::string(folder) + "/blanks"), "SERIAL");
  fs::remove_all(folder);
}

TEST(LinuxSysfs, AValueIsWrittenWholeOrNotAtAll) {
  char folder[] = "/tmp/velmorand-sysfs-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  SysfsAt sysfs(folder);
  std::ofstream(std::string(folder) + "/state") << "running\n";
  EXPECT_TRUE(linux_sysfs::Writable("/sys/state"));
  EXPECT_TRUE(linux_sysfs::Write("/sys/state", "offline\n"));
  EXPECT_EQ(linux_sysfs::Value("/sys/state"), "offline");
  // Never through a link at the last name, never outside sysfs.
  fs::create_symlink(std::string(folder) + "/state", std::string(folder) + "/link");
  EXPECT_FALSE(linux_sysfs::Write("/sys/link", "running\n"));
  EXPECT_EQ(errno, ELOOP);
  EXPECT_FALSE(linux_sysfs::Write(std::string(folder) + "/state", "running\n"));
  EXPECT_FALSE(linux_sysfs::Write("/sys/missing", "1"));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(linux_sysfs::Value("/sys/state"), "offline");
  fs::remove_all(folder);
}

}  // namespace
