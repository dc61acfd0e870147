// SPDX-License-Identifier: MIT
#include "platform/host/kernel/privilege.h"

#include <linux/capability.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/host/instruments/host_calls.h"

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

// Links followed on one walk before it is taken as a loop, as the kernel does.
constexpr int kMostLinks = 40;

// Puts the names of path on top of names, the first one topmost; empty and
// "." names are left out.
void PushNames(const std::string& path, std::vector<std::string>* names) {
  std::vector<std::string> inOrder;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string name = path.substr(start, end - start);
    if (!name.empty() && name != ".") inOrder.push_back(name);
    start = end + 1;
  }
  names->insert(names->end(), inOrder.rbegin(), inOrder.rend());
}

bool RootsAlone(const struct stat& info) {
  return info.st_uid == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool IsProgram(const std::string& path) {
  struct stat info {};
  return !path.empty() && host::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         host::access(path.c_str(), X_OK) == 0;
}

}  // namespace

bool Privileged() {
  // AT_SECURE is fixed at exec, so a set-id start still counts after the ids have been made equal.
  return getauxval(AT_SECURE) != 0 || geteuid() == 0 || geteuid() != getuid() || getegid() != getgid() ||
         HoldsCapabilities();
}

std::string TrustedPath(const std::string& path) {
  if (path.empty()) return "";
  std::string written = path;
  if (path[0] != '/') {
    char here[PATH_MAX];
    if (host::getcwd(here, sizeof here) == nullptr) return "";
    written = std::string(here) + "/" + path;
  }
  // Walked as the kernel walks it, one name at a time from the root, so that
  // a link is judged where it lies: it must be root's, in a folder only root
  // can change, and its target is walked by the same rule.
  struct stat info {};
  if (host::lstat("/", &info) != 0 || !RootsAlone(info)) return "";
  std::vector<std::string> pending;
  PushNames(written, &pending);
  std::string walked;  // "" is the root
  bool isFile = false;
  int links = 0;
  while (!pending.empty()) {
    std::string name = std::move(pending.back());
    pending.pop_back();
    isFile = false;
    if (name == "..") {
      // walked holds no link, and only folders that root alone can change.
      std::size_t slash = walked.rfind('/');
      walked.resize(slash == std::string::npos ? 0 : slash);
      continue;
    }
    std::string next = walked + "/" + name;
    if (host::lstat(next.c_str(), &info) != 0 || info.st_uid != 0) return "";
    if (S_ISLNK(info.st_mode)) {
      char target[PATH_MAX];
      ssize_t length = host::readlink(next.c_str(), target, sizeof target);
      if (++links > kMostLinks || length <= 0 || length == static_cast<ssize_t>(sizeof target)) return "";
      if (target[0] == '/') walked.clear();
      PushNames(std::string(target, static_cast<std::size_t>(length)), &pending);
      continue;
    }
    if (!RootsAlone(info)) return "";
    isFile = pending.empty() && S_ISREG(info.st_mode);
    if (!isFile && !S_ISDIR(info.st_mode)) return "";
    walked = next;
  }
  return isFile ? walked : "";
}

ProgramFound FindProgram(const std::string& path, std::string* run) {
  run->clear();
  if (!IsProgram(path)) return ProgramFound::kNoProgram;
  if (!Privileged()) {
    *run = path;
    return ProgramFound::kRun;
  }
  std::string canonical = TrustedPath(path);
  if (canonical.empty()) return ProgramFound::kUntrusted;
  // Every name on the way as written is then root's in a folder that only
  // root can change: the written path leads where the checked one does.
  *run = path[0] == '/' ? path : canonical;
  return ProgramFound::kRun;
}

std::string ProgramToRun(const std::string& path) {
  std::string run;
  return FindProgram(path, &run) == ProgramFound::kRun ? run : "";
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
