// SPDX-License-Identifier: MIT
// A descriptor closed with its owner (see descriptor.h).
#include "platform/host/linux/descriptor.h"

#include <unistd.h>

namespace linux_files {

Descriptor::~Descriptor() {
  if (fd_ >= 0) close(fd_);
}

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
  if (this != &other) {
    reset(other.fd_);
    other.fd_ = -1;
  }
  return *this;
}

void Descriptor::reset(int fd) {
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

int Descriptor::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

std::string Descriptor::ProcPath() const {
  return "/proc/self/fd/" + std::to_string(fd_);
}

}  // namespace linux_files
