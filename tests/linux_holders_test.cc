// SPDX-License-Identifier: MIT
// The holder scan's parsers: what it reads of a process, which the process
// can choose (its mappings' lines, its mount ids and its name).
#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <string>
#include <utility>

#include "platform/host/linux/control/drive_control.h"

namespace {

// Feeds fixed strings to the three parsers and compares what each returns, so it needs no live
// process. Malformed input must be refused, except in names, which are cleaned and cut instead.
TEST(HolderScan, ReadsAMapsLineOnlyInItsOwnFormAndANameAsPrintable) {
  struct Case {
    std::string line;
    bool parsed;
    unsigned major, minor;
    unsigned long inode;
  };
  // Device numbers are hexadecimal, inodes decimal: 08:11 gives major 8, minor 17. The inode
  // 4294967296 is 2^32, so a 32-bit parse would lose it; the twenty nines overflow 64 bits and
  // must fail.
  const Case cases[] = {
      {"7f1c2a000000-7f1c2a001000 r--s 00000000 08:11 1234   /media/velmorand/D/x", true, 8, 17, 1234},
      {"55d0-55d1 r-xp 00001000 fd:00 4294967296 /usr/bin/sleep (deleted)", true, 253, 0, 4294967296},
      {"7ffd-7ffe rw-p 00000000 00:00 0                          [stack]", true, 0, 0, 0},
      {"7ffd-7ffe rw-p 00000000 103:fffff 7", true, 0x103, 0xfffff, 7},
      {"7ffd-7ffe rw-p 00000000 1000:00 7", false, 0, 0, 0},    // a major past 12 bits
      {"7ffd-7ffe rw-p 00000000 08:100000 7", false, 0, 0, 0},  // a minor past 20 bits
      {"7ffd-7ffe rw-p 00000000 08:11 99999999999999999999", false, 0, 0, 0},
      {"7ffd-7ffe rw-p 00000000 0811 7", false, 0, 0, 0},
      {"7ffd-7ffe rw-p 00000000 08:1G 7", false, 0, 0, 0},
      {"7ffd-7ffe rw-p 00000000 08:11", false, 0, 0, 0},
      {"", false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    dev_t device = 0;
    unsigned long inode = 0;
    EXPECT_EQ(linux_control::ParseMapsLine(c.line, &device, &inode), c.parsed) << c.line;
    // After a refusal the outputs are left unchecked, so the zeros in those rows are only fillers.
    if (!c.parsed) continue;
    EXPECT_EQ(device, makedev(c.major, c.minor)) << c.line;
    EXPECT_EQ(inode, c.inode) << c.line;
  }
  EXPECT_EQ(linux_control::ProcessName("sleep\n"), "sleep");
  // The escape byte becomes a question mark, and the name ends at the first newline.
  EXPECT_EQ(linux_control::ProcessName("a\x1b[2Jb\nsecond line\n"), "a?[2Jb");

  // The number is the expected id, with -1 standing for a refusal.
  const std::pair<std::string, int> fdinfos[] = {
      {"pos:\t0\nflags:\t012000000\nmnt_id:\t52\nino:\t11057810\n", 52},
      {"mnt_id: 7", 7},
      {"pos:\t0\nflags:\t02\n", -1},
      {"pos:\t0 mnt_id:\t52\n", -1},  // not a line of its own
      {"mnt_id:\t52x\n", -1},
      {"mnt_id:\t\n", -1},
      {"mnt_id:\t9999999999\n", -1},
  };
  for (const auto& [fdinfo, want] : fdinfos) {
    // Starting at -1 also checks that a failed parse leaves the output untouched, even for 52x,
    // where digits come first.
    int id = -1;
    bool parsed = linux_control::ParseMountId(fdinfo, &id);
    EXPECT_EQ(parsed, want >= 0) << fdinfo;
    EXPECT_EQ(id, want) << fdinfo;
  }
  // A longer name is cut to 64 characters, not refused.
  EXPECT_EQ(linux_control::ProcessName(std::string(100, 'x')), std::string(64, 'x'));
}

}  // namespace
