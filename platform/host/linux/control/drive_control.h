// SPDX-License-Identifier: MIT
// What the control socket's requests do on the machine: the list of the
// drives that have letters, and the safe removal of one.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/host/linux/control/control_request.h"

namespace linux_control {

// One line per letter in the table, fields separated by tabs: letter (E:),
// device, type, label, size in bytes, state (mounted, dirty, failed),
// mount point (empty unless mounted). With json, one JSON array of the
// drives' records (drive_record.h).
Reply ListDrives(bool json = false);

// All that the daemon knows of one drive: its record's fields as
// "name: value" lines, or one JSON object.
Reply DriveInfo(char letter, bool json);

// Flushes and unmounts the volumes of the letter's device (lazily with
// force), frees their letters and powers the USB device off.
Reply EjectDrive(char letter, bool force);
// Flushes and unmounts the letter's volume alone, as an eject does, and
// keeps its letter and its device's power: the volume stays in the table,
// unmounted, until MountDrive or its device goes.
Reply UnmountDrive(char letter, bool force);
// Mounts an unmounted volume again (or one whose mount failed), as the pass
// mounts it; a dirty one only its check mounts.
Reply MountDrive(char letter);

// A process that holds a filesystem: its cwd, root, program, an open file
// or a mapping lies on it.
struct Holder {
  pid_t pid = 0;
  uid_t uid = 0;
  std::string user;     // its name, printable, or "uid N"
  std::string command;  // printable
  // "cwd", "root", "program", "open file", "mapped file", "mounted in its
  // namespace", joined by ", "
  std::string how;
};
// The processes holding the filesystem whose st_dev is device: every one
// this process can see, however many files it has open or mapped, and
// those of mounting (processes of other mount namespaces that mount it).
std::vector<Holder> HoldersOf(dev_t device, const std::vector<pid_t>& mounting = {});

// The readers of what the holder scan finds in /proc, each given bytes a
// process can choose. One line of /proc/PID/maps ("address perms offset
// major:minor inode [path]"): the device and inode it maps; false for a
// line not of that form.
bool ParseMapsLine(std::string_view line, dev_t* device, unsigned long* inode);
// The mount ID of a descriptor from its /proc/PID/fdinfo/N ("mnt_id:" and
// the number, on a line of its own); false where there is none.
bool ParseMountId(std::string_view fdinfo, int* id);
// A process's name from /proc/PID/comm: its first line, at most
// kProcessNameMax bytes of it, made printable.
constexpr std::size_t kProcessNameMax = 64;
std::string ProcessName(std::string_view comm);

}  // namespace linux_control
