// SPDX-License-Identifier: MIT
// What the Linux machine gives its control socket: the socket under the
// daemon's run folder, root's and the media group's, served by the root
// daemon alone; the drive table's drives; and the plans of drive_control.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/host/kernel/diagnostics.h"
#include "platform/host/linux/control/control_socket.h"
#include "platform/host/linux/control/drive_control.h"
#include "platform/host/linux/settings.h"
#include "platform/host/linux/volumes/volume_manager.h"

namespace linux_control {

namespace {

// The settings' media group, as the mounts have it.
unsigned MediaGroup() {
  linux_settings::LinuxSettings settings;
  (void)linux_settings::MachineSettings(&settings);
  return linux_settings::MediaGroupId(settings);
}

bool MediaPeer(unsigned uid, unsigned gid, const unsigned* groups, std::size_t groupCount) {
  return PeerAllowed(uid, gid, groups, groupCount, MediaGroup());
}

// Its folders and its peers' checks are root's: a user's daemon serves none
// (velmorandctl then says that no daemon runs), and says so once.
bool Claim(std::string* path, int* lockFd) {
  if (geteuid() != 0) {
    Diagnostic("the control socket " + ControlSocketPath() +
               " is not served: only a daemon run as root serves it");
    return false;
  }
  linux_volumes::Folders folders = linux_volumes::CurrentFolders();
  *path = folders.run + "/control";
  int error = linux_volumes::PrepareFolders(folders);
  if (error != 0) {
    Diagnostic("the control socket " + *path + " is not served: the daemon's folders cannot be used (" +
               std::strerror(error) + ")");
    return false;
  }
  // The lock is root's alone, as the table's is: no user can hold it to
  // keep a restarted daemon from serving.
  linux_volumes::Descriptor lock;
  error = linux_volumes::TakeLock(folders, "control.lock", false, &lock);
  if (error != 0) {
    Diagnostic(error == EWOULDBLOCK
                   ? "another daemon serves the control socket " + *path
                   : "cannot lock " + folders.run + "/control.lock (" + std::strerror(error) +
                         "); the control socket " + *path + " is not served");
    return false;
  }
  *lockFd = lock.release();
  return true;
}

bool EntryOf(char letter, linux_volumes::DriveEntry* entry) {
  std::vector<linux_volumes::DriveEntry> entries;
  std::string error;
  (void)linux_volumes::ReadDriveTable(linux_volumes::CurrentFolders(), &entries, &error);
  for (const linux_volumes::DriveEntry& e : entries) {
    if (e.letter != letter) continue;
    *entry = e;
    return true;
  }
  return false;
}

const ControlMachine kLinuxControl = {
    .claim = Claim,
    .socketGroup = MediaGroup,
    .socketMode = 0660,
    .peerAllowed = MediaPeer,
    .peerRefusal = "Only root and the members of the media group may list and eject drives.",
    .list = ListDrives,
    .info = DriveInfo,
    .eject = EjectDrive,
    .unmount = UnmountDrive,
    .mount = MountDrive,
    .entryOf = EntryOf,
};

}  // namespace

const ControlMachine& LinuxControlMachine() {
  return kLinuxControl;
}

}  // namespace linux_control
