// SPDX-License-Identifier: MIT
// The volume manager's effects on a device that changes under them: a
// stick swapped between its probe and its mount. Needs root and
// /dev/loop-control; skips without them.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/host/instruments/instruments.h"
#include "platform/host/linux/volumes/volumes.h"
#include "tests/linux_hardening_machine.h"

namespace {

namespace fs = std::filesystem;

class LinuxVolumeIo : public LinuxHardeningMachine {};

// A device swapped between its probe and its mount: held open since the
// probe, the loop device cannot be given another image; overwritten, it no
// longer holds what was probed, and is mounted only by the next pass, as
// the volume it now is.
TEST_F(LinuxVolumeIo, AVolumeSwappedBetweenProbeAndMountIsNeverMountedAsTheProbedOne) {
  struct Case {
    const char* what;
    const char* swap;               // with LOOP for the device, OTHER for the other image
    const char* labelAfterOnePass;  // of what is mounted at D, "" for nothing
  };
  const std::vector<Case> cases = {
      {"the loop device given another image", "losetup -d LOOP; losetup LOOP OTHER", "FIRST"},
      {"the device overwritten with another volume", "dd if=OTHER of=LOOP bs=64k conv=notrunc,fsync", ""},
  };
  std::string first = Ext4Image("FIRST", false);
  std::string other = Ext4Image("OTHER", false);
  if (first.empty() || other.empty()) GTEST_SKIP() << "needs mkfs.ext4 and debugfs";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Quiet("umount " + folders_.media + "/D");
    UnplugAll();
    for (const std::string& file : {folders_.table(), folders_.remembered()}) fs::remove(file);
    std::string loop = Plug(first);
    std::string command = c.swap;
    for (auto [from, to] : {std::pair<std::string, std::string>{"LOOP", loop}, {"OTHER", other}}) {
      for (std::size_t at = command.find(from); at != std::string::npos;
           at = command.find(from, at + to.size()))
        command.replace(at, from.size(), to);
    }
    // The mount point's mkdir comes after the probe and before the mount.
    hookCall = "mkdir";
    hookPath = "*/D";
    hook = [command] { (void)Quiet(command); };
    InstallInstruments(&kHook);
    EXPECT_EQ(LinuxRediscover(), NO_ERROR);
    InstallInstruments(nullptr);
    EXPECT_FALSE(hook);
    std::string label = Output("blkid -p -s LABEL -o value " + loop);
    bool mounted = MountedAt(folders_.media + "/D", loop);
    EXPECT_EQ(mounted ? label : "", c.labelAfterOnePass);
    if (!mounted) {
      EXPECT_EQ(LinuxDriveMap(), 1u << 2) << "no letter for what was probed";
      EXPECT_EQ(LinuxRediscover(), NO_ERROR);
      EXPECT_TRUE(MountedAt(folders_.media + "/D", loop));
      EXPECT_EQ(label, "OTHER");
    }
  }
}

}  // namespace
