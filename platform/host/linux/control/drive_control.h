// SPDX-License-Identifier: MIT
// What the control socket's requests do on the machine: the list of the
// drives that have letters, and the safe removal of one.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace linux_control {

struct Reply {
  bool done = false;
  std::string text;  // lines, each ended by '\n'
};

// One line per letter in the table, fields separated by tabs: letter (E:),
// device, type, label, size in bytes, state (mounted, dirty, failed),
// mount point (empty unless mounted).
Reply ListDrives();

// Flushes and unmounts the volumes of the letter's device (lazily with
// force), frees their letters and powers the USB device off.
Reply EjectDrive(char letter, bool force);

// A process that holds a filesystem: its cwd, root, program, an open file
// or a mapping lies on it.
struct Holder {
  pid_t pid = 0;
  uid_t uid = 0;
  std::string command;  // printable
  std::string how;      // "cwd", "root", "program", "open file", "mapped file", joined by ", "
};
// The processes holding the filesystem whose st_dev is device.
std::vector<Holder> HoldersOf(dev_t device);

}  // namespace linux_control
