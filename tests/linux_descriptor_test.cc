// SPDX-License-Identifier: MIT
// The descriptor class: one owner closes each descriptor once, a move
// hands it over, and a reset or an assignment closes the one held before.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <utility>

#include "platform/host/linux/descriptor.h"

namespace {

using linux_files::Descriptor;

bool Open(int fd) {
  return fcntl(fd, F_GETFD) >= 0;
}

int NullDevice() {
  return open("/dev/null", O_RDONLY | O_CLOEXEC);
}

TEST(LinuxDescriptor, EachDescriptorIsClosedOnceByItsLastOwner) {
  int first = NullDevice();
  int second = NullDevice();
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  {
    Descriptor a(first);
    Descriptor b(std::move(a));
    EXPECT_EQ(a.get(), -1) << "a moved descriptor holds nothing";
    EXPECT_EQ(b.get(), first);
    Descriptor c(second);
    c = std::move(b);
    EXPECT_FALSE(Open(second)) << "the one held before the assignment is closed";
    EXPECT_TRUE(Open(first));
    Descriptor& same = c;
    c = std::move(same);
    EXPECT_TRUE(Open(first)) << "assigned to itself, it keeps its descriptor";
    int kept = c.release();
    EXPECT_EQ(kept, first);
    EXPECT_FALSE(c.valid());
    c.reset(kept);
    EXPECT_EQ(c.ProcPath(), "/proc/self/fd/" + std::to_string(first));
  }
  EXPECT_FALSE(Open(first)) << "closed by its last owner";
  Descriptor d(NullDevice());
  int fd = d.get();
  d.reset();
  EXPECT_FALSE(Open(fd));
  EXPECT_EQ(d.get(), -1);
}

}  // namespace
