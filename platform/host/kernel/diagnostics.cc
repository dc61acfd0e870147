// SPDX-License-Identifier: MIT
// Diagnostics go straight to the handle: they are written from the volume
// manager's threads too, where the daemon's buffered streams are not ours.
#include "platform/host/kernel/diagnostics.h"

#include <unistd.h>

#include <cerrno>

namespace {

void WriteLine(int handle, const std::string& prefix, const std::string& line) {
  std::string text = prefix + line + "\r\n";
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = write(handle, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

void Diagnostic(const std::string& line) {
  WriteLine(2, "velmorand: ", line);
}

void CheckMessage(const std::string& line) {
  WriteLine(1, "CHKDSK: ", line);
}
