// SPDX-License-Identifier: MIT
// chkdsk X: on the Linux machine as data: each step's outcome is a fact, and
// a pure function of the facts so far names the next step, with its code
// and its line. No I/O here; check_disk.cc carries each step out and records
// what it found.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/host/kernel/run_child.h"
#include "platform/host/linux/filesystems.h"
#include "platform/host/linux/volumes/volume_io.h"
#include "platform/host/linux/volumes/volume_rules.h"

namespace linux_volumes {

// Exit codes of chkdsk besides the checker's own: no such drive, the fsck
// convention's "uncorrected" and its "operational error" for all that is
// not a check's verdict.
constexpr int kCheckNoDrive = 3;
constexpr int kCheckUncorrected = 4;
constexpr int kCheckOperational = 8;

// In the order a check takes those it needs.
enum class CheckStep {
  kStart,            // nothing done yet
  kLookUp,           // under the table's lock: the entry, its device's number, what is mounted of it
  kLookAtRoot,       // mounted at its point alone: whether its root answers
  kUnmount,          // mounted, its root does not answer: unmounted first, never lazily
  kRecordUnmounted,  // the table says so (failed, until the check mounts it again)
  kClaim,            // the lock given up, the device opened exclusively, which a mount
                     // elsewhere (or a FUSE driver's) refuses; is it the table's volume,
                     // and which checker is there for its type
  kRunChecker,       // the claim given up first where the checker claims the device itself
  kTellVerdict,      // the drive's news: checked, with the verdict
  kReadStart,        // after a repair: the first bytes, for the dirty mark
  kLookAgain,        // under the table's lock again: still the volume that was checked?
  kMountAgain,       // mounted as a pass mounts it, the table written
  kStop,             // code and line are the answer
};

struct CheckFacts {
  char letter = 0;
  bool fix = false;
  std::string run;                     // the run folder, for the lock's line
  std::string table;                   // the drive table's path, for its line
  CheckStep done = CheckStep::kStart;  // the last step carried out; what it found is below

  // kLookUp
  int lockError = 0;
  bool inTable = false;
  std::string type;  // the entry's
  dev_t device = 0;  // the entry's node's block device now; 0 when it names none
  MountStack stack;  // the entry's mounts, when in the table (StackOf over device)
  // kLookAtRoot
  bool rootAnswers = false;
  // kUnmount
  Released released;
  // kClaim: the open's errno (0: claimed); then why it is not the table's
  // volume ("" when it is); then the checker found for the type (nullptr: none).
  int claimError = 0;
  std::string notTheVolume;
  const Checker* checker = nullptr;
  // kRunChecker
  ChildResult checkerResult;
  // kReadStart: the read's code, and whether the filesystem is still marked dirty.
  APIRET startRead = NO_ERROR;
  bool stillDirty = false;
  // kLookAgain: the lock's error, then whether the entry is still the one
  // checked (the same device and identity, still there).
  int relockError = 0;
  bool stillThere = false;
  // kMountAgain
  Remounted remounted;
};

struct CheckPlan {
  CheckStep step = CheckStep::kStop;
  int code = 0;               // kStop: chkdsk's exit code; kTellVerdict: the verdict
  std::string message;        // written before the step is carried out ("" for none)
  bool releaseClaim = false;  // kRunChecker: give the claim up just before
};

// Whether the entry's own mount at its point is its device's by number:
// one by its source alone (a FUSE driver's) is not mounted here, and the
// claim is what refuses it.
bool MountedByNumber(const CheckFacts& facts);
// The checker's verdict: its exit code (1 after a repair that corrected,
// where the checker means that by it, is 0), 128 + the signal that ended it,
// or kCheckOperational where it did not start. 0 where there is no checker.
int CheckVerdict(const CheckFacts& facts);

// The next step. A mount stacked on the volume stops the check with a line
// naming it: it is neither checked nor undone.
CheckPlan PlanCheck(const CheckFacts& facts);

}  // namespace linux_volumes
