// SPDX-License-Identifier: MIT
// What velmorandctl makes of a list that a terminal is shown, where the
// tests of the tool beside a daemon cannot easily show it: short and long
// rows, labels in UTF-8, sizes at the edges of their units.
#include "tools/ctl_reply.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

// The ranks of a name: a letter form is a letter, a path a path, a word a
// device of that name before a label, and label=TEXT a label alone; so a stick labelled "D:\\" or
// "/dev/sdb" cannot stand in for D: or for the device.
TEST(VelmorandctlReply, ALetterOrAPathIsNeverTakenForALabel) {
  const std::vector<std::vector<std::string>> rows = {
      {"D:", "/dev/sdb", "vfat", "HOLIDAY", "1", "mounted", "/media/velmorand/D"},
      {"M:", "/dev/sdc1", "vfat", "D:\\", "1", "mounted", "/media/velmorand/M"},
      {"N:", "/dev/sdd1", "ext4", "/dev/sdb", "1", "mounted", "/media/velmorand/N"},
      {"P:", "/dev/sde1", "ext4", "e", "1", "mounted", "/media/velmorand/P"},
      {"Q:", "/dev/sdf1", "ext4", "HOLIDAY", "1", "unmounted", ""},
      {"G:", "camera", "", "", "", "mounted", ""},  // a simulated machine names its devices by words
      {"R:", "/dev/sdg1", "vfat", "camera", "1", "mounted", "/media/velmorand/R"},
  };
  struct Case {
    std::string name;
    std::string resolved;  // as velmorandctl resolves a path's links
    char letter;           // a letter form, looked up in no row
    std::string found;
  };
  const Case cases[] = {
      {"D", "", 'D', ""},
      {"d:", "", 'D', ""},
      {"D:\\", "", 'D', ""},
      {"d:\\", "", 'D', ""},
      {"e", "", 'E', ""},  // P:'s label
      {"label=D:\\", "", 0, "M"},
      {"label=e", "", 0, "P"},
      {"/dev/sdb", "/dev/sdb", 0, "D"},  // N:'s label
      {"label=/dev/sdb", "", 0, "N"},
      {"/dev/disk/by-label/HOLIDAY", "/dev/sdb", 0, "D"},
      {"/media/velmorand/M", "/media/velmorand/M", 0, "M"},
      {"HOLIDAY", "", 0, "DQ"},
      {"label=HOLIDAY", "", 0, "DQ"},
      {"label=", "", 0, ""},
      {"holiday", "", 0, ""},
      {"D:/", "", 0, ""},
      {"DD:", "", 0, ""},
      {"vfat", "", 0, ""},
      {"camera", "", 0, "G"},  // a device named by the word before a label
      {"label=camera", "", 0, "R"},
  };
  for (const Case& c : cases) {
    ctl_reply::DriveName named = ctl_reply::ParseDriveName(c.name);
    EXPECT_EQ(named.letter, c.letter) << c.name;
    EXPECT_EQ(ctl_reply::LettersNamed(rows, named, c.resolved), c.found) << c.name;
  }
}

}  // namespace
