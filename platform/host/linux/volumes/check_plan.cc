// SPDX-License-Identifier: MIT
// The disk check's first decisions.
#include "platform/host/linux/volumes/check_plan.h"

namespace linux_volumes {

CheckPlan PlanCheck(const CheckFacts& facts) {
  std::string drive(1, facts.letter);
  if (!facts.inTable) return {CheckStep::kStop, kCheckNoDrive, "drive " + drive + ": is not in use."};
  if (!facts.stack.stacked.empty()) {
    return {CheckStep::kStop, kCheckOperational,
            drive + ": has " + MountName(facts.stack.stacked.front()) + " mounted on it; it is not checked."};
  }
  if (!facts.stack.mounted) return {CheckStep::kCheck, 0, ""};
  if (facts.rootAnswers) {
    return {CheckStep::kStop, 0, drive + ": is in use and answers; it is not checked while mounted."};
  }
  return {CheckStep::kUnmountFirst, 0, ""};
}

}  // namespace linux_volumes
