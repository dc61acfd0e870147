// SPDX-License-Identifier: MIT
// The Linux machine's chkdsk as rows: a world of what each step would find,
// the steps the plan takes through it, its lines and its exit code.
#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "platform/host/linux/volumes/check_plan.h"

namespace {

using linux_volumes::Checker;
using linux_volumes::CheckFacts;
using linux_volumes::CheckPlan;
using linux_volumes::CheckStep;
using linux_volumes::MountRecord;
using Outcome = ChildResult::Outcome;

// As the filesystem table's rows have them: e2fsck opens the device
// exclusively to repair it; fsck.fat does not; ntfsfix means nothing by 1.
const Checker kClaiming{
    .program = "e2fsck", .repair = "-p", .readOnly = "-n", .oneIsCorrected = true, .claimsToRepair = true};
// Leaves claimsToRepair unset, so a repair with it is expected as a plain run-checker: the claim
// is kept while the checker runs.
const Checker kSharing{.program = "fsck.fat", .repair = "-a", .readOnly = "-n", .oneIsCorrected = true};
// With oneIsCorrected unset as well, an exit code of 1 after a repair stays 1, and the walk ends
// at the verdict without mounting the volume.
const Checker kPlain{.program = "ntfsfix", .repair = "-d", .readOnly = "-n"};

// The numbers 8 and 17 have to match makedev(8, 17) in Dirty(). A row that breaks the match, on
// either side, is expected to skip look-at-root and unmount and go straight to the claim.
const MountRecord kOwn{8, 17, "/media/velmorand/D", "ext4", "/dev/sdb1"};

// A dirty ext4 volume in the table, mounted nowhere, where every step goes well.
CheckFacts Dirty() {
  // What is not set below keeps its default, which here stands for a step that went well: no error
  // from the lock, the claim, the first read or the mount. A row therefore sets only what goes
  // wrong in it.
  CheckFacts world;
  world.letter = 'D';
  world.fix = true;
  world.run = "/run/velmorand";
  world.table = "/run/velmorand/drives";
  world.inTable = true;
  world.type = "ext4";
  world.device = makedev(8, 17);
  world.checker = &kClaiming;
  world.checkerResult = {Outcome::kExited, 0};
  // Has to be set for the good case, because false means that the volume went away during the
  // check and ends the walk after look-again.
  world.stillThere = true;
  return world;
}

// Mounted at its point, by its device's number.
void Mounted(CheckFacts* world) {
  // The root does not answer unless a row also sets rootAnswers, so by itself this leads to the
  // unmount before the claim.
  world->stack.mounted = true;
  world->stack.own = kOwn;
}

const char* NameOf(CheckStep step) {
  // There is no default label, so a compiler that warns about unhandled enum values can point at a
  // step that was added without a name here.
  switch (step) {
    case CheckStep::kStart: return "start";
    case CheckStep::kLookUp: return "look-up";
    case CheckStep::kLookAtRoot: return "look-at-root";
    case CheckStep::kUnmount: return "unmount";
    case CheckStep::kRecordUnmounted: return "record-unmounted";
    case CheckStep::kClaim: return "claim";
    case CheckStep::kRunChecker: return "run-checker";
    case CheckStep::kTellVerdict: return "tell";
    case CheckStep::kReadStart: return "read-start";
    case CheckStep::kLookAgain: return "look-again";
    case CheckStep::kMountAgain: return "mount-again";
    case CheckStep::kStop: return "stop";
  }
  return "?";
}

// What one walk leaves behind, as plain text, so that a row can compare the whole order of steps
// at once. The code stays -1 if the plan never reaches kStop, which no row expects.
struct Walk {
  std::string steps;  // "look-up > claim > ...", "run-checker!" where the claim is given up first
  std::string lines;  // the check's lines, one a line
  int code = -1;
};

// The plan asked again and again, each step taken as done, until it stops.
Walk WalkThrough(CheckFacts world) {
  Walk walk;
  // The bound turns a plan that goes in circles into a failed row instead of a hang. The longest
  // walk expected takes ten steps and then the stop, so 20 rounds leave room.
  for (int n = 0; n < 20; n++) {
    CheckPlan plan = linux_volumes::PlanCheck(world);
    // Collected before the stop is looked at, because the last line usually comes with kStop
    // itself. A line need not end the walk, though: with no checker for ntfs the plan says so and
    // goes on to mount.
    if (!plan.message.empty()) walk.lines += plan.message + "\n";
    if (plan.step == CheckStep::kStop) {
      walk.code = plan.code;
      return walk;
    }
    if (!walk.steps.empty()) walk.steps += " > ";
    walk.steps += NameOf(plan.step);
    if (plan.releaseClaim) walk.steps += "!";
    // The verdict is written into the steps because it can differ from the exit code: a repair
    // that went well tells 0, yet the walk ends with 8 if the mount then fails.
    if (plan.step == CheckStep::kTellVerdict) walk.steps.append(" ").append(std::to_string(plan.code));
    // Only done changes between two calls; every result is in the world from the start. The plan
    // must therefore go by done to know which results count already. A claimError, for example,
    // must not show before the claim.
    world.done = plan.step;
  }
  walk.steps += " ... (no end)";
  return walk;
}

// The full path of a repair by e2fsck. Rows whose last step fails share it, since a failed mount
// or table write is known only after mount-again and shows in the line and the code alone.
const std::string kRepaired =
    "look-up > claim > run-checker! > tell 0 > read-start > look-again > mount-again";

TEST(LinuxCheckPlan, EachWorldTakesItsStepsToItsLinesAndCode) {
  struct Case {
    const char* what;
    // Changes a fresh Dirty() world in place. An empty function is the plain repair, and Mounted
    // itself serves as one where nothing else differs.
    std::function<void(CheckFacts*)> world;
    std::string steps;
    std::string lines;
    int code;
  };
  // Rows follow the order of the steps, so a failure appears in the walk as its last step: nothing
  // may run after it. The codes keep outcomes apart, such as 3 for a letter not in the table, 4
  // for errors left and 8 for a check that could not be done.
  const std::vector<Case> cases = {
      // The claim and what stops the check before it.
      {"repaired and mounted again", [](CheckFacts*) {}, kRepaired, "", 0},
      {"the table's lock cannot be taken", [](CheckFacts* w) { w->lockError = EACCES; }, "look-up",
       "cannot lock /run/velmorand/lock: Permission denied\n", 8},
      {"not in the table", [](CheckFacts* w) { w->inTable = false; }, "look-up", "drive D: is not in use.\n",
       3},
      {"a member's mount on top",
       [](CheckFacts* w) {
         Mounted(w);
         // The mount on top wins over the volume's own mount below it: the walk ends at look-up,
         // so neither the root is looked at nor anything unmounted.
         w->stack.stacked = {MountRecord{0, 44, "/media/velmorand/D", "fuse", "/home/eve/x"}};
       },
       "look-up", "D: has /media/velmorand/D (fuse from /home/eve/x) mounted on it; it is not checked.\n", 8},
      {"mounted and answering",
       [](CheckFacts* w) {
         Mounted(w);
         w->rootAnswers = true;
       },
       "look-up > look-at-root", "D: is in use and answers; it is not checked while mounted.\n", 0},
      {"mounted, not answering: unmounted first", Mounted,
       "look-up > look-at-root > unmount > record-unmounted > claim > run-checker! > tell 0 > read-start > "
       "look-again > mount-again",
       "", 0},
      {"mounted, not answering, and busy",
       [](CheckFacts* w) {
         Mounted(w);
         w->released.error = EBUSY;
       },
       "look-up > look-at-root > unmount",
       "D: does not answer but is in use (Device or resource busy); it is not checked.\n", 8},
      {"unmounted, but the kernel still holds it",
       [](CheckFacts* w) {
         Mounted(w);
         // No error is set here, yet the expected line is the one for EBUSY: an unmount that
         // succeeds but leaves the device held counts as busy.
         w->released.held = true;
       },
       "look-up > look-at-root > unmount",
       "D: does not answer but is in use (Device or resource busy); it is not checked.\n", 8},
      {"mounted by its source alone, a FUSE driver's: the claim refuses it",
       [](CheckFacts* w) {
         Mounted(w);
         // The source still names /dev/sdb1, but 0:44 is not the device's number, so the plan does
         // not try to unmount it. The refusal is left to the claim, whose EBUSY is told as in use
         // elsewhere, while the ENOENT of the next row is told as cannot be opened.
         w->stack.own = MountRecord{0, 44, "/media/velmorand/D", "fuseblk", "/dev/sdb1"};
         w->claimError = EBUSY;
       },
       "look-up > claim", "D: is mounted or in use elsewhere; it is not checked.\n", 8},
      {"its node names no device now",
       [](CheckFacts* w) {
         Mounted(w);
         w->device = 0;
         w->claimError = ENOENT;
       },
       "look-up > claim", "D: cannot be opened (No such file or directory); it is not checked.\n", 8},
      {"another volume on the device",
       [](CheckFacts* w) { w->notTheVolume = "/dev/sdb1 no longer holds the filesystem that was probed"; },
       "look-up > claim",
       "D: is not the volume in the drive table: /dev/sdb1 no longer holds the filesystem that was probed; "
       "it is "
       "not checked.\n",
       8},
      // The checker and its verdict.
      {"a checker that shares the claim", [](CheckFacts* w) { w->checker = &kSharing; },
       "look-up > claim > run-checker > tell 0 > read-start > look-again > mount-again", "", 0},
      {"1 after a repair: errors corrected", [](CheckFacts* w) { w->checkerResult.code = 1; }, kRepaired, "",
       0},
      {"1 from a checker that means nothing by it",
       [](CheckFacts* w) {
         w->checker = &kPlain;
         w->checkerResult.code = 1;
       },
       "look-up > claim > run-checker > tell 1", "", 1},
      {"without /f: 1 is errors found",
       [](CheckFacts* w) {
         // The same checker and the same 1 as in the repaired row, which ends with 0. Without /f
         // nothing was corrected, so 1 stands, and the claim is not given up, as e2fsck needs the
         // device to itself only to repair.
         w->fix = false;
         w->checkerResult.code = 1;
       },
       "look-up > claim > run-checker > tell 1", "", 1},
      {"without /f and clean: not mounted by the check", [](CheckFacts* w) { w->fix = false; },
       "look-up > claim > run-checker > tell 0", "", 0},
      {"left uncorrected", [](CheckFacts* w) { w->checkerResult.code = 4; },
       "look-up > claim > run-checker! > tell 4", "", 4},
      {"killed",
       [](CheckFacts* w) {
         // A signal becomes 128 plus its number, here 128 + 9 = 137. The row for a checker out of
         // time expects the same.
         w->checkerResult = {Outcome::kSignaled, 9};
       },
       "look-up > claim > run-checker! > tell 137", "", 137},
      {"out of time",
       [](CheckFacts* w) {
         w->checkerResult = {Outcome::kTimedOut, 9};
       },
       "look-up > claim > run-checker! > tell 137", "", 137},
      {"the checker cannot start",
       [](CheckFacts* w) {
         // The errno is not passed on as the code: ENOENT is 2, but the verdict is 8.
         w->checkerResult = {Outcome::kNotStarted, ENOENT};
       },
       "look-up > claim > run-checker! > tell 8", "", 8},
      {"no checker for the type",
       [](CheckFacts* w) {
         w->type = "ntfs";
         w->checker = nullptr;
       },
       "look-up > claim > tell 0 > read-start > look-again > mount-again",
       "no checker for ntfs volumes; mounting it unchecked.\n", 0},
      // After the repair.
      {"its first bytes cannot be read", [](CheckFacts* w) { w->startRead = ERROR_GEN_FAILURE; },
       "look-up > claim > run-checker! > tell 0 > read-start", "checked, but D: cannot be read: error 31\n",
       8},
      {"still marked dirty", [](CheckFacts* w) { w->stillDirty = true; },
       "look-up > claim > run-checker! > tell 0 > read-start",
       "checked, but D: is still marked dirty; it is not mounted.\n", 4},
      {"the lock cannot be taken again", [](CheckFacts* w) { w->relockError = ENOLCK; },
       "look-up > claim > run-checker! > tell 0 > read-start > look-again",
       "cannot lock /run/velmorand/lock: No locks available\n", 8},
      {"pulled or changed during the check", [](CheckFacts* w) { w->stillThere = false; },
       "look-up > claim > run-checker! > tell 0 > read-start > look-again",
       "drive D: went away during the check.\n", 8},
      {"the table cannot be written", [](CheckFacts* w) { w->remounted.tableError = ENOSPC; }, kRepaired,
       "cannot write the drive table /run/velmorand/drives\n", 8},
      {"the mount fails", [](CheckFacts* w) { w->remounted.mount = ERROR_NOT_SUPPORTED; }, kRepaired,
       "checked, but D: cannot be mounted: error 50\n", 8},
  };
  for (const Case& c : cases) {
    // Built anew for each row, so that no change made by one row reaches the next.
    CheckFacts world = Dirty();
    c.world(&world);
    Walk walk = WalkThrough(world);
    // EXPECT rather than ASSERT, so one wrong row does not hide the rest; the row's name tells
    // which one failed.
    EXPECT_EQ(walk.steps, c.steps) << c.what;
    EXPECT_EQ(walk.lines, c.lines) << c.what;
    EXPECT_EQ(walk.code, c.code) << c.what;
  }
}

}  // namespace
