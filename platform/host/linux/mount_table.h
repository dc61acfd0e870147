// SPDX-License-Identifier: MIT
// The kernel's mount table, read whole with libmount: a table of any size,
// with the kernel's escapes undone.
#pragma once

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
};

// The mounts this process sees, in the kernel's order (parents first, the
// newest mount on a point last). Empty when the table cannot be read.
std::vector<MountRecord> CurrentMounts();

// The same for a text in the form of /proc/self/mountinfo; lines that are
// not mounts are passed over.
std::vector<MountRecord> ParseMountInfo(const std::string& text);

}  // namespace linux_volumes
