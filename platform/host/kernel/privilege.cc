// SPDX-License-Identifier: MIT
#include "platform/host/kernel/privilege.h"

#include <linux/capability.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

namespace {

bool HoldsCapabilities() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  // A kernel that cannot tell is taken to grant them.
  if (syscall(SYS_capget, &header, data) != 0) return true;
  // Version 3 spreads the capability bits over two 32-bit elements, so both must be zero before
  // the answer is no.
  for (const __user_cap_data_struct& d : data) {
    if (d.effective != 0 || d.permitted != 0) return true;
  }
  return false;
}

bool OnlyRootCanChange(const std::string& path, bool last) {
  struct stat info {};
  // lstat judges a symbolic link itself, not its target; being neither file nor folder, a link
  // fails the type test below.
  if (lstat(path.c_str(), &info) != 0) return false;
  // Mode 0755 passes, 0775 fails on the group's write bit, and a sticky 1777 folder fails too.
  if (info.st_uid != 0 || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
  return last ? S_ISREG(info.st_mode) : S_ISDIR(info.st_mode);
}

}  // namespace

bool Privileged() {
  // AT_SECURE is fixed at exec, so a set-id start still counts after the ids have been made equal.
  return getauxval(AT_SECURE) != 0 || geteuid() == 0 || geteuid() != getuid() || getegid() != getgid() ||
         HoldsCapabilities();
}

std::string TrustedPath(const std::string& path) {
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr) return "";
  std::string canonical = resolved;
  if (!OnlyRootCanChange("/", canonical == "/")) return "";
  // For "/usr/bin/tool" this tests "/usr" and "/usr/bin" as folders, then the whole path as a
  // regular file.
  for (std::size_t slash = canonical.find('/', 1);; slash = canonical.find('/', slash + 1)) {
    bool last = slash == std::string::npos;
    if (!OnlyRootCanChange(last ? canonical : canonical.substr(0, slash), last)) return "";
    if (last) return canonical;
  }
}

bool MayFollowLinkOf(uid_t owner) {
  return owner == 0 || owner == geteuid();
}
