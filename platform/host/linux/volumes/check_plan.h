// SPDX-License-Identifier: MIT
// The first step of chkdsk X: on the Linux machine as data: what the table
// and the mount table say of the letter, and what the check does with it.
// No I/O here; check_disk.cc gathers the facts and carries the step out.
#pragma once

#include <string>

#include "platform/host/linux/volumes/volume_rules.h"

namespace linux_volumes {

// Exit codes of chkdsk besides the checker's own: no such drive, the fsck
// convention's "uncorrected" and its "operational error" for all that is
// not a check's verdict.
constexpr int kCheckNoDrive = 3;
constexpr int kCheckUncorrected = 4;
constexpr int kCheckOperational = 8;

struct CheckFacts {
  char letter = 0;
  bool inTable = false;
  MountStack stack;          // the entry's mounts, when in the table; mounted only by its device's number
  bool rootAnswers = false;  // looked at only where the entry alone is mounted at its point
};

enum class CheckStep {
  kStop,          // code and message are the answer
  kUnmountFirst,  // mounted, but its root does not answer: checked once unmounted, never lazily
  kCheck,         // not mounted here: checked on an exclusive open of its device, which
                  // a mount elsewhere (or a FUSE driver's) refuses
};

struct CheckPlan {
  CheckStep step = CheckStep::kStop;
  int code = 0;
  std::string message;  // for kStop
};

// A mount stacked on the volume stops the check with a line naming it: it
// is neither checked nor undone.
CheckPlan PlanCheck(const CheckFacts& facts);

}  // namespace linux_volumes
