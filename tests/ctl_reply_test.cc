// SPDX-License-Identifier: MIT
// What velmorandctl makes of a list that a terminal is shown, where the
// tests of the tool beside a daemon cannot easily show it: short and long
// rows, labels in UTF-8, sizes at the edges of their units.
#include "tools/ctl_reply.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(VelmorandctlReply, TheTableShowsAMissingFieldAsADashAndAlignsUtf8Labels) {
  const std::string list =
      "D:\t/dev/sdb1\tvfat\tF\xc3\xa9rias\t16777216\tmounted\t/media/velmorand/D\n"
      "E:\t/dev/sdc1\n"  // a row cut short
      "\n"
      "F:\t/dev/sdd1\text4\tnotes\t512\tmounted\t/media/velmorand/F\tmore\n";  // one field too many
  EXPECT_EQ(ctl_reply::Table(list),
            "Drive  Device     Type  Label   Size  State    Mounted on\n"
            "D:     /dev/sdb1  vfat  F\xc3\xa9rias   16M  mounted  /media/velmorand/D\n"
            "E:     /dev/sdc1  -     -          -  -        -\n"
            "F:     /dev/sdd1  ext4  notes   512B  mounted  /media/velmorand/F\n");
  EXPECT_EQ(ctl_reply::Table("\n"), "No drive has a letter.\n");
}

TEST(VelmorandctlReply, SizesAreShownInTheLargestUnitBelowThem) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},         {"0", "0B"},         {"1023", "1023B"},      {"1024", "1.0K"},
      {"10240", "10K"}, {"1048576", "1.0M"}, {"31914983424", "30G"}, {"not a size", "0B"},
  };
  for (const auto& [bytes, shown] : cases) EXPECT_EQ(ctl_reply::HumanSize(bytes), shown) << bytes;
}

}  // namespace
