// SPDX-License-Identifier: MIT
// The memory baseline for the daemon: a C++ program linked with the same
// libraries (libudev, libblkid, libmount, inih, libstdc++, pthread;
// bench/run links it with --no-as-needed so that none is dropped) that does
// nothing but block.
#include <poll.h>

#include <cstdio>

int main() {
  std::puts("ready");
  std::fflush(stdout);
  for (;;) (void)poll(nullptr, 0, -1);
}
