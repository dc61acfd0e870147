// SPDX-License-Identifier: MIT
// The names of a drive's news, as the monitor, the JSON and the hooks give
// them and as the daemon reads them back from the disk check's process.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "platform/host/linux/volumes/drive_news.h"

namespace {

using linux_volumes::DriveEvent;

TEST(LinuxDriveNews, EachEventHasItsOwnNameAndIsReadBackOnlyFromIt) {
  const DriveEvent events[] = {DriveEvent::kAnnounced, DriveEvent::kChecked,  DriveEvent::kMounted,
                               DriveEvent::kFailed,    DriveEvent::kReleased, DriveEvent::kEjected,
                               DriveEvent::kElsewhere};
  std::set<std::string> names;
  for (DriveEvent event : events) {
    std::string name = linux_volumes::DriveEventName(event);
    EXPECT_TRUE(names.insert(name).second) << name << " names two events";
    DriveEvent back = DriveEvent::kAnnounced;
    EXPECT_TRUE(linux_volumes::DriveEventOfName(name, &back)) << name;
    EXPECT_EQ(back, event) << name;
  }
  EXPECT_EQ(names, (std::set<std::string>{"announced", "checked", "mounted", "failed", "released", "ejected",
                                          "elsewhere"}));
  for (const std::string& text :
       std::vector<std::string>{"", "Checked", "checked ", "check", std::string("checked\0", 8)}) {
    DriveEvent back = DriveEvent::kFailed;
    EXPECT_FALSE(linux_volumes::DriveEventOfName(text, &back)) << text;
    EXPECT_EQ(back, DriveEvent::kFailed) << "left as it was";
  }
}

}  // namespace
