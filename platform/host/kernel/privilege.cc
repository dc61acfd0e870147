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
  for (const __user_cap_data_struct& d : data) {
    if (d.effective != 0 || d.permitted != 0) return true;
  }
  return false;
}

bool OnlyRootCanChange(const std::string& path, bool last) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return false;
  if (info.st_uid != 0 || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
  return last ? S_ISREG(info.st_mode) : S_ISDIR(info.st_mode);
}

// The canonical path of path when it and every folder above it are root's
// and writable neither by group nor by others; else empty. last names what
// the path itself must be: a regular file, or a folder.
std::string RootOnly(const std::string& path, bool file) {
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr) return "";
  std::string canonical = resolved;
  if (canonical == "/") return !file && OnlyRootCanChange("/", false) ? canonical : "";
  if (!OnlyRootCanChange("/", false)) return "";
  for (std::size_t slash = canonical.find('/', 1);; slash = canonical.find('/', slash + 1)) {
    bool last = slash == std::string::npos;
    if (!OnlyRootCanChange(last ? canonical : canonical.substr(0, slash), last && file)) return "";
    if (last) return canonical;
  }
}

// Whether each name on path's way as written (absolute) is root's and lies
// in a folder that only root can change: no one else can then make the
// written path lead elsewhere.
bool WrittenWayIsRoots(const std::string& path) {
  if (!path.starts_with("/")) return false;
  for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    std::string prefix = slash == std::string::npos ? path : path.substr(0, slash);
    std::string parent = prefix.substr(0, prefix.rfind('/'));
    struct stat info {};
    if (lstat(prefix.c_str(), &info) != 0 || info.st_uid != 0) return false;
    if (RootOnly(parent.empty() ? "/" : parent, false).empty()) return false;
    if (slash == std::string::npos) return true;
  }
}

bool IsProgram(const std::string& path) {
  struct stat info {};
  return !path.empty() && stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         access(path.c_str(), X_OK) == 0;
}

}  // namespace

bool Privileged() {
  return getauxval(AT_SECURE) != 0 || geteuid() == 0 || geteuid() != getuid() || getegid() != getgid() ||
         HoldsCapabilities();
}

std::string TrustedPath(const std::string& path) {
  return RootOnly(path, true);
}

std::string ProgramToRun(const std::string& path) {
  if (!IsProgram(path)) return "";
  if (!Privileged()) return path;
  std::string canonical = TrustedPath(path);
  if (canonical.empty()) return "";
  return WrittenWayIsRoots(path) ? path : canonical;
}

std::string FindProgramToRun(const char* folders, const std::string& extraFolders, const std::string& name) {
  std::string list = folders == nullptr ? "" : folders;
  if (!extraFolders.empty()) list += (list.empty() ? "" : ":") + extraFolders;
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    std::string folder = list.substr(start, end - start);
    start = end + 1;
    if (folder.empty()) continue;
    std::string found = ProgramToRun(folder + "/" + name);
    if (!found.empty()) return found;
  }
  return "";
}

bool MayFollowLinkOf(uid_t owner) {
  return owner == 0 || owner == geteuid();
}
