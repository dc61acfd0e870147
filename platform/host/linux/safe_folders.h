// SPDX-License-Identifier: MIT
// The volume manager's folders, reached from a trusted root one component at
// a time, so that no symbolic link or folder another user can write stands
// between the root and what the daemon reads, writes, locks or mounts on.
//
// A folder is trusted when it is a folder (never followed through a link),
// is owned by root (or by the process's own user, who is root for the
// daemon) and is writable by no group and no other user. Below a trusted
// folder only root can add, rename or remove a name, so a name checked there
// stays what it was checked as.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "platform/host/linux/descriptor.h"

namespace linux_volumes {

using linux_files::Descriptor;

// Whether uid may own what the daemon trusts: root, or the process's user.
bool TrustedOwner(uid_t uid);

// Opens root/relative as an O_PATH descriptor, each component below root
// with O_NOFOLLOW and checked as trusted; with create, the missing ones are
// made 0755. root is taken as it is ("" for /). 0, or an errno with a reason
// for the line on standard error: EPERM for a folder that is not trusted.
// A folder once walked to is held, and given again (a copy of its
// descriptor) while root/relative still leads to it and it is still trusted.
// folder may be nullptr: the folder is then only walked to (or checked) and
// held.
int OpenTrustedFolder(const std::string& root, const std::string& relative, bool create, Descriptor* folder,
                      std::string* reason);

// The kernel's path to the folder held for root/relative, read off the held
// descriptor itself; "" where none is held or the path cannot be read.
std::string HeldFolderPath(const std::string& root, const std::string& relative);

// While one lives, its thread takes a held folder without looking at the way
// to it again: a pass looks at its folders once, at its start, and then
// opens each a few times within the same few milliseconds.
class TrustHeldFolders {
 public:
  TrustHeldFolders();
  ~TrustHeldFolders();
  TrustHeldFolders(const TrustHeldFolders&) = delete;
  TrustHeldFolders& operator=(const TrustHeldFolders&) = delete;
};

// Identifies a folder the daemon made, so that it removes only that one.
struct FolderIdentity {
  dev_t device = 0;
  ino_t inode = 0;
};

// A letter's mount point below the trusted media folder. mount(2) is given
// Target() so that it mounts on this very folder.
struct MountPoint {
  Descriptor folder;  // O_PATH
  FolderIdentity identity;
  std::string Target() const { return folder.ProcPath(); }
};

// Makes media/NAME 0755, or accepts an existing one only when it is an empty
// folder owned by root, mode 0755, on which nothing is mounted: below the
// trusted media folder no one else can have made it. 0; EEXIST with a
// reason when the name holds anything else; or another errno.
int MakeMountPoint(int mediaFolder, const std::string& name, MountPoint* point, std::string* reason);

// Removes media/NAME when it is the folder made (made), or with no record of
// it, when it has the shape MakeMountPoint gives. 0, ESTALE when the folder
// there is another one (it stays), or an errno (ENOTEMPTY, EBUSY...).
int RemoveMountPoint(int mediaFolder, const std::string& name, const FolderIdentity* made);

// Whether st is a file the daemon may read as its own: a regular file,
// owned by a trusted owner, writable by no group and no other user.
bool IsOwnFile(const struct stat& st);

}  // namespace linux_volumes
