// SPDX-License-Identifier: MIT
// A state file is made fresh and renamed over its name; a file is read to
// its end, with no cap unless the caller gives one.
#include "platform/host/linux/state_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/host/instruments/host_calls.h"
#include "platform/host/linux/descriptor.h"

namespace linux_volumes {

using linux_files::Descriptor;

int ReplaceStateFile(int folder, const std::string& name, const std::string& text, mode_t mode) {
  std::string temporary = name + ".new";
  // Whatever lies at the temporary name (a FIFO, a link, a user's file) goes:
  // the new file is always one this process has just made, so no one else
  // holds it open, and its mode is set before anything is in it. Most often
  // nothing lies there, and the name is only looked up once.
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = host::openat(folder, temporary.c_str(), kFlags, mode);
  if (fd < 0 && errno == EEXIST) {
    (void)host::unlinkat(folder, temporary.c_str(), 0);
    fd = host::openat(folder, temporary.c_str(), kFlags, mode);
  }
  if (fd < 0) return errno;
  int error = host::fchmod(fd, mode) == 0 ? 0 : errno;
  for (std::size_t done = 0; error == 0 && done < text.size();) {
    ssize_t n = host::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno;
    if (n > 0) done += static_cast<std::size_t>(n);
  }
  if (close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && host::renameat(folder, temporary.c_str(), folder, name.c_str()) != 0) error = errno;
  if (error != 0) (void)host::unlinkat(folder, temporary.c_str(), 0);
  return error;
}

int ReadToEnd(int fd, std::string* text, std::size_t limit) {
  char buffer[4096];
  while (true) {
    ssize_t n = host::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    text->append(buffer, static_cast<std::size_t>(n));
    if (limit != 0 && text->size() > limit) return EFBIG;
  }
}

bool ReadWholeFile(const std::string& path, std::string* text) {
  text->clear();
  int fd = host::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int error = ReadToEnd(fd, text, 0);
  close(fd);
  errno = error;
  return error == 0;
}

bool ReadLines(const std::string& path, const std::function<bool(std::string_view line)>& take) {
  int fd = host::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  Descriptor file(fd);
  std::string pending;
  char buffer[16384];
  while (true) {
    ssize_t n = host::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      if (!take(std::string_view(pending).substr(start, end - start))) return true;
    }
    pending.erase(0, start);
  }
  if (!pending.empty()) (void)take(pending);
  return true;
}

}  // namespace linux_volumes
