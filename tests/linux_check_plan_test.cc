// SPDX-License-Identifier: MIT
// The first step of the Linux machine's chkdsk as rows.
#include <gtest/gtest.h>

#include "platform/host/linux/volumes/check_plan.h"

namespace {

using linux_volumes::CheckFacts;
using linux_volumes::CheckStep;
using linux_volumes::MountRecord;
using linux_volumes::MountStack;

TEST(LinuxCheckPlan, ChecksAVolumeMountedNowhereAndStopsAtAStackedMount) {
  MountStack alone;
  alone.mounted = true;
  alone.own = MountRecord{8, 17, "/media/velmorand/D", "ext4", "/dev/sdb1"};
  MountStack stacked = alone;
  stacked.stacked = {MountRecord{0, 44, "/media/velmorand/D", "fuse", "/home/eve/x"}};
  MountStack unmounted;
  struct Case {
    std::string what;
    CheckFacts facts;
    CheckStep step;
    int code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"not in the table",
       {.letter = 'Q', .inTable = false, .stack = unmounted, .rootAnswers = false},
       CheckStep::kStop,
       3,
       "drive Q: is not in use."},
      {"mounted and answering",
       {.letter = 'D', .inTable = true, .stack = alone, .rootAnswers = true},
       CheckStep::kStop,
       0,
       "D: is in use and answers; it is not checked while mounted."},
      {"mounted, not answering",
       {.letter = 'D', .inTable = true, .stack = alone, .rootAnswers = false},
       CheckStep::kUnmountFirst,
       0,
       ""},
      {"a member's mount on top",
       {.letter = 'D', .inTable = true, .stack = stacked, .rootAnswers = true},
       CheckStep::kStop,
       8,
       "D: has /media/velmorand/D (fuse from /home/eve/x) mounted on it; it is not checked."},
      {"dirty, mounted nowhere",
       {.letter = 'D', .inTable = true, .stack = unmounted, .rootAnswers = false},
       CheckStep::kCheck,
       0,
       ""},
  };
  for (const Case& c : cases) {
    linux_volumes::CheckPlan plan = linux_volumes::PlanCheck(c.facts);
    EXPECT_EQ(plan.step, c.step) << c.what;
    EXPECT_EQ(plan.code, c.code) << c.what;
    EXPECT_EQ(plan.message, c.message) << c.what;
  }
}

}  // namespace
