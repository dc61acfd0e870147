// SPDX-License-Identifier: MIT
// The kernel's mount table, read whole with libmount: a table of any size,
// with the kernel's escapes undone.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace linux_volumes {

// A mount from the kernel's mount table.
struct MountRecord {
  unsigned major = 0;
  unsigned minor = 0;
  std::string mountPoint;
  std::string type;
  std::string source;
  int id = 0;  // the kernel's mount ID, as a descriptor's fdinfo names it (mnt_id)
  // Shared or a slave ("shared:N", "master:N"): an unmount of its peer may
  // reach it by propagation.
  bool propagates = false;
};

// The mounts this process sees, in the kernel's order (parents first, the
// newest mount on a point last). Empty when the table cannot be read. Read
// again only after the kernel marks a change of the mounts (anyone's).
std::vector<MountRecord> CurrentMounts();

// The same for a text in the form of /proc/self/mountinfo; lines that are
// not mounts are passed over.
std::vector<MountRecord> ParseMountInfo(const std::string& text);

// A process of another mount namespace than the daemon's, in whose table
// a filesystem is mounted.
struct ForeignMount {
  pid_t pid = 0;
  bool propagates = false;  // every such mount of it is shared or a slave
};
// The processes of the other mount namespaces that mount the filesystem
// whose number is device (a mount's major:minor, which a FUSE mount's bind
// mounts share), in pid order. Each namespace's table is read once; a
// process that cannot be looked into, or that ends meanwhile, is passed over.
std::vector<ForeignMount> MountedInOtherNamespaces(dev_t device);

}  // namespace linux_volumes
