// SPDX-License-Identifier: MIT
// The Linux machine on loop devices with its control socket served: the
// fixture of the tests of drive_control, the control socket and the
// monitors, and what they ask of the kernel's tables.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/host/linux/control/control_request.h"
#include "platform/host/linux/control/control_socket.h"
#include "platform/host/linux/control/monitors.h"
#include "platform/host/linux/state_files.h"
#include "platform/host/linux/volumes/drive_table.h"
#include "platform/host/linux/volumes/volume_rules.h"
#include "tests/harness.h"
#include "tests/linux_loop_machine.h"
#include "tests/velmorandctl_tool.h"

using linux_volumes::DriveEntry;
using linux_volumes::VolumeState;

inline std::string Output(const std::string& command) {
  std::string text;
  FILE* pipe = popen(("{ " + command + "; } 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return text;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) text += buffer;
  pclose(pipe);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// One raw request on the socket, as any client may send it, with a
// descriptor of its own passed along when passing is not -1.
inline std::string Raw(const std::string& path, const std::string& request, bool closeWrite = true,
                       int passing = -1) {
  int fd = Connect(path);
  if (fd < 0) return "no connection";
  if (passing >= 0) {
    (void)linux_control::SendPassing(fd, request, passing);
  } else {
    (void)!send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  }
  if (closeWrite) shutdown(fd, SHUT_WR);
  std::string reply = DrainFd(fd);
  close(fd);
  return reply;
}

inline bool KernelMounts(const std::string& type) {
  std::string text;
  return linux_volumes::ReadWholeFile("/proc/filesystems", &text) &&
         text.find("\t" + type + "\n") != std::string::npos;
}

inline bool Tools(const std::string& names) {
  return Quiet("for t in " + names + "; do command -v $t || exit 1; done") == 0;
}

inline unsigned MediaGroup() {
  group* g = getgrnam("plugdev");
  return g == nullptr ? 0 : g->gr_gid;
}

inline std::string MountedAt(const std::string& path) {
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string id, parent, numbers, root, point;
    fields >> id >> parent >> numbers >> root >> point;
    if (point == path) return numbers;
  }
  return "";
}

// Waits (at most a minute) until count monitors are served.
inline bool WaitForMonitors(std::size_t count) {
  for (int i = 0; i < 6000; i++) {
    if (linux_control::MonitorCount() == count) return true;
    usleep(10000);
  }
  return false;
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class LinuxEject : public LinuxLoopMachine {
 protected:
  void SetUp() override {
    LinuxLoopMachine::SetUp();
    if (IsSkipped()) return;
    if (std::string why = CannotPlug("ext4", true); !why.empty()) GTEST_SKIP() << why;
    if (Quiet("command -v e2fsck && command -v setpriv") != 0) GTEST_SKIP() << "needs e2fsck and setpriv";
    chmod(folder_.c_str(), 0755);  // the other users of the test reach the socket
    unsetenv("OS2_MACHINE");
    linux_control::StartControlSocket(linux_control::LinuxControlMachine());
    socket_ = linux_control::ControlSocketPath();
  }

  void TearDown() override {
    if (!socket_.empty()) linux_control::StopControlSocket();
    for (pid_t child : children_) {
      kill(-child, SIGKILL);  // the group of one that leads its own
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
    }
    LinuxLoopMachine::TearDown();
  }

  // An attached stick of one filesystem, its image named for the tests that
  // change it later.
  std::string Stick(const std::string& name, const std::string& type, const std::string& label,
                    const std::string& size = "16M") {
    return Attach(StickImage(name, type, label, false, size));
  }

  std::vector<DriveEntry> Table() {
    std::vector<DriveEntry> entries;
    std::string error;
    (void)linux_volumes::ReadDriveTable(folders_, &entries, &error);
    return entries;
  }

  // A process whose working folder is path, as a shell left open there.
  pid_t SitIn(const std::string& path) {
    std::fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
      if (chdir(path.c_str()) != 0) _exit(1);
      execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
      _exit(127);
    }
    children_.push_back(child);
    // Its cwd is set once it runs sleep.
    for (int i = 0;
         i < 6000 && std::filesystem::read_symlink("/proc/" + std::to_string(child) + "/cwd") != path; i++) {
      usleep(10000);
    }
    return child;
  }

  // As SitIn, in a mount namespace of its own, as unshare -Urm makes for
  // any user: the volume's mount copied there, private to it.
  pid_t SitInNamespace(const std::string& path) {
    std::fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
      execl("/usr/bin/unshare", "unshare", "-Urm", "sh", "-c", "cd \"$0\" && exec sleep 600", path.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    children_.push_back(child);
    std::string cwd = "/proc/" + std::to_string(child) + "/cwd";
    std::error_code error;
    for (int i = 0; i < 6000; i++) {
      if (std::filesystem::read_symlink(cwd, error) == path &&
          ReadFile("/proc/" + std::to_string(child) + "/comm") == "sleep\n")
        break;
      usleep(10000);
    }
    return child;
  }

  std::string MountPoint(char letter) { return folders_.media + "/" + letter; }

  // The letter of a device as "D:", "?" where it has none: letters follow
  // the device names, which other loop devices of the machine decide.
  std::string LetterOf(const std::string& node) {
    for (const DriveEntry& e : Table()) {
      if (e.node == node) return std::string(1, e.letter) + ":";
    }
    return "?";
  }

  std::string socket_;
  std::vector<pid_t> children_;
};
