// SPDX-License-Identifier: MIT
// The Linux volume manager against a local user without rights and against
// what a stick or a user can put in its way: a loop machine whose folders
// the user may reach, root as the unit runs it, a host-call hook that runs
// once, and sticks copied from images outside the media folder. Needs root
// and /dev/loop-control; its fixtures skip without them.
#pragma once

#include <fnmatch.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/host/instruments/instruments.h"
#include "platform/host/linux/mount_table.h"
#include "platform/host/linux/safe_folders.h"
#include "platform/host/linux/volumes/drive_table.h"
#include "tests/linux_loop_machine.h"

inline constexpr uid_t kUser = 65534;  // nobody: a local user without rights
inline constexpr gid_t kGroup = 65534;

// Root as the unit runs it: without the rights to pass over a folder's mode.
inline bool DropFolderOverrides() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
    data[cap / 32].effective &= ~(1u << (cap % 32));
    data[cap / 32].permitted &= ~(1u << (cap % 32));
  }
  return syscall(SYS_capset, &header, data) == 0;
}

inline std::string Output(const std::string& command) {
  std::string text;
  FILE* pipe = popen(command.c_str(), "r");
  char buffer[256];
  while (pipe != nullptr && std::fgets(buffer, sizeof buffer, pipe) != nullptr) text += buffer;
  if (pipe != nullptr) pclose(pipe);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// A host-call hook of the test's own: run once, at the first use of a call
// (on a path that matches hookPath, where one is set).
inline std::string hookCall;
inline std::string hookPath;
inline std::function<void()> hook;

inline int RunHook(const char* call, const char* path) {
  if (hook && hookCall == call && (hookPath.empty() || fnmatch(hookPath.c_str(), path, 0) == 0)) {
    std::function<void()> once = std::move(hook);
    hook = nullptr;
    once();
  }
  return 0;
}

inline const Instruments kHook = {nullptr, nullptr, RunHook, nullptr};

// Whether something (from source, where given) is mounted at point.
inline bool MountedAt(const std::string& point, const std::string& source = "") {
  for (const linux_volumes::MountRecord& m : linux_volumes::CurrentMounts()) {
    if (m.mountPoint == point && (source.empty() || m.source == source)) return true;
  }
  return false;
}

class LinuxHardeningMachine : public LinuxLoopMachine {
 protected:
  void SetUp() override {
    LinuxLoopMachine::SetUp();
    if (IsSkipped()) return;
    if (std::string why = CannotPlug("vfat"); !why.empty()) GTEST_SKIP() << why;
    std::filesystem::permissions(folder_,
                                 std::filesystem::perms(0755));  // the user may reach the machine's folders
    unsetenv("OS2_MACHINE");
    ASSERT_EQ(linux_volumes::PrepareFolders(folders_), 0);
  }

  // An ext4 image, labelled, outside the media the machine may see; dirty:
  // marked not cleanly unmounted. "" where the machine cannot make one.
  std::string Ext4Image(const std::string& label, bool dirty) {
    std::string image = folder_ + "/" + label + ".img";
    return MakeStickImage(image, "ext4", label, dirty, "8M") ? image : "";
  }

  // Plugs a copy of image; its loop device.
  std::string Plug(const std::string& image) {
    std::string copy = images_ + "/stick" + std::to_string(sticks_++) + ".img";
    std::filesystem::copy_file(image, copy);
    return Attach(copy);
  }

  // Detaches the sticks, and waits until the kernel has let each one go: a
  // probe still holding one (blkid, udev) defers its detach.
  void UnplugAll() {
    for (const std::string& loop : loops_) DetachLoop(loop);
    loops_.clear();
  }

  // A FAT stick with its dirty bit set: it gets a letter and no mount.
  void PlugDirtyStick() { ASSERT_NE(Stick("vfat", "", true), ""); }

  linux_volumes::Descriptor Media() {
    linux_volumes::Descriptor media;
    std::string reason;
    EXPECT_EQ(linux_volumes::OpenFolder(folders_, folders_.media, false, &media, &reason), 0) << reason;
    return media;
  }
};
