// SPDX-License-Identifier: MIT
// The disk check's decisions and its lines.
#include "platform/host/linux/volumes/check_plan.h"

#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>

namespace linux_volumes {

namespace {

CheckPlan Next(CheckStep step) {
  return {step, 0, "", false};
}

// The message defaults to empty for ends that need no line, such as a verdict the checker has
// already explained.
CheckPlan Stop(int code, const std::string& message = "") {
  return {CheckStep::kStop, code, message, false};
}

// "D: ... (reason); it is not checked."
CheckPlan NotChecked(const std::string& drive, const std::string& why) {
  return Stop(kCheckOperational, drive + ": " + why + "; it is not checked.");
}

// The error is passed in because the two lock attempts record theirs in different facts, lockError
// and relockError.
CheckPlan NoLock(const CheckFacts& facts, int error) {
  return Stop(kCheckOperational, "cannot lock " + facts.run + "/lock: " + std::strerror(error));
}

}  // namespace

// Zero is ruled out first: it means the node names no device, yet makedev(0, 0) is also 0 and
// would compare equal.
bool MountedByNumber(const CheckFacts& facts) {
  return facts.stack.mounted && facts.device != 0 &&
         makedev(facts.stack.own.major, facts.stack.own.minor) == facts.device;
}

int CheckVerdict(const CheckFacts& facts) {
  // This must come before any use of facts.checker. The 0 lets a repair without a checker go on to
  // the mount.
  if (facts.checker == nullptr) return 0;
  const ChildResult& result = facts.checkerResult;
  switch (result.outcome) {
    case ChildResult::Outcome::kExited:
      // Exit code 1 becomes 0 only when a repair was asked for and the checker uses 1 for
      // "corrected"; from a read-only check it stays 1.
      return result.code == 1 && facts.fix && facts.checker->oneIsCorrected ? 0 : result.code;
    case ChildResult::Outcome::kSignaled:
    // A checker ended by signal 9 gives 137, as a shell would report it.
    case ChildResult::Outcome::kTimedOut: return 128 + result.code;
    case ChildResult::Outcome::kNotStarted: return kCheckOperational;
  }
  return kCheckOperational;
}

// The caller carries out the returned step, stores it in facts.done and asks again. Each case may
// therefore read only what that step or earlier ones recorded.
CheckPlan PlanCheck(const CheckFacts& facts) {
  std::string drive(1, facts.letter);
  switch (facts.done) {
    case CheckStep::kStart: return Next(CheckStep::kLookUp);
    case CheckStep::kLookUp:
      // Tested before inTable, which is still false when the lock failed and would wrongly report
      // the drive as not in use.
      if (facts.lockError != 0) return NoLock(facts, facts.lockError);
      if (!facts.inTable) return Stop(kCheckNoDrive, "drive " + drive + ": is not in use.");
      if (!facts.stack.stacked.empty())
        return NotChecked(drive, "has " + MountName(facts.stack.stacked.front()) + " mounted on it");
      return Next(MountedByNumber(facts) ? CheckStep::kLookAtRoot : CheckStep::kClaim);
    case CheckStep::kLookAtRoot:
      if (facts.rootAnswers)
        return Stop(0, drive + ": is in use and answers; it is not checked while mounted.");
      return Next(CheckStep::kUnmount);
    case CheckStep::kUnmount: {
      const Released& released = facts.released;
      if (released.Freed()) return Next(CheckStep::kRecordUnmounted);
      // An unmount can fail without an errno; EBUSY then keeps strerror(0), "Success", out of the
      // line.
      int error = released.error != 0 ? released.error : EBUSY;
      return NotChecked(drive, std::string("does not answer but is in use (") + std::strerror(error) + ")");
    }
    case CheckStep::kRecordUnmounted: return Next(CheckStep::kClaim);
    case CheckStep::kClaim:
      // Claim failures come before the checker test: they leave checker null, which would
      // otherwise read as "no checker" and lead on to a mount.
      if (facts.claimError == EBUSY) return NotChecked(drive, "is mounted or in use elsewhere");
      if (facts.claimError != 0)
        return NotChecked(drive, std::string("cannot be opened (") + std::strerror(facts.claimError) + ")");
      if (!facts.notTheVolume.empty())
        return NotChecked(drive, "is not the volume in the drive table: " + facts.notTheVolume);
      if (facts.checker == nullptr)
        return {CheckStep::kTellVerdict, 0,
                "no checker for " + facts.type + " volumes; mounting it unchecked.", false};
      // A checker that claims the device itself to repair it would find it
      // taken: it is given up just before, so that such a checker fails
      // rather than checks a volume someone has mounted in between.
      return {CheckStep::kRunChecker, 0, "", facts.fix && facts.checker->claimsToRepair};
    case CheckStep::kRunChecker: return {CheckStep::kTellVerdict, CheckVerdict(facts), "", false};
    case CheckStep::kTellVerdict:
      // Only a repair with verdict 0 goes on towards the mount; everything else ends here with the
      // verdict as exit code.
      if (CheckVerdict(facts) != 0 || !facts.fix) return Stop(CheckVerdict(facts));
      return Next(CheckStep::kReadStart);
    case CheckStep::kReadStart:
      // The checker has had its say; these say why the volume stays out.
      if (facts.startRead != NO_ERROR) {
        return Stop(kCheckOperational,
                    "checked, but " + drive + ": cannot be read: error " + std::to_string(facts.startRead));
      }
      // Meaningful only after a successful read, since a failed one also leaves stillDirty false.
      // The code is 4 although the checker's verdict was 0.
      if (facts.stillDirty) {
        return Stop(kCheckUncorrected,
                    "checked, but " + drive + ": is still marked dirty; it is not mounted.");
      }
      return Next(CheckStep::kLookAgain);
    case CheckStep::kLookAgain:
      // A failed lock leaves stillThere false, so it is told apart first from a drive that went
      // away.
      if (facts.relockError != 0) return NoLock(facts, facts.relockError);
      if (!facts.stillThere)
        return Stop(kCheckOperational, "drive " + drive + ": went away during the check.");
      return Next(CheckStep::kMountAgain);
    case CheckStep::kMountAgain:
      // When both the table write and the mount fail, only the table is reported.
      if (facts.remounted.tableError != 0)
        return Stop(kCheckOperational, "cannot write the drive table " + facts.table);
      if (facts.remounted.mount != NO_ERROR) {
        return Stop(kCheckOperational, "checked, but " + drive + ": cannot be mounted: error " +
                                           std::to_string(facts.remounted.mount));
      }
      return Stop(0);
    // The caller returns on kStop without recording it as done; if it were passed in, the answer
    // would be code 8.
    case CheckStep::kStop: break;
  }
  return Stop(kCheckOperational);
}

}  // namespace linux_volumes
