// SPDX-License-Identifier: MIT
// A machine folder of the test's own for the Linux volume manager, and the
// one way for its tests to make a stick, to attach and detach a loop device
// and to run a child as another user. Sticks need root, /dev/loop-control,
// losetup and the mkfs of their type (CannotPlug says which is missing).
#pragma once

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/linux/mount_table.h"
#include "platform/host/linux/state_files.h"
#include "platform/host/linux/volumes/drive_table.h"
#include "tests/harness.h"

inline int Quiet(const std::string& command) {
  int rc = std::system(("{ " + command + "; } >/dev/null 2>&1").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Making sticks
//
// The tools a stick of type needs, as a shell list for command -v.
inline std::string StickTools(const std::string& type, bool dirty) {
  if (type == "vfat" || type == "vfat32") return "mkfs.fat";
  if (type == "exfat") return "truncate mkfs.exfat";
  if (type == "ext4") return dirty ? "mkfs.ext4 debugfs" : "mkfs.ext4";
  if (type == "ntfs") return "truncate mkntfs ntfscp";
  return "";
}

// Why this machine cannot plug a stick of type; "" where it can.
inline std::string CannotPlug(const std::string& type, bool dirty = false) {
  if (geteuid() != 0) return "needs root to attach loop devices";
  if (access("/dev/loop-control", R_OK | W_OK) != 0) return "no /dev/loop-control";
  // The machine reads its mounts from /proc and its disks from /sys.
  for (const std::string& missing : {MissingProc(), MissingSys()}) {
    if (!missing.empty()) return missing;
  }
  std::string tools = "losetup " + StickTools(type, dirty);
  if (Quiet("for t in " + tools + "; do command -v $t || exit 1; done") != 0) return "needs " + tools;
  return "";
}

// Sets bits in the byte at offset of a file.
inline bool OrByte(const std::string& path, std::streamoff offset, char bits) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  char byte = 0;
  if (!file.seekg(offset) || !file.get(byte)) return false;
  file.seekp(offset);
  file.put(static_cast<char>(byte | bits));
  return static_cast<bool>(file.flush());
}

// The one maker of a stick's image, at path: type vfat (FAT16, 16 MiB),
// vfat32 (FAT32, 40 MB), exfat, ext4 (holding hello.txt, "hello\n") or ntfs
// (holding HELLO.TXT, "hello from ntfs\n"), of size where the type has no
// size of its own; label "" for the tool's own. dirty: marked as not
// cleanly unmounted (the FAT and exFAT dirty bits, ext4's state). False
// where its tools are missing or fail.
inline bool MakeStickImage(const std::string& path, const std::string& type, const std::string& label = "",
                           bool dirty = false, const std::string& size = "16M") {
  std::string command;
  if (type == "vfat" || type == "vfat32") {
    command = "mkfs.fat -F " + std::string(type == "vfat" ? "16" : "32") +
              (label.empty() ? "" : " -n " + label) + " -C " + path + (type == "vfat" ? " 16384" : " 40000");
  } else if (type == "exfat") {
    command = "truncate -s " + size + " " + path + " && mkfs.exfat" + (label.empty() ? "" : " -L " + label) +
              " " + path;
  } else if (type == "ext4") {
    std::string content = path + ".content";
    std::filesystem::create_directories(content);
    std::ofstream(content + "/hello.txt") << "hello\n";
    command =
        "mkfs.ext4 -q" + (label.empty() ? "" : " -L " + label) + " -d " + content + " " + path + " " + size;
  } else if (type == "ntfs") {
    std::string hello = path + ".hello";
    std::ofstream(hello) << "hello from ntfs\n";
    command = "truncate -s " + size + " " + path + " && mkntfs -F -f -q" +
              (label.empty() ? "" : " -L " + label) + " " + path + " && ntfscp " + path + " " + hello +
              " HELLO.TXT";
  }
  if (command.empty() || Quiet(command) != 0) return false;
  if (!dirty) return true;
  if (type == "vfat") return OrByte(path, 0x25, 1);
  if (type == "vfat32") return OrByte(path, 0x41, 1);
  if (type == "exfat") return OrByte(path, 106, 2);
  if (type == "ext4") return Quiet("debugfs -w -R 'ssv state 0' " + path) == 0;
  return false;
}

// Loop devices
//
// The one way to attach one: image's node once sysfs shows its backing file
// and size (a pass sees it only then); "" where losetup fails.
inline std::string AttachLoop(const std::string& image) {
  FILE* pipe = popen(("losetup --find --show " + image + " 2>/dev/null").c_str(), "r");
  char line[64] = {};
  bool read = pipe != nullptr && std::fgets(line, sizeof line, pipe) != nullptr;
  if (pipe != nullptr) pclose(pipe);
  std::string loop = read ? std::string(line, std::strcspn(line, "\n")) : "";
  if (!loop.starts_with("/dev/loop")) return "";
  std::string sys = "/sys/block/" + loop.substr(5);
  auto seen = [&sys] {
    std::ifstream size(sys + "/size");
    long sectors = 0;
    return access((sys + "/loop/backing_file").c_str(), F_OK) == 0 && (size >> sectors) && sectors > 0;
  };
  auto end = std::chrono::steady_clock::now() + kPatience;
  while (!seen() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return loop;
}

// Pulls loop as a stick is pulled: the device is gone, not only marked to
// go. A loop device still held open (by blkid, udev or a lazy unmount
// finishing under load) keeps its backing file, and would be seen again by
// the next pass. Whether it went within the patience.
inline bool DetachLoop(const std::string& loop) {
  std::string bound = "/sys/class/block/" + loop.substr(std::string("/dev/").size()) + "/loop";
  // Tests run side by side: once ours is gone, another test may bind the
  // same loop device to its own image at once. So wait for our image to
  // leave it, not for the device to stand empty.
  auto backing = [&bound] {
    std::string text;
    (void)linux_volumes::ReadWholeFile(bound + "/backing_file", &text);
    return text;
  };
  std::string ours = backing();
  if (Quiet("losetup -d " + loop) != 0) return false;
  auto end = std::chrono::steady_clock::now() + kPatience;
  while (!ours.empty() && backing() == ours && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ours.empty() ? !std::filesystem::exists(bound) : backing() != ours;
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

// Children
//
// Runs body in a child process (a second daemon, a restarted one, a user);
// its exit status, -1 when it was killed. A child that hangs is ended by
// its alarm: a hang is a failure, not a stall.
inline int InChild(const std::function<int()>& body) {
  std::fflush(nullptr);
  pid_t child = fork();
  if (child == 0) {
    alarm(static_cast<unsigned>(kPatience.count()));
    _exit(body() & 0xFF);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Makes this process the user uid, of the group of the same number, in
// the given groups only (none: outside every group).
inline bool BecomeUser(uid_t uid, const std::vector<gid_t>& groups = {}) {
  return setgroups(groups.size(), groups.data()) == 0 && setgid(uid) == 0 && setuid(uid) == 0;
}

// Runs body in a child as the user uid (see BecomeUser); its exit status,
// 99 where it could not become the user.
inline int AsUser(uid_t uid, const std::vector<gid_t>& groups, const std::function<int()>& body) {
  return InChild([&] { return BecomeUser(uid, groups) ? body() : 99; });
}

class LinuxLoopMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    char folder[] = "/tmp/velmorand-loops-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    folder_ = folder;
    images_ = folder_ + "/images";
    std::filesystem::create_directories(folder_ + "/root");
    std::filesystem::create_directories(images_);
    setenv("OS2_LINUX_ROOT", (folder_ + "/root").c_str(), 1);
    setenv("OS2_LINUX_LOOP_MEDIA", images_.c_str(), 1);
    folders_ = linux_volumes::CurrentFolders();
    // The machine reads its mounts from /proc and its disks from /sys.
    SKIP_IF_MISSING(MissingProc());
    SKIP_IF_MISSING(MissingSys());
  }

  void TearDown() override { RemoveLoopFolder(folder_, loops_); }

  // Points the machine at a new root below the test's folder.
  void NewRoot(const std::string& name) {
    std::string root = folder_ + "/root/" + name;
    std::filesystem::create_directories(root);
    setenv("OS2_LINUX_ROOT", root.c_str(), 1);
    folders_ = linux_volumes::CurrentFolders();
  }

  // A stick plugged in: an image of the one maker below the media folder,
  // on a loop device. Its node, "" where this machine cannot make or attach
  // it (CannotPlug says why).
  std::string Stick(const std::string& type, const std::string& label = "", bool dirty = false,
                    const std::string& size = "16M") {
    return Attach(StickImage("stick" + std::to_string(sticks_++) + ".img", type, label, dirty, size));
  }

  // A stick's image below the media folder, to attach later; "" where it
  // cannot be made.
  std::string StickImage(const std::string& name, const std::string& type, const std::string& label = "",
                         bool dirty = false, const std::string& size = "16M") {
    std::string path = images_ + "/" + name;
    return MakeStickImage(path, type, label, dirty, size) ? path : "";
  }

  // image on a loop device that the test detaches at its end.
  std::string Attach(const std::string& image) {
    std::string loop = image.empty() ? "" : AttachLoop(image);
    EXPECT_TRUE(loop.starts_with("/dev/loop")) << "cannot attach " << image;
    if (!loop.empty()) loops_.push_back(loop);
    return loop;
  }

  // Pulls a stick the test attached (see DetachLoop).
  void Detach(const std::string& loop) {
    EXPECT_TRUE(DetachLoop(loop)) << loop << " still holds its image";
    std::erase(loops_, loop);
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
  std::string images_;  // the media folder: the images below it stand for USB sticks
  linux_volumes::Folders folders_;
  std::vector<std::string> loops_;
  int sticks_ = 0;
};
