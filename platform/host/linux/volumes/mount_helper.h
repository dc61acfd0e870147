// SPDX-License-Identifier: MIT
// Mounting one volume: mount(2) for the kernel's own types, the system's
// mount helper (/sbin/mount.TYPE, as mount(8) runs it) for a type whose
// driver lies outside the kernel. No helper ever runs for a kernel type: a
// stick must not make us run a program we did not choose.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/host/linux/filesystems.h"

namespace linux_volumes {

// Mounts node at target (a path, or /proc/self/fd/N of the folder) as type
// with flags and data (empty: none). 0, or an errno as mount(2) gives one:
// ENODEV where no helper is installed for a helper type, EINVAL for flags a
// helper cannot be given. A helper's mount must carry every flag asked for:
// where it lacks one it is remounted with it, or unmounted again (EIO).
int MountFilesystem(const std::string& node, const std::string& target, const KernelFilesystem& type,
                    unsigned long flags, const std::string& data);

// After a helper's mount, which is not taken on the helper's word: 0 when
// node is mounted last at target with the read-only, nosuid, nodev and
// noexec of flags, after a remount that adds those it lacks; else EIO, and
// a mount of node that lacks them is unmounted again.
int EnsureMountFlags(const std::string& node, const std::string& target, unsigned long flags);

// The installed helper for a type name, or "" where there is none or, for a
// privileged process, where one that a user could have placed.
std::string MountHelperPath(const std::string& typeName);

// What a helper wrote, as the lines we pass on: split at '\n', empty lines
// dropped, every byte that could steer a terminal shown as '?'.
std::vector<std::string> HelperOutputLines(std::string_view output);

// The helper's -o argument: the flags in mount(8)'s words, then data.
// False for a flag without a word.
bool HelperOptions(unsigned long flags, const std::string& data, std::string* options);

}  // namespace linux_volumes
