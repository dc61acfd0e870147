// SPDX-License-Identifier: MIT
// A machine folder of the test's own for the Linux volume manager, with
// ext4 images on loop devices where the machine has them (root,
// /dev/loop-control, losetup, mkfs.ext4).
#pragma once

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/host/linux/volumes/drive_table.h"
#include "platform/host/linux/volumes/mount_table.h"

inline int Quiet(const std::string& command) {
  int rc = std::system(("{ " + command + "; } >/dev/null 2>&1").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Undoes a loop test's machine folder: every mount below it, the last
// first, then its loop devices, the machine's settings and the folder.
inline void RemoveLoopFolder(const std::string& folder, const std::vector<std::string>& loops) {
  std::vector<linux_volumes::MountRecord> mounts = linux_volumes::CurrentMounts();
  for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) {
    if (it->mountPoint.starts_with(folder + "/")) umount2(it->mountPoint.c_str(), MNT_DETACH);
  }
  for (const std::string& loop : loops) Quiet("losetup -d " + loop);
  unsetenv("OS2_LINUX_ROOT");
  unsetenv("OS2_LINUX_LOOP_MEDIA");
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

class LinuxLoopMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    char folder[] = "/tmp/velmorand-loops-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    folder_ = folder;
    std::filesystem::create_directories(folder_ + "/root");
    std::filesystem::create_directories(folder_ + "/images");
    setenv("OS2_LINUX_ROOT", (folder_ + "/root").c_str(), 1);
    setenv("OS2_LINUX_LOOP_MEDIA", (folder_ + "/images").c_str(), 1);
    folders_ = linux_volumes::CurrentFolders();
  }

  void TearDown() override { RemoveLoopFolder(folder_, loops_); }

  // Points the machine at a new root below the test's folder.
  void NewRoot(const std::string& name) {
    std::string root = folder_ + "/root/" + name;
    std::filesystem::create_directories(root);
    setenv("OS2_LINUX_ROOT", root.c_str(), 1);
    folders_ = linux_volumes::CurrentFolders();
  }

  // An ext4 image on a loop device (its node), or "" where this machine has none.
  std::string AttachExt4() {
    if (geteuid() != 0 || access("/dev/loop-control", R_OK | W_OK) != 0 ||
        Quiet("command -v losetup && command -v mkfs.ext4") != 0) {
      return "";
    }
    std::string image = folder_ + "/images/" + std::to_string(loops_.size()) + ".img";
    if (Quiet("mkfs.ext4 -q " + image + " 8M") != 0) return "";
    FILE* pipe = popen(("losetup --find --show " + image).c_str(), "r");
    char line[64] = {};
    bool read = pipe != nullptr && std::fgets(line, sizeof line, pipe) != nullptr;
    if (pipe != nullptr) pclose(pipe);
    std::string loop = read ? std::string(line, std::strlen(line) - 1) : "";
    if (!loop.starts_with("/dev/loop")) return "";
    loops_.push_back(loop);
    return loop;
  }

  std::string Table() {
    std::string text;
    (void)linux_volumes::ReadWholeFile(folders_.table(), &text);
    return text;
  }

  bool Mounted(char letter) {
    std::string text;
    (void)linux_volumes::ReadWholeFile("/proc/self/mountinfo", &text);
    return text.find(" " + folders_.media + "/" + letter + " ") != std::string::npos;
  }

  std::string folder_;
  linux_volumes::Folders folders_;
  std::vector<std::string> loops_;
};
