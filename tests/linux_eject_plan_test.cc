// SPDX-License-Identifier: MIT
// The eject's decisions as rows: which volumes go with a letter, when none
// may, and the reply made of what each release did.
#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <utility>

#include "platform/host/linux/control/eject_plan.h"

namespace {

using linux_control::EjectFacts;
using linux_control::EjectResult;
using linux_volumes::DriveEntry;
using linux_volumes::MountRecord;
using linux_volumes::MountStack;
using linux_volumes::Released;

// Builds a mounted volume. The node comes from the last part of syspath, so ".../block/sdb/sdb1"
// gives /dev/sdb1, and the letter ends the mount point, as in /media/velmorand/D. Tests that need
// another state or identity copy an entry and change that one field.
DriveEntry Entry(char letter, const std::string& syspath, const std::string& identity = "UUID=1") {
  DriveEntry e;
  e.letter = letter;
  e.node = "/dev/" + syspath.substr(syspath.rfind('/') + 1);
  e.identity = identity;
  e.mountPoint = std::string("/media/velmorand/") + letter;
  e.syspath = syspath;
  e.state = linux_volumes::VolumeState::kMounted;
  return e;
}

// This path is the prefix of kD's and kE's syspaths but not of kF's, which sits under usb1/1-3.
// The rows rely on that: with usbDevice set to kStick, D: and E: go together and F: stays.
const std::string kStick = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-2";
const DriveEntry kD = Entry('D', kStick + "/1-2:1.0/host6/target6:0:0/6:0:0:0/block/sdb/sdb1");
const DriveEntry kE = Entry('E', kStick + "/1-2:1.0/host6/target6:0:0/6:0:0:0/block/sdb/sdb2", "UUID=2");
const DriveEntry kF = Entry('F', "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-3/block/sdc/sdc1", "UUID=3");
const MountRecord kBound{8, 17, "/mnt/copy", "vfat", "/dev/sdb1"};
// Mounted at the same path as kD but with device number 0:44, so it stands for a mount stacked on
// top of the volume rather than for the volume itself.
const MountRecord kFuse{0, 44, "/media/velmorand/D", "fuse", "/home/eve/x"};

// An empty string means no refusal. The table here holds only D:, so C: has to be recognised by
// its letter before the table is searched; otherwise it would get the "not in use" reply that Q:
// gets.
TEST(LinuxEjectPlan, RefusesTheSystemDriveAndALetterNotInUse) {
  EXPECT_EQ(linux_control::EjectRefusal('C', {kD}), "Drive C: is the system's own and cannot be ejected.\n");
  EXPECT_EQ(linux_control::EjectRefusal('Q', {kD}), "Drive Q: is not in use.\n");
  EXPECT_EQ(linux_control::EjectRefusal('D', {kD}), "");
}

// A volume is released only if what was looked at before still matches the table now. One volume
// of the device mounted elsewhere refuses the whole eject, so the release list is then empty even
// for the volumes that could have gone.
TEST(LinuxEjectPlan, TakesEveryVolumeOfTheDeviceThatWasLookedAtAndNoneWhileOneIsMountedElsewhere) {
  // Same letter, node and syspath as kE, with only the identity different. The row that uses it
  // fails if volumes are matched by name or path alone.
  DriveEntry changed = kE;
  changed.identity = "UUID=9";
  struct Case {
    std::string what;
    std::string usbDevice;
    std::vector<DriveEntry> looked;
    std::vector<DriveEntry> table;
    std::vector<MountStack> stacks;
    // Positions of the volumes to release. In these rows D: is 0 and E: is 1 in both looked and
    // table.
    std::vector<std::size_t> release;
    std::string refusal;
    // Holder text for each volume, matched by position with the table as stacks is: {"", "  42 sh
    // ..."} says nothing about D: and names a process for the second entry. The default lets most
    // rows leave it out.
    std::vector<std::string> foreign = {};
  };
  MountStack bound;
  bound.elsewhere = {kBound};
  // An empty release list has two meanings, told apart by the refusal. "Gone meanwhile" has
  // neither release nor refusal, as nothing is left to unmount, while the rows mounted elsewhere
  // explain why nothing may go. In the last row the foreign text belongs to F:, which is not being
  // ejected, so D: still goes.
  const std::vector<Case> cases = {
      {"the letter alone, on no USB device", "", {kD, kE, kF}, {kD, kE, kF}, {}, {0}, ""},
      {"the stick's two volumes", kStick, {kD, kE, kF}, {kD, kE, kF}, {}, {0, 1}, ""},
      {"a volume that changed since the flush stays", kStick, {kD, kE}, {kD, changed}, {}, {0}, ""},
      {"a volume new since the flush stays", kStick, {kD}, {kD, kE}, {}, {0}, ""},
      {"gone meanwhile", kStick, {kD}, {kF}, {}, {}, ""},
      {"its other volume bound elsewhere",
       kStick,
       {kD, kE},
       {kD, kE},
       {MountStack{}, bound},
       {},
       "Drive E: is also mounted at /mnt/copy (vfat from /dev/sdb1).\nIt was not ejected: unmount it there "
       "first.\n"},
      {"its other volume mounted in another namespace",
       kStick,
       {kD, kE},
       {kD, kE},
       {},
       {},
       "Drive E: is also mounted in another mount namespace, by:\n  42 sh (eve: cwd, mounted in its "
       "namespace)\n"
       "It was not ejected: unmount it there first.\n",
       {"", "  42 sh (eve: cwd, mounted in its namespace)\n"}},
      {"another namespace's mount of another stick is not ours to mind",
       "",
       {kD, kF},
       {kD, kF},
       {},
       {0},
       "",
       {"", "  42 sh (eve: cwd, mounted in its namespace)\n"}},
  };
  for (const Case& c : cases) {
    EjectFacts facts{.letter = 'D',
                     .force = false,
                     .usbDevice = c.usbDevice,
                     .looked = c.looked,
                     .lookedStacks = {},
                     .table = c.table,
                     .stacks = c.stacks,
                     .foreign = c.foreign};
    linux_control::EjectPlan plan = linux_control::PlanEject(facts);
    EXPECT_EQ(plan.release, c.release) << c.what;
    EXPECT_EQ(plan.refusal, c.refusal) << c.what;
  }
}

TEST(LinuxEjectPlan, RepliesWithWhatEachReleaseDidAndPowersOffOnlyWhenNothingIsLeft) {
  // Left at its defaults, a Released stands for a plain success: no error, nothing undone and
  // nothing remaining.
  Released freed;
  Released stackedUndone;
  stackedUndone.undone = {kFuse};
  // failedOwn decides the wording. When the volume's own mount is busy the reply says only that
  // the drive is in use; the copy below clears the flag, and the reply then names the stacked
  // mount that is busy.
  Released busy;
  busy.error = EBUSY;
  busy.failed = MountRecord{8, 17, "/media/velmorand/D", "vfat", "/dev/sdb1"};
  busy.failedOwn = true;
  Released stackBusy = busy;
  stackBusy.failed = kFuse;
  stackBusy.failedOwn = false;
  Released inside;
  inside.error = EBUSY;
  inside.inside = true;
  // The source holds an escape character, which the expected reply shows as "?", giving "eve?[2J".
  // Mount sources can be chosen by a user, so control characters must not reach the terminal that
  // prints the reply.
  inside.failed = MountRecord{0, 45, "/media/velmorand/D/sub", "fuse", "eve\x1b[2J"};
  Released failed;
  failed.error = EIO;
  // No error here, yet a mount is left at another path. Success of the unmount is not enough: the
  // entry must stay in the table and the device must keep its power.
  Released remaining;
  remaining.remaining = {kBound};
  Released held;
  held.held = true;
  Released foreign;
  foreign.foreign = {{42, false}};
  const std::string holders = "  42 sleep (root: cwd)\n";
  const std::string stays = "It stays mounted: close what holds it, or eject --force D:\n";
  struct Case {
    std::string what;
    bool force;
    std::vector<Released> results;  // for D:, then E:
    std::string failures;
    std::string rest;
    bool powerOff;
    std::vector<char> kept;
  };
  // Unforced busy results are explained in rest, after the lines for volumes that did go, even
  // when the busy one is D: and comes first. A busy result under force, or another error such as
  // EIO, goes to failures instead. F: is kept in each row because it is on another device.
  const std::vector<Case> cases = {
      {"both go", false, {freed, freed}, "", "Drive E: of the same device was unmounted.\n", true, {'F'}},
      {"a stacked mount undone first",
       false,
       {stackedUndone, freed},
       "",
       "Drive D: had /media/velmorand/D (fuse from /home/eve/x) mounted on it; it was unmounted.\n"
       "Drive E: of the same device was unmounted.\n",
       true,
       {'F'}},
      {"held",
       false,
       {busy, freed},
       "",
       "Drive E: of the same device was unmounted.\nDrive D: is in use by:\n" + holders + stays,
       false,
       {'D', 'F'}},
      {"a stacked mount held",
       false,
       {stackBusy, freed},
       "",
       "Drive E: of the same device was unmounted.\nDrive D: has /media/velmorand/D (fuse from /home/eve/x) "
       "mounted on it, which is in use by:\n" +
           holders + stays,
       false,
       {'D', 'F'}},
      {"a mount inside it, named printably",
       false,
       {inside, freed},
       "",
       "Drive E: of the same device was unmounted.\nDrive D: has /media/velmorand/D/sub (fuse from eve?[2J) "
       "mounted inside it.\n" +
           stays,
       false,
       {'D', 'F'}},
      {"held, and forced but the lazy unmount failed",
       true,
       {busy, freed},
       "Drive D: cannot be unmounted: Device or resource busy.\n",
       "Drive E: of the same device was unmounted.\n",
       false,
       {'D', 'F'}},
      {"an unmount that failed",
       false,
       {failed, freed},
       "Drive D: cannot be unmounted: Input/output error.\n",
       "Drive E: of the same device was unmounted.\n",
       false,
       {'D', 'F'}},
      {"mounted elsewhere meanwhile",
       false,
       {freed, remaining},
       "",
       "Drive E: is also mounted at /mnt/copy (vfat from /dev/sdb1).\nIt was not ejected: unmount it there "
       "first.\n",
       false,
       {'E', 'F'}},
      {"unmounted here, yet the kernel still holds it",
       false,
       {held, freed},
       "",
       "Drive E: of the same device was unmounted.\nDrive D: is unmounted here, but its filesystem is still "
       "in use by:\n" +
           holders + "It was not ejected: close what holds it, then eject D: again.\n",
       false,
       {'D', 'F'}},
      {"mounted in another namespace meanwhile",
       false,
       {foreign, freed},
       "",
       "Drive E: of the same device was unmounted.\nDrive D: is also mounted in another mount namespace, "
       "by:\n" +
           holders + "It was not ejected: unmount it there first.\n",
       false,
       {'D', 'F'}},
  };
  for (const Case& c : cases) {
    EjectFacts facts{.letter = 'D',
                     .force = c.force,
                     .usbDevice = kStick,
                     .looked = {kD, kE, kF},
                     .lookedStacks = {},
                     .table = {kD, kE, kF},
                     .stacks = {},
                     .foreign = {}};
    linux_control::EjectPlan plan = linux_control::PlanEject(facts);
    // Results are matched by position with the release list, first D: and then E:, so a plan of
    // another length would make the rows below meaningless. The assertion ends the test there.
    ASSERT_EQ(plan.release.size(), 2u);
    std::vector<EjectResult> results;
    for (const Released& r : c.results) {
      // Holder text is given for a busy mount, a filesystem still held, or one mounted in another
      // namespace. A mount inside the volume is also EBUSY but is left out, since its reply names
      // that mount and lists no processes.
      bool named = (r.error == EBUSY && !r.inside) || r.held || !r.foreign.empty();
      results.push_back({r, named ? holders : ""});
    }
    linux_control::EjectOutcome outcome = linux_control::FinishEject(facts, plan, results);
    EXPECT_EQ(outcome.failures, c.failures) << c.what;
    EXPECT_EQ(outcome.rest, c.rest) << c.what;
    EXPECT_EQ(outcome.powerOff, c.powerOff) << c.what;
    std::vector<char> kept;
    for (const DriveEntry& e : outcome.table) kept.push_back(e.letter);
    EXPECT_EQ(kept, c.kept) << c.what;
    // The table started with three entries, so it needs writing when at least one has gone. Each
    // row frees one volume or both, for example {'D', 'F'} kept after E: went.
    EXPECT_EQ(outcome.write, kept.size() < 3) << c.what;
    // A volume unmounted here but held keeps its letter, as unmounted.
    if (c.results[0].held) {
      // Entry 0 is still D: because the entries that are kept stay in their order.
      EXPECT_EQ(outcome.table[0].state, linux_volumes::VolumeState::kUnmounted) << c.what;
    }
  }
  // The letter gone from the table since the flush: nothing is left of it.
  EjectFacts gone{.letter = 'D',
                  .force = false,
                  .usbDevice = kStick,
                  .looked = {kD},
                  .lookedStacks = {},
                  .table = {kF},
                  .stacks = {},
                  .foreign = {}};
  // D: was looked at but the table now holds only F:, so the plan releases nothing and there are
  // no results to pass. With no volume of the stick left in the table, powering off is still
  // right, and there is nothing to report.
  linux_control::EjectOutcome outcome = linux_control::FinishEject(gone, linux_control::PlanEject(gone), {});
  EXPECT_TRUE(outcome.powerOff);
  EXPECT_EQ(outcome.rest, "");
}

// Before the lock: the volumes' own mounts are flushed (the lowest of the
// device at its mount point, whatever is stacked on it), and the holders of
// each mount of theirs looked for, unless forced.
TEST(LinuxEjectPlan, FlushesTheVolumesOwnMountsAndLooksForTheHoldersOfEachMountOfThem) {
  MountRecord ownD{8, 17, "/media/velmorand/D", "vfat", "/dev/sdb1"};
  MountRecord ownE{8, 18, "/media/velmorand/E", "ext4", "/dev/sdb2"};
  MountRecord ownF{8, 33, "/media/velmorand/F", "ext4", "/dev/sdc1"};
  // The volume's own mount and kFuse share one mount point but have different device numbers, 8:17
  // and 0:44. That lets the rows check that D: is flushed once while holders are looked for on
  // both.
  MountStack d{.mounted = true, .own = ownD, .stacked = {kFuse}, .elsewhere = {}};
  MountStack e{.mounted = true, .own = ownE, .stacked = {}, .elsewhere = {}};
  MountStack f{.mounted = true, .own = ownF, .stacked = {}, .elsewhere = {}};
  MountStack unmounted;
  // Turns major and minor pairs into dev_t values. The lists are compared as vectors, so order
  // counts: the stacked mount 0:44 is expected before the volume's own 8:17.
  auto numbers = [](std::vector<std::pair<unsigned, unsigned>> pairs) {
    std::vector<dev_t> devices;
    for (auto [major, minor] : pairs) devices.push_back(makedev(major, minor));
    return devices;
  };
  struct Case {
    std::string what;
    bool force;
    std::string usbDevice;
    std::vector<MountStack> stacks;  // for D:, E:, F:
    std::vector<std::string> flushed;
    std::vector<dev_t> holdersOf;
  };
  // Force drops only the search for holders; the flush stays the same. In the last row D: has no
  // mount, so it adds neither a path to flush nor a device to search, and E: is handled alone.
  const std::vector<Case> cases = {
      {"the letter alone", false, "", {d, e, f}, {ownD.mountPoint}, numbers({{0, 44}, {8, 17}})},
      {"the stick's volumes",
       false,
       kStick,
       {d, e, f},
       {ownD.mountPoint, ownE.mountPoint},
       numbers({{0, 44}, {8, 17}, {8, 18}})},
      {"forced: no holders looked for", true, kStick, {d, e, f}, {ownD.mountPoint, ownE.mountPoint}, {}},
      {"an unmounted volume is not flushed",
       false,
       kStick,
       {unmounted, e, f},
       {ownE.mountPoint},
       numbers({{8, 18}})},
  };
  for (const Case& c : cases) {
    // Only looked and lookedStacks are filled in, because the prelude has to work from what was
    // seen before the lock. The table and its stacks stay empty.
    EjectFacts facts{.letter = 'D',
                     .force = c.force,
                     .usbDevice = c.usbDevice,
                     .looked = {kD, kE, kF},
                     .lookedStacks = c.stacks,
                     .table = {},
                     .stacks = {},
                     .foreign = {}};
    linux_control::EjectPrelude prelude = linux_control::PlanPrelude(facts);
    std::vector<std::string> flushed;
    for (const MountRecord& m : prelude.flush) flushed.push_back(m.mountPoint);
    EXPECT_EQ(flushed, c.flushed) << c.what;
    EXPECT_EQ(prelude.holdersOf, c.holdersOf) << c.what;
  }
}

// The uid is not printed, only the user's name. An empty list still gives a line, so a reply
// ending in "in use by:" is never left without one after it.
TEST(LinuxEjectPlan, NamesHoldersAndEndsWithTheLineOfWhatWasDone) {
  linux_control::Holder sh{.pid = 42, .uid = 1000, .user = "eve", .command = "sh", .how = "cwd, open file"};
  EXPECT_EQ(linux_control::HolderLines({sh}), "  42 sh (eve: cwd, open file)\n");
  EXPECT_EQ(linux_control::HolderLines({}), "  no process that the daemon can see\n");
  EjectFacts eject{.letter = 'D',
                   .force = false,
                   .usbDevice = kStick,
                   .looked = {},
                   .lookedStacks = {},
                   .table = {},
                   .stacks = {},
                   .foreign = {}};
  EXPECT_EQ(linux_control::FreedReply(eject, false), "Drive D: can be removed.\n");
  // The second argument says that powering off failed. That adds a line naming the device by the
  // last part of its path, 1-2, but the drive is still reported as removable because its volumes
  // are unmounted.
  EXPECT_EQ(linux_control::FreedReply(eject, true),
            "The USB device 1-2 could not be powered off; it is unmounted all the same.\n"
            "Drive D: can be removed.\n");
  eject.unmountOnly = true;
  EXPECT_EQ(linux_control::FreedReply(eject, false), "Drive D: is unmounted; mount D: mounts it again.\n");
}

TEST(LinuxEjectPlan, MountsOnlyAnUnmountedOrFailedVolumeStillThere) {
  DriveEntry unmounted = kD;
  unmounted.state = linux_volumes::VolumeState::kUnmounted;
  DriveEntry failed = kD;
  failed.state = linux_volumes::VolumeState::kFailed;
  DriveEntry dirty = kD;
  dirty.state = linux_volumes::VolumeState::kDirty;
  struct Case {
    char letter;
    std::vector<DriveEntry> table;
    bool stillThere;
    std::string refusal;
  };
  // C: is refused by its letter, even with an empty table. A dirty volume is refused just as a
  // mounted one is. The rows with {kF, unmounted} put D: second, so the plan must find the entry
  // by letter and not take the first.
  const std::vector<Case> cases = {
      {'C', {}, false, "Drive C: is the system's own and is mounted by the system.\n"},
      {'Q', {unmounted}, true, "Drive Q: is not in use.\n"},
      {'D', {kD}, true, "Drive D: is mounted; it was not mounted.\n"},
      {'D', {dirty}, true, "Drive D: is dirty; it was not mounted.\n"},
      {'D', {kF, unmounted}, false, "Drive D: is no longer there.\n"},
      {'D', {kF, unmounted}, true, ""},
      {'D', {failed}, true, ""},
  };
  for (const Case& c : cases) {
    linux_control::MountFacts facts{.letter = c.letter, .table = c.table, .stillThere = c.stillThere};
    linux_control::MountPlan plan = linux_control::PlanMount(facts);
    EXPECT_EQ(plan.refusal, c.refusal) << c.letter << " " << c.table.size();
    // The entry index is used only when there is no refusal. For a refused letter it need not
    // point at anything, and the C: row has an empty table to index.
    if (c.refusal.empty()) {
      EXPECT_EQ(facts.table[plan.entry].letter, 'D');
    }
  }
  linux_control::MountFacts facts{.letter = 'D', .table = {kF, unmounted}, .stillThere = true};
  linux_control::MountPlan plan = linux_control::PlanMount(facts);
  EXPECT_EQ(linux_control::MountReply(facts, plan, {}, "/run/velmorand/drives"),
            "Drive D: is mounted at /media/velmorand/D.\n");
  // A failed mount is reported by its number. A table that cannot be written is reported with the
  // path passed in and the system's text for the errno, even though the mount itself gave 0.
  EXPECT_EQ(linux_control::MountReply(facts, plan, {.mount = 5, .tableError = 0}, "/run/velmorand/drives"),
            "Drive D: cannot be mounted: error 5.\n");
  EXPECT_EQ(
      linux_control::MountReply(facts, plan, {.mount = 0, .tableError = EROFS}, "/run/velmorand/drives"),
      "Cannot write the drive table /run/velmorand/drives: Read-only file system.\n");
}

}  // namespace
