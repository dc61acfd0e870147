// SPDX-License-Identifier: MIT
// A file descriptor, closed with its owner: the one every wing holds its
// descriptors in.
#pragma once

#include <string>

namespace linux_files {

class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor();
  Descriptor(Descriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Descriptor& operator=(Descriptor&& other) noexcept;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes the one held, and holds fd.
  void reset(int fd = -1);
  int release();
  // "/proc/self/fd/N": the file itself, whatever its path names by now.
  std::string ProcPath() const;

 private:
  int fd_ = -1;
};

}  // namespace linux_files
