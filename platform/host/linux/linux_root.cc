// SPDX-License-Identifier: MIT
// The one reading of OS2_LINUX_ROOT, in its two forms.
#include "platform/host/linux/linux_root.h"

#include <climits>
#include <cstdlib>

#include "platform/host/instruments/host_calls.h"

// Trailing slashes are dropped one by one, so "/" ends up empty like an unset variable.
std::string LinuxRoot() {
  const char* setting = std::getenv("OS2_LINUX_ROOT");
  std::string root = setting == nullptr ? "" : setting;
  char real[PATH_MAX];
  // Where realpath fails, as for a folder that does not exist yet, the text stays as written.
  if (!root.empty() && host::realpath(root.c_str(), real) != nullptr) root = real;
  while (!root.empty() && root.back() == '/') root.pop_back();
  return root;
}

std::string LinuxRootAsWritten() {
  const char* setting = std::getenv("OS2_LINUX_ROOT");
  std::string root = setting == nullptr ? "" : setting;
  while (!root.empty() && root.back() == '/') root.pop_back();
  return root;
}
