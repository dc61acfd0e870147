// SPDX-License-Identifier: MIT
// Diagnostics go straight to the handle: they are written from the volume
// manager's threads too, where the daemon's buffered streams are not ours.
#include "platform/host/kernel/diagnostics.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/host/instruments/host_calls.h"

namespace {

// Joins prefix, text and CR LF into one string and writes it unbuffered to descriptor 2 or 1. An
// interrupted write is retried and a short one resumes where it stopped; another failure drops the
// rest, and the callers are not told.
void WriteLine(int handle, const std::string& prefix, const std::string& line) {
  std::string text = prefix + line + "\r\n";
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = host::write(handle, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

bool IsJournalStream(int fd) {
  const char* journal = std::getenv("JOURNAL_STREAM");
  if (journal == nullptr) return false;
  unsigned long long device = 0;
  unsigned long long inode = 0;
  char end = 0;
  // The %c catches trailing text: "8:123" converts two fields and passes, "8:123x" converts three
  // and is refused.
  if (std::sscanf(journal, "%llu:%llu%c", &device, &inode, &end) != 2) return false;
  struct stat info {};
  // The variable survives a redirection of the stream, so the descriptor's own device and inode
  // must match it.
  return host::fstat(fd, &info) == 0 && info.st_dev == device && info.st_ino == inode;
}

void Diagnostic(const std::string& line, Priority priority) {
  const char* prefix = "velmorand: ";
  if (priority != Priority::kInfo && IsJournalStream(2)) {
    prefix = priority == Priority::kError ? "<3>velmorand: " : "<4>velmorand: ";
  }
  WriteLine(2, prefix, line);
}

void CheckMessage(const std::string& line) {
  WriteLine(1, "CHKDSK: ", line);
}
