// SPDX-License-Identifier: MIT
// The volume manager's pass as data: from the facts it gathers to the plan,
// and from the plan and the mounts' results to the new table and its code.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "platform/host/linux/volumes/volume_plan.h"

namespace {

using linux_volumes::DriveEntry;
using linux_volumes::NewVolume;
using linux_volumes::PassFacts;
using linux_volumes::SeenVolume;
using linux_volumes::VolumeState;

// The tests use this one folder both as facts.mediaFolder and as the parent of the mount points
// that Entry writes, so the plan can tell a mount of ours ("/run/x/media/velmorand/D") from
// another program's by comparing paths. If the two differed, a kept volume would look mounted
// elsewhere.
const std::string kMedia = "/run/x/media/velmorand";

// Volume "a" is UUID=a on /dev/sda, at /sys/devices/usb/sda.
std::string Syspath(const std::string& device) {
  // Entry and Seen both build their device path here, so an entry and a seen volume made from the
  // same name, such as "sda", carry equal syspaths. ClonedSticksKeepTheirOwnLetters compares the
  // two directly to find out which clone is already in the table.
  return "/sys/devices/usb/" + device;
}

DriveEntry Entry(char letter, const std::string& id, const std::string& device,
                 VolumeState state = VolumeState::kMounted) {
  // The values are given by position, so they must follow the order of DriveEntry's members.
  // Entry('D', "a", "sda") stands for /dev/sda, identity "UUID=a", mounted at kMedia/D; the other
  // fields a test may look at, such as name, stay empty.
  return {letter, "/dev/" + device, "ext4", "UUID=" + id, kMedia + "/" + letter, state, Syspath(device), ""};
}

// The result is a volume whose probe succeeded, mounted nowhere and with none of its first bytes
// read. The uuid field is not filled in, only identity: a test that matches settings by UUID has
// to set uuid itself. An empty type stands for a device without a filesystem.
SeenVolume Seen(const std::string& id, const std::string& device, const std::string& type = "ext4") {
  SeenVolume v;
  v.node = "/dev/" + device;
  v.syspath = Syspath(device);
  v.probed = true;
  v.type = type;
  v.identity = "UUID=" + id;
  return v;
}

// The volume is taken by value, as in the helpers below, so a test's shared constant is not
// changed. Nested calls add up: MountedAt(MountedAt(a, X), Y) is one device with two mount points,
// in that order.
SeenVolume MountedAt(SeenVolume v, const std::string& mountPoint) {
  v.mountPoints.push_back(mountPoint);
  return v;
}

SeenVolume Unprobed(SeenVolume v) {
  // Type and identity stay filled in on purpose: the case "passed over unprobed" then shows that
  // the cleared flag alone keeps the volume from getting a letter.
  v.probed = false;
  return v;
}

SeenVolume ProbeFails(SeenVolume v, APIRET code) {
  // A failed probe learns neither type nor identity, so both are cleared, while probed stays true
  // because the probe was tried. Such a device takes no place in plan.volumes; its code still
  // reaches plan.code.
  v.probeError = code;
  v.type.clear();
  v.identity.clear();
  return v;
}

SeenVolume ReadFails(SeenVolume v, APIRET code) {
  // Unlike ProbeFails, this keeps type and identity, since the probe itself worked and only the
  // read of the first bytes failed. Such a volume keeps its place in plan.volumes and uses up a
  // letter it does not get: with a unreadable and b sound, b lands on E:, not D:.
  v.readError = code;
  return v;
}

// The label the settings of the cases below leave alone.
const std::string kLeftAlone = "LEFT-ALONE";

SeenVolume Ignored(SeenVolume v) {
  // The label works only together with the ignoredLabels that the first test puts in its settings;
  // under default settings the volume would get a letter like any other.
  v.label = kLeftAlone;
  return v;
}

// The first bytes of an ext2/3/4 volume: clean, or not cleanly unmounted.
std::vector<std::uint8_t> ExtStart(bool clean) {
  // The ext superblock starts at byte 1024 of the volume and its fields are little-endian, so the
  // magic's low byte comes first. The buffer must reach past the state field at 1024 + 0x3A, which
  // is byte 1082; everything not set below stays zero.
  std::vector<std::uint8_t> start(linux_volumes::kSuperblockBytes, 0);
  start[1024 + 0x38] = 0x53;  // the magic, 0xEF53
  start[1024 + 0x39] = 0xEF;
  // The low bit of the superblock's state field means cleanly unmounted. Zero leaves that bit off,
  // which is what LeftDirty has to notice.
  start[1024 + 0x3A] = clean ? 0x01 : 0x00;
  return start;
}

SeenVolume Dirty(SeenVolume v) {
  v.start = ExtStart(false);
  return v;
}

// "D=a+ E=b! F=c- G=d~": letter, identity and state (mounted, dirty,
// failed, unmounted).
std::string Describe(const std::vector<DriveEntry>& entries) {
  std::string text;
  for (const DriveEntry& e : entries) {
    if (!text.empty()) text += ' ';
    // substr(5) drops the "UUID=" in front, so identities here must have that prefix; a string
    // shorter than five characters would make substr throw. Mounted, dirty and unmounted are named
    // one by one, and whatever state is left prints as "-", which is how a failed mount shows.
    text += std::string(1, e.letter) + "=" + e.identity.substr(5) +
            (e.state == VolumeState::kMounted     ? "+"
             : e.state == VolumeState::kDirty     ? "!"
             : e.state == VolumeState::kUnmounted ? "~"
                                                  : "-");
  }
  return text;
}

// The order is kept as given, which matters for the undo part of a summary: mountedNow follows the
// order of the devices, the table the order of the letters. With a at G: and b at D:, the table
// reads "D=b+ G=a+" but the undo reads "GD".
std::string Letters(const std::vector<DriveEntry>& entries) {
  std::string text;
  for (const DriveEntry& e : entries) text += e.letter;
  return text;
}

// One table entry with the two facts gathered about it, which PassFacts holds in separate vectors.
// The defaults describe an ordinary kept entry, so a case can write just {Entry(...)}, and Gone
// and Lost change what differs.
struct TableRow {
  DriveEntry entry;
  bool stillThere = true;
  bool mountLost = false;
};

TableRow Gone(const DriveEntry& entry) {
  return {entry, false};
}

// Listed as mounted, still there, but with no mount at its mount point.
TableRow Lost(const DriveEntry& entry) {
  // The device is still there but its mount is not. The plan keeps such an entry with its letter,
  // as unmounted ("D=a~"), and does not mount it again in the same pass.
  return {entry, true, true};
}

// What a pass did, in one line: "mount bc | D=a+ E=b+ | released E | undo E | write | 0".
std::string Summary(const linux_volumes::PassPlan& plan, const linux_volumes::PassOutcome& outcome) {
  // This part comes from the plan, before any mount result is known, so it names volumes that then
  // failed or vanished. In the case with results 0, 21 and 50 it reads "mount abc", although b is
  // no longer in the table.
  std::string mounted;
  for (const linux_volumes::PlannedVolume& p : plan.volumes) {
    // Planned volumes also include dirty ones and ones without a letter, which have a place in the
    // plan but are not mounted. Counting them would make "mount" claim work the pass does not do.
    if (p.action == NewVolume::kMount) mounted += p.entry.identity.substr(5);
  }
  return "mount " + mounted + " | " + Describe(outcome.table) + " | released " + Letters(plan.released) +
         " | undo " + Letters(outcome.mountedNow) + " | " + (outcome.write ? "write" : "keep") + " | " +
         std::to_string(outcome.code);
}

// Each row goes through the whole decision without touching a device: facts to PlanPass, made-up
// mount results in place of real mounts, then FinishPass, and the outcome folded into one line by
// Summary. A new rule for letters, releases or codes is easiest to pin down as one more row here.
TEST(LinuxVolumePlan, APassKeepsReleasesAndGivesLetters) {
  std::vector<TableRow> full;  // D: to Z: in use
  std::string fullTable;
  for (char letter = 'D'; letter <= 'Z'; letter++) {
    // The identity is the lower-case form of the letter: 'D' is 3 after 'A', so it becomes "d" on
    // /dev/sdd. The loop makes 23 entries, D: to Z:, and builds the expected text beside them in
    // Describe's format, so that the case where the letters run out need not spell it out.
    std::string id(1, static_cast<char>(letter - 'A' + 'a'));
    full.push_back({Entry(letter, id, "sd" + id)});
    fullTable += std::string(fullTable.empty() ? "" : " ") + letter + "=" + id + "+";
  }
  const SeenVolume a = Seen("a", "sda"), b = Seen("b", "sdb"), c = Seen("c", "sdc");
  // One row of input and the line expected from it. The first-letter setting comes last and has a
  // default, so a row names it only where it matters. The numbers in the names are the codes
  // expected at the end of the line, such as 259 for ERROR_NO_MORE_ITEMS.
  struct Case {
    const char* what;
    std::vector<TableRow> table;
    bool corrupt;
    std::vector<SeenVolume> seen;
    std::vector<linux_volumes::RememberedLetter> remembered;
    std::map<std::string, APIRET> mountResults;  // by identity; NO_ERROR where not named
    std::string summary;
    char firstLetter = 'D';
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"nothing", {}, false, {}, {}, {},
       "mount  |  | released  | undo  | keep | 0"},
      {"kept, and its device passed over", {{Entry('D', "a", "sda")}}, false,
       {MountedAt(a, kMedia + "/D")}, {}, {},
       "mount  | D=a+ | released  | undo  | keep | 0"},
      {"released: its device went away",
       {{Entry('D', "a", "sda")}, Gone(Entry('E', "b", "sdb", VolumeState::kDirty))}, false, {}, {}, {},
       "mount  | D=a+ | released E | undo  | write | 0"},
      {"new volumes get the first free letters, C: never", {{Entry('D', "a", "sda")}}, false,
       {b, c}, {}, {},
       "mount bc | D=a+ E=b+ F=c+ | released  | undo EF | write | 0"},
      {"mounted elsewhere: not ours", {}, false, {MountedAt(a, "/mnt/stick")}, {}, {},
       "mount  |  | released  | undo  | keep | 0"},
      {"a new filesystem on a released entry's device, still at our mount point",
       {Gone(Entry('D', "a", "sda"))}, false, {MountedAt(Seen("z", "sda"), kMedia + "/D")}, {}, {},
       "mount z | D=z+ | released D | undo D | write | 0"},
      {"passed over unprobed", {}, false, {Unprobed(a)}, {}, {},
       "mount  |  | released  | undo  | keep | 0"},
      {"a device without a filesystem", {}, false, {Seen("", "sda", "")}, {}, {},
       "mount  |  | released  | undo  | keep | 0"},
      {"a probe finds the device gone (21)", {}, false, {ProbeFails(a, ERROR_NOT_READY), b}, {}, {},
       "mount b | D=b+ | released  | undo D | write | 21"},
      {"a probe fails otherwise (31)", {}, false, {a, ProbeFails(b, ERROR_GEN_FAILURE)}, {}, {},
       "mount a | D=a+ | released  | undo D | write | 31"},
      {"remembered letters where they are free", {}, false, {a, b}, {{"UUID=b", 'D'}, {"UUID=a", 'G'}}, {},
       "mount ab | D=b+ G=a+ | released  | undo GD | write | 0"},
      {"a remembered letter that is taken", {{Entry('D', "x", "sdx")}}, false, {a}, {{"UUID=a", 'D'}}, {},
       "mount a | D=x+ E=a+ | released  | undo E | write | 0"},
      {"a released letter is free again", {Gone(Entry('D', "x", "sdx"))}, false, {a}, {}, {},
       "mount a | D=a+ | released D | undo D | write | 0"},
      {"the letters run out (259)", full, false, {Seen("new", "sdzz")}, {}, {},
       "mount  | " + fullTable + " | released  | undo  | keep | 259"},
      {"a corrupt table (13) wins over what follows", {{Entry('D', "a", "sda")}}, true,
       {ProbeFails(b, ERROR_GEN_FAILURE), c}, {}, {{"UUID=c", ERROR_NOT_SUPPORTED}},
       "mount c | D=a+ E=c- | released  | undo  | write | 13"},
      {"a corrupt table rebuilt to nothing", {}, true, {}, {}, {},
       "mount  |  | released  | undo  | write | 13"},
      {"dirty: a letter, left unmounted", {}, false, {Dirty(a), b}, {}, {},
       "mount b | D=a! E=b+ | released  | undo E | write | 0"},
      {"its first bytes unreadable: no letter", {}, false, {ReadFails(a, ERROR_GEN_FAILURE), b}, {}, {},
       "mount b | E=b+ | released  | undo E | write | 31"},
      {"a type we never mount: a letter whose root does not answer (50)", {}, false,
       {Seen("a", "sda", "minix")}, {}, {},
       "mount  | D=a- | released  | undo  | write | 50"},
      {"mounts 0, 21 and 50: gone loses its letter, a failure keeps it", {}, false, {a, b, c}, {},
       {{"UUID=b", ERROR_NOT_READY}, {"UUID=c", ERROR_NOT_SUPPORTED}},
       "mount abc | D=a+ F=c- | released  | undo D | write | 50"},
      {"the first failure in device order wins", {}, false, {a, ReadFails(b, ERROR_NOT_READY)}, {},
       {{"UUID=a", ERROR_ALREADY_EXISTS}},
       "mount a | D=a- | released  | undo  | write | 183"},
      {"left alone by the settings: no letter, none used up", {}, false,
       {Ignored(a), Ignored(Seen("m", "sdm", "minix")), b}, {}, {},
       "mount b | D=b+ | released  | undo D | write | 0"},
      {"from the first letter, a remembered one below it not given again", {}, false, {a, b},
       {{"UUID=a", 'D'}, {"UUID=b", 'G'}}, {},
       "mount ab | F=a+ G=b+ | released  | undo FG | write | 0", 'F'},
      {"a kept letter below the first keeps it", {{Entry('D', "x", "sdx")}}, false,
       {MountedAt(Seen("x", "sdx"), kMedia + "/D"), a}, {}, {},
       "mount a | D=x+ F=a+ | released  | undo F | write | 0", 'F'},
      {"its mount gone (a release whose table write failed): kept, as unmounted",
       {Lost(Entry('D', "a", "sda")), {Entry('E', "b", "sdb")}}, false, {a, MountedAt(b, kMedia + "/E")}, {}, {},
       "mount  | D=a~ E=b+ | released  | undo  | write | 0"},
      {"a gone entry whose mount is gone is released, not kept",
       {{Entry('D', "a", "sda"), false, true}}, false, {}, {}, {},
       "mount  |  | released D | undo  | write | 0"},
  };
  // clang-format on
  for (const Case& k : cases) {
    PassFacts facts;
    facts.mediaFolder = kMedia;
    // New letters are handed out from here upward, and a remembered letter below it is not given
    // again: with 'F', a volume that had D: gets F:. An entry that is kept is not moved, so D: can
    // stay in the table beside it.
    facts.settings.firstLetter = k.firstLetter;
    facts.settings.ignoredLabels = {kLeftAlone};
    // The three vectors are matched by index, so each row must add to all of them, in the same
    // order. Skipping one would attach a fact to the wrong entry.
    for (const TableRow& row : k.table) {
      facts.table.push_back(row.entry);
      facts.stillThere.push_back(row.stillThere);
      facts.mountLost.push_back(row.mountLost);
    }
    facts.tableCorrupt = k.corrupt;
    facts.seen = k.seen;
    facts.remembered = k.remembered;
    linux_volumes::PassPlan plan = linux_volumes::PlanPass(facts);
    // One result goes in for each planned volume, in the plan's order, even for those the plan
    // does not mount; FinishPass matches them by position. Leaving out a dirty volume would shift
    // the results after it onto the wrong volumes.
    std::vector<APIRET> results;
    for (const linux_volumes::PlannedVolume& p : plan.volumes) {
      auto r = k.mountResults.find(p.entry.identity);
      // A volume without a named result counts as mounted. For a, b and c with b at 21 and c at 50
      // the list is {0, 21, 50}: a stays at D:, b loses E:, c keeps F: as failed, and the pass
      // reports 50 because a device that went away during its mount gives no code.
      results.push_back(r == k.mountResults.end() ? NO_ERROR : r->second);
    }
    linux_volumes::PassOutcome outcome = linux_volumes::FinishPass(facts, plan, results);
    EXPECT_EQ(Summary(plan, outcome), k.summary) << k.what;
    // The plan's own code is the pass's where every mount succeeds.
    if (k.mountResults.empty()) {
      // The check is limited to rows without mount results because a failed mount may change the
      // code: with results 0, 21 and 50 the plan itself has found no failure, while the outcome
      // reports 50.
      EXPECT_EQ(plan.code, outcome.code) << k.what;
    }
  }
}

// The decisions the gather asks the plan, each a table of rows.
TEST(LinuxVolumePlan, WhichDevicesAreWorthProbing) {
  const SeenVolume a = Seen("a", "sda");
  // The rows vary two things: whether the device has an entry that is kept or gone, and where it
  // is mounted. A mounted device is worth probing only when its one mount is at the mount point of
  // its own entry that went; a further mount, another device's entry or no entry at all rules it
  // out.
  struct Case {
    const char* what;
    std::vector<TableRow> table;
    SeenVolume seen;
    bool probe;
  };
  const std::vector<Case> cases = {
      {"in no table, mounted nowhere", {}, a, true},
      {"kept: its entry is still there", {{Entry('D', "a", "sda")}}, a, false},
      {"its entry went: a new filesystem on the device", {Gone(Entry('D', "a", "sda"))}, a, true},
      {"another device's entry went", {Gone(Entry('D', "x", "sdx"))}, a, true},
      {"mounted elsewhere", {}, MountedAt(a, "/mnt/stick"), false},
      {"still at the mount point of its entry that went",
       {Gone(Entry('D', "x", "sda"))},
       MountedAt(a, kMedia + "/D"),
       true},
      {"at that mount point and elsewhere too",
       {Gone(Entry('D', "x", "sda"))},
       MountedAt(MountedAt(a, kMedia + "/D"), "/mnt/stick"),
       false},
      {"at the mount point of an entry kept for another device",
       {{Entry('D', "x", "sdx")}},
       MountedAt(a, kMedia + "/D"),
       false},
      {"at a mount point of ours that no entry has", {}, MountedAt(a, kMedia + "/E"), false},
  };
  for (const Case& k : cases) {
    // Only the table, the stillThere flags and the media folder are filled in; mountLost stays
    // empty. WorthProbing must therefore reach its answer without one mountLost flag for each
    // entry.
    PassFacts facts;
    facts.mediaFolder = kMedia;
    for (const TableRow& row : k.table) {
      facts.table.push_back(row.entry);
      facts.stillThere.push_back(row.stillThere);
    }
    EXPECT_EQ(linux_volumes::WorthProbing(facts, k.seen), k.probe) << k.what;
  }
}

// A device that another program mounted first (an automounter that honours
// no hint, an administrator): no letter, no mount of ours, and told once,
// with where it is mounted; its letter once that mount has gone.
TEST(LinuxVolumePlan, AVolumeMountedByAnotherProgramIsToldOnceAndLeftAlone) {
  const SeenVolume a = Seen("a", "sda"), b = Seen("b", "sdb");
  using linux_volumes::OtherMount;
  // Two lists are checked apart: what others have mounted now, and the part of it that is news.
  // Keeping the first even when nothing is told is what lets the next pass stay quiet.
  struct Case {
    const char* what;
    std::vector<TableRow> table;
    std::vector<SeenVolume> seen;
    std::vector<OtherMount> before;  // found so by the last pass
    std::string others;              // "sda@/media/root/A ..." now
    std::string told;                // of those, told now
    std::string mounted;             // what the plan mounts
  };
  // This is what the last pass would have recorded for /dev/sda. A case that finds the device at
  // the same place tells nothing, while one that finds it at /mnt/a tells again, so the mount
  // point is part of the comparison and not just the device.
  const OtherMount aThere{"/dev/sda", Syspath("sda"), "/media/root/A"};
  // clang-format off
  const std::vector<Case> cases = {
      {"mounted by another first: told, left alone", {}, {MountedAt(a, "/media/root/A"), b}, {},
       "sda@/media/root/A", "sda@/media/root/A", "b"},
      {"the next pass: not told again", {}, {MountedAt(a, "/media/root/A")}, {aThere},
       "sda@/media/root/A", "", ""},
      {"mounted elsewhere now: told again", {}, {MountedAt(a, "/mnt/a")}, {aThere},
       "sda@/mnt/a", "sda@/mnt/a", ""},
      {"that mount gone: its letter, nothing told", {}, {a}, {aThere}, "", "", "a"},
      {"ours, and bound elsewhere too: not another program's", {{Entry('D', "a", "sda")}},
       {MountedAt(MountedAt(a, kMedia + "/D"), "/mnt/a")}, {}, "", "", ""},
      {"our entry went, its mount point kept, and mounted elsewhere",
       {Gone(Entry('D', "x", "sda"))}, {MountedAt(MountedAt(a, kMedia + "/D"), "/media/root/A")}, {},
       "sda@/media/root/A", "sda@/media/root/A", ""},
  };
  // clang-format on
  auto text = [](const std::vector<OtherMount>& list) {
    std::string t;
    for (const OtherMount& m : list) {
      if (!t.empty()) t += ' ';
      // For a std::string, append(text, 5) copies from position 5 on, so "/dev/sda" gives "sda".
      // With a character pointer the same call would mean the first five characters, so a change
      // of node's type would silently alter this text.
      t.append(m.node, 5).append("@").append(m.mountPoint);
    }
    return t;
  };
  for (const Case& k : cases) {
    PassFacts facts;
    facts.mediaFolder = kMedia;
    for (const TableRow& row : k.table) {
      facts.table.push_back(row.entry);
      facts.stillThere.push_back(row.stillThere);
    }
    facts.seen = k.seen;
    // This carries the memory from one pass to the next: the plan compares what it finds with this
    // list, returns the full current list in mountedByOthers and the new part in othersToTell.
    facts.othersBefore = k.before;
    linux_volumes::PassPlan plan = linux_volumes::PlanPass(facts);
    std::string mounted;
    for (const linux_volumes::PlannedVolume& p : plan.volumes) {
      // A volume that another program holds must not show up here, while b beside it in the first
      // case still must. The check thus covers both halves: leaving one alone and not holding back
      // the rest.
      if (p.action == NewVolume::kMount) mounted += p.entry.identity.substr(5);
    }
    EXPECT_EQ(text(plan.mountedByOthers), k.others) << k.what;
    EXPECT_EQ(text(plan.othersToTell), k.told) << k.what;
    EXPECT_EQ(mounted, k.mounted) << k.what;
  }
}

TEST(LinuxVolumePlan, WhatTheSettingsLeaveAlone) {
  linux_settings::LinuxSettings s;
  // The list narrows the types the program knows how to mount. exfat is known but not listed, so
  // it is left alone; minix has no row among the known types, so the list does not apply and it
  // still gets a letter, with the not-supported code in a pass.
  s.mountedTypes = {"vfat", "ext4"};
  s.ignoredUuids = {"1234-ABCD"};
  s.ignoredLabels = {"BACKUP"};
  s.ignoredUsb = {"0781:5567"};
  s.ignoredSerials = {"S1"};
  auto volume = [](const std::string& type, const std::string& uuid, const std::string& label,
                   const std::string& usb, const std::string& serial) {
    // Seen puts the UUID into identity only, and the settings are compared with the separate
    // fields, so each is set here. The device is "sda" throughout, as LeftAlone is asked about one
    // volume at a time.
    SeenVolume v = Seen(uuid, "sda", type);
    v.uuid = uuid;
    v.label = label;
    v.vendorProduct = usb;
    v.serial = serial;
    return v;
  };
  struct Case {
    const char* what;
    SeenVolume seen;
    bool alone;
  };
  const std::vector<Case> cases = {
      {"a type mounted", volume("vfat", "1", "STICK", "1111:2222", "S9"), false},
      {"a known type left out of the list", volume("exfat", "1", "STICK", "1111:2222", "S9"), true},
      {"a type without a row: its letter all the same", volume("minix", "1", "STICK", "", ""), false},
      {"its UUID, without regard to case", volume("ext4", "1234-abcd", "STICK", "", ""), true},
      {"its label", volume("ext4", "1", "BACKUP", "", ""), true},
      {"its USB device", volume("ext4", "1", "STICK", "0781:5567", ""), true},
      {"its USB device's serial", volume("ext4", "1", "STICK", "1111:2222", "S1"), true},
      {"a type without a row, named", volume("minix", "1", "BACKUP", "", ""), true},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(linux_volumes::LeftAlone(s, k.seen), k.alone) << k.what;
    // The same volumes are asked about under default settings, where none is left alone. This
    // shows that each true above comes from s and not from something in the volume.
    EXPECT_EQ(linux_volumes::LeftAlone({}, k.seen), false) << k.what << ", by default";
  }
  EXPECT_TRUE(linux_volumes::NeedsUsbIds(s));
  // Copying just the UUIDs and labels leaves out the USB devices and serials, the keys that need
  // the IDs of the USB device. NeedsUsbIds has to answer from the settings alone, before any
  // volume is looked at.
  linux_settings::LinuxSettings byFilesystem;
  byFilesystem.ignoredUuids = s.ignoredUuids;
  byFilesystem.ignoredLabels = s.ignoredLabels;
  EXPECT_FALSE(linux_volumes::NeedsUsbIds(byFilesystem)) << "no USB IDs read for a UUID or a label";
}

TEST(LinuxVolumePlan, WhatIsLeftDirty) {
  // The read error is set apart from the bytes so that a case can have both. Bytes that would
  // count as dirty do not, once the read is marked as failed: the answer rests on a read that
  // succeeded, not on what happens to be in the buffer.
  auto start = [](SeenVolume v, std::vector<std::uint8_t> bytes, APIRET readError = NO_ERROR) {
    v.start = std::move(bytes);
    v.readError = readError;
    return v;
  };
  // Dirty needs a type with a known record, a good read and enough bytes. The 100-byte case ends
  // well before the superblock at 1024, so the check must compare sizes before it looks at a
  // field; short, missing or unreadable starts all give false.
  struct Case {
    const char* what;
    SeenVolume seen;
    bool dirty;
  };
  const std::vector<Case> cases = {
      {"clean", start(Seen("a", "sda"), ExtStart(true)), false},
      {"not cleanly unmounted", start(Seen("a", "sda"), ExtStart(false)), true},
      {"the same bytes under a type without a record", start(Seen("a", "sda", "udf"), ExtStart(false)),
       false},
      {"too few bytes", start(Seen("a", "sda"), std::vector<std::uint8_t>(100, 0)), false},
      {"its start unreadable", start(Seen("a", "sda"), ExtStart(false), ERROR_GEN_FAILURE), false},
      {"nothing read: left alone", Seen("a", "sda"), false},
  };
  for (const Case& k : cases) EXPECT_EQ(linux_volumes::LeftDirty(k.seen), k.dirty) << k.what;
}

TEST(LinuxVolumePlan, EachVolumesMountOptions) {
  // These three flags are expected for each type that has a row, whatever the settings say. They
  // stop a stick's own set-user-ID files, device nodes and programs from taking effect on the
  // host.
  constexpr unsigned long kForced = MS_NOSUID | MS_NODEV | MS_NOEXEC;
  // The group number is the 46 passed to VolumeMountOptions. The masks remove permission bits from
  // 0777: fmask=0117 leaves 0660 for files and dmask=0007 leaves 0770 for folders, so root and the
  // group can use the volume and others cannot.
  const std::string masks = "uid=0,gid=46,fmask=0117,dmask=0007";
  linux_settings::LinuxSettings s;
  // Options of two kinds are mixed here. noatime and ro become mount flags, nosuid is already
  // among the forced ones, and fmask=0133 replaces the default mask at its place in the data
  // string instead of being added a second time; files then come out as 0644.
  s.options["vfat"] = {"noatime", "fmask=0133", "ro", "nosuid"};
  s.options["ext4"] = {"sync", "commit=5"};
  s.options["iso9660"] = {"uid=0"};
  struct Case {
    std::string type;
    const linux_settings::LinuxSettings* settings;
    unsigned long flags;
    std::string data;
  };
  // The cases hold pointers to the settings, so both objects have to outlive the loop below.
  // Running vfat with empty and with filled settings shows the defaults and what the settings
  // change in them.
  const linux_settings::LinuxSettings none;
  const std::vector<Case> cases = {
      {"vfat", &none, kForced, masks + ",flush,utf8"},
      {"vfat", &s, kForced | MS_NOATIME | MS_RDONLY, "uid=0,gid=46,fmask=0133,dmask=0007,flush,utf8"},
      {"exfat", &none, kForced, masks + ",iocharset=utf8"},
      {"ntfs", &none, kForced, masks},
      {"ext2", &none, kForced, "errors=remount-ro"},
      {"ext4", &s, kForced | MS_SYNCHRONOUS, "commit=5,errors=remount-ro"},
      {"iso9660", &none, kForced, ""},
      {"iso9660", &s, kForced, "uid=0"},
      {"udf", &s, kForced, ""},
      {"minix", &s, 0, ""},  // no row: never mounted
  };
  for (const Case& c : cases) {
    linux_volumes::MountOptions got = linux_volumes::VolumeMountOptions(*c.settings, 46, c.type);
    EXPECT_EQ(got.flags, c.flags) << c.type;
    EXPECT_EQ(got.data, c.data) << c.type;
  }

  // The plan gives each volume it mounts its options, worked out before any mount.
  PassFacts facts;
  facts.mediaFolder = kMedia;
  facts.settings = s;
  facts.mediaGroupId = 46;
  // The dirty volume sits between two that get mounted. It still takes a place in plan.volumes, so
  // c is at index 2, and the assertion on the size guards the indexing that follows.
  facts.seen = {Seen("a", "sda", "vfat"), Dirty(Seen("b", "sdb")), Seen("c", "sdc")};
  linux_volumes::PassPlan plan = linux_volumes::PlanPass(facts);
  ASSERT_EQ(plan.volumes.size(), 3u);
  EXPECT_EQ(plan.volumes[0].options.data, "uid=0,gid=46,fmask=0133,dmask=0007,flush,utf8");
  EXPECT_EQ(plan.volumes[0].options.flags, kForced | MS_NOATIME | MS_RDONLY);
  EXPECT_EQ(plan.volumes[1].action, NewVolume::kLeaveDirty);
  EXPECT_EQ(plan.volumes[2].options.data, "commit=5,errors=remount-ro");
}

// The [device] sections as the plan reads them: which section a volume
// matches, the letter it reserves, what it leaves alone.
TEST(LinuxVolumePlan, DeviceSectionsMatchReserveAndLeaveAlone) {
  linux_settings::LinuxSettings s;
  // The sections go into s.devices in the order of the calls, and that order counts: "first" and
  // "second" both match the label DUP, and the volume gets M: from the earlier one. A letter of
  // '\0' reserves nothing.
  auto section = [&s](const std::string& name, const std::string& uuid, const std::string& label,
                      const std::string& usb, const std::string& serial, char letter, bool ignore = false) {
    linux_settings::DeviceSection d;
    d.name = name;
    d.uuid = uuid;
    d.label = label;
    d.usb = usb;
    d.serial = serial;
    d.letter = letter;
    d.ignore = ignore;
    s.devices.push_back(d);
  };
  section("backup", "B1", "", "", "", 'K');
  section("camera", "", "CAM", "1111:2222", "", '\0');
  section("skipped", "", "", "", "S9", '\0', true);
  section("first", "", "DUP", "", "", 'M');
  section("second", "", "DUP", "", "", 'N');
  auto volume = [](const std::string& id, const std::string& device, const std::string& label = "",
                   const std::string& usb = "", const std::string& serial = "") {
    SeenVolume v = Seen(id, device);
    v.uuid = id;
    v.label = label;
    v.vendorProduct = usb;
    v.serial = serial;
    return v;
  };
  // The volume's UUID is "b1" while the section says "B1", so these cases also rely on a
  // comparison that ignores case. The other volume matches no section and takes the first free
  // letter that is not reserved.
  const SeenVolume backup = volume("b1", "sdb"), other = volume("a", "sda");
  struct Case {
    const char* what;
    std::vector<DriveEntry> kept;
    std::vector<SeenVolume> seen;
    std::vector<linux_volumes::RememberedLetter> remembered;
    std::string letters;  // "D=a E=b1[backup]"
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"a reserved letter goes to its device, a UUID without case", {}, {other, backup}, {},
       "D=a K=b1[backup]"},
      {"over the letter it had last time", {}, {backup}, {{"UUID=b1", 'E'}}, "K=b1[backup]"},
      {"kept from another volume while its device is away", {}, {other}, {{"UUID=a", 'K'}}, "D=a"},
      {"kept from another volume that comes first", {}, {other, volume("x", "sdx")},
       {{"UUID=a", 'K'}, {"UUID=x", 'M'}}, "D=a E=x"},
      {"held by a kept entry (reserved since): its device gets a free one",
       {Entry('K', "x", "sdx")}, {backup}, {}, "D=b1[backup] K=x"},
      {"every key given must match", {}, {volume("c", "sdc", "CAM", "1111:2222"),
       volume("d", "sdd", "CAM", "3333:4444"), volume("e", "sde", "CAM")}, {},
       "D=c[camera] E=d F=e"},
      {"the first section that matches wins", {}, {volume("f", "sdf", "DUP")}, {}, "M=f[first]"},
      {"ignore = yes: no letter, none used up", {}, {volume("g", "sdg", "", "", "S9"), other}, {}, "D=a"},
  };
  // clang-format on
  for (const Case& k : cases) {
    PassFacts facts;
    facts.mediaFolder = kMedia;
    facts.settings = s;
    facts.table = k.kept;
    facts.stillThere.assign(k.kept.size(), true);
    // A kept entry's device also has to be seen, mounted at the entry's own mount point, or the
    // facts would contradict each other. substr(5) strips "UUID=" from the identity and "/dev/"
    // from the node, both five characters long, to get back the arguments Seen wants.
    for (const DriveEntry& e : k.kept)
      facts.seen.push_back(MountedAt(Seen(e.identity.substr(5), e.node.substr(5)), e.mountPoint));
    facts.seen.insert(facts.seen.end(), k.seen.begin(), k.seen.end());
    facts.remembered = k.remembered;
    linux_volumes::PassPlan plan = linux_volumes::PlanPass(facts);
    linux_volumes::PassOutcome outcome =
        linux_volumes::FinishPass(facts, plan, std::vector<APIRET>(plan.volumes.size(), NO_ERROR));
    std::string letters;
    for (const DriveEntry& e : outcome.table) {
      // The name in brackets shows which section the entry was matched to. It is printed apart
      // from the letter because the two can differ: when K: is held by a kept entry, the backup
      // volume appears as "D=b1[backup]".
      letters += std::string(letters.empty() ? "" : " ") + e.letter + "=" + e.identity.substr(5) +
                 (e.name.empty() ? "" : "[" + e.name + "]");
    }
    EXPECT_EQ(letters, k.letters) << k.what;
  }

  // 21 volumes and D: to Z: less K:, M: and N: reserved: 20 letters for them.
  PassFacts facts;
  facts.mediaFolder = kMedia;
  facts.settings = s;
  for (int i = 0; i < 21; i++)
    facts.seen.push_back(volume("v" + std::to_string(i), "sd" + std::string(1, static_cast<char>('a' + i))));
  linux_volumes::PassPlan plan = linux_volumes::PlanPass(facts);
  ASSERT_EQ(plan.volumes.size(), 21u);
  // Index 19 is the 20th volume, which takes the last of the 20 letters, Z:. The next one still
  // has its place in the plan, marked as having no letter, and that sets the plan's code. Reserved
  // letters are not given away even when the others run out.
  EXPECT_EQ(plan.volumes[19].entry.letter, 'Z');
  EXPECT_EQ(plan.volumes[20].action, NewVolume::kNoLetter);
  EXPECT_EQ(plan.code, ERROR_NO_MORE_ITEMS);
  // The loop also covers the volume that got no letter, so its entry must not carry a reserved one
  // either.
  for (const linux_volumes::PlannedVolume& p : plan.volumes) {
    EXPECT_TRUE(p.entry.letter != 'K' && p.entry.letter != 'M' && p.entry.letter != 'N') << p.entry.letter;
  }
  EXPECT_TRUE(linux_volumes::NeedsUsbIds(s)) << "a section names a USB ID";
}

// An encrypted (LUKS) volume: opened only with a key its section names,
// never given a letter itself; the filesystem inside gets its section's.
TEST(LinuxVolumePlan, LuksVolumesOpenOnlyWithTheirSectionsKey) {
  linux_settings::LinuxSettings s;
  linux_settings::DeviceSection backup;
  backup.name = "backup";
  backup.uuid = "AB-CD";
  backup.key = "/etc/velmorand/keys/backup.key";
  backup.letter = 'K';
  backup.readOnly = true;
  s.devices.push_back(backup);
  linux_settings::DeviceSection bare;  // a section without a key
  bare.name = "bare";
  bare.uuid = "ee";
  s.devices.push_back(bare);
  // The section is a copy of the backup one, key included, so the empty key expected for it can
  // come only from ignore. The "listed" section below works the same way, with the [ignore]
  // settings as the sole reason.
  linux_settings::DeviceSection skipped = backup;
  skipped.name = "skipped";
  skipped.uuid = "ff";
  skipped.ignore = true;
  s.devices.push_back(skipped);
  linux_settings::DeviceSection listed = backup;  // a key, but in [ignore] as well
  listed.name = "listed";
  listed.uuid = "aa";
  s.devices.push_back(listed);
  s.ignoredUuids = {"AA"};
  auto luks = [](const std::string& uuid, const std::string& device) {
    SeenVolume v = Seen(uuid, device, "crypto_LUKS");
    v.uuid = uuid;
    return v;
  };
  struct Case {
    const char* what;
    SeenVolume seen;
    std::string key;
  };
  const std::vector<Case> cases = {
      {"its section's key, a UUID without case", luks("ab-cd", "sdb"), "/etc/velmorand/keys/backup.key"},
      {"no section", luks("12", "sdc"), ""},
      {"a section without a key", luks("ee", "sdd"), ""},
      {"a section that ignores it", luks("ff", "sde"), ""},
      {"[ignore] names it", luks("aa", "sdg"), ""},
      {"a filesystem of the same UUID is no LUKS volume", Seen("ab-cd", "sdf"), ""},
  };
  // The answer is the path of the key file, or an empty string when the volume is not to be
  // opened. Being left alone, by a section or by [ignore], goes before a key that is named.
  for (const Case& k : cases) EXPECT_EQ(linux_volumes::LuksKey(s, k.seen), k.key) << k.what;

  // The filesystem inside the opened one: matched by the LUKS header's UUID,
  // with the section's letter and read-only; the LUKS volumes get none.
  SeenVolume inner = Seen("inner", "dm-0");
  inner.uuid = "inner";
  // container is the syspath of the device that holds the LUKS volume, and containerUuid the UUID
  // in its header. The inner filesystem's own UUID is in no section, so the match with "backup"
  // can come only from the header's.
  inner.container = Syspath("sdb");
  inner.containerUuid = "ab-cd";
  EXPECT_EQ(linux_volumes::LuksKey(s, inner), "") << "the inner filesystem is not opened again";
  PassFacts facts;
  facts.mediaFolder = kMedia;
  facts.settings = s;
  facts.seen = {luks("ab-cd", "sdb"), luks("12", "sdc"), inner};
  linux_volumes::PassPlan plan = linux_volumes::PlanPass(facts);
  // Three devices were seen but one is planned: the two LUKS volumes, opened or not, get no entry
  // and use up no letter. That is why the plan's code stays at no error, where a minix volume
  // would have set the not-supported code.
  ASSERT_EQ(plan.volumes.size(), 1u);
  EXPECT_EQ(plan.volumes[0].entry.letter, 'K');
  EXPECT_EQ(plan.volumes[0].entry.name, "backup");
  EXPECT_EQ(plan.volumes[0].entry.container, Syspath("sdb"));
  EXPECT_EQ(plan.volumes[0].entry.node, "/dev/dm-0");
  EXPECT_NE(plan.volumes[0].options.flags & MS_RDONLY, 0u);
  EXPECT_EQ(plan.code, NO_ERROR) << "a LUKS volume is no type we fail to mount";
}

// A [device] section's options over its type's, and read-only from the
// section or from [mount].
TEST(LinuxVolumePlan, ADevicesOptionsAndReadOnly) {
  constexpr unsigned long kForced = MS_NOSUID | MS_NODEV | MS_NOEXEC;
  linux_settings::LinuxSettings s;
  s.options["ext4"] = {"sync", "commit=5"};
  linux_settings::DeviceSection d;
  d.name = "stick";
  d.label = "X";
  // Each option meets the type's in its own way: async cancels sync, so MS_SYNCHRONOUS is gone
  // from the flags; commit=9 takes the place of commit=5; noatime is added. The default
  // errors=remount-ro stays, as nothing replaces it.
  d.options = {"async", "commit=9", "noatime"};
  d.readOnly = true;
  s.devices.push_back(d);
  linux_settings::DeviceSection writable = d;
  writable.name = "writable";
  writable.options = {"rw"};
  writable.readOnly = false;
  // Both sections carry the label X, so their order decides which one a volume matches: "stick"
  // comes first and wins in the plan below. The cases reach "writable" by name instead.
  s.devices.push_back(writable);
  // The copy is made after both sections are in place, so it holds them too and differs from s
  // only in read-only. Over a section that says rw, the result still has MS_RDONLY: the general
  // setting cannot be lifted for one device.
  linux_settings::LinuxSettings kiosk = s;
  kiosk.readOnly = true;
  struct Case {
    const char* what;
    const linux_settings::LinuxSettings* settings;
    std::string section;
    unsigned long flags;
    std::string data;
  };
  const std::vector<Case> cases = {
      {"no section: the type's", &s, "", kForced | MS_SYNCHRONOUS, "commit=5,errors=remount-ro"},
      {"the section's over the type's, read-only", &s, "stick", kForced | MS_NOATIME | MS_RDONLY,
       "commit=9,errors=remount-ro"},
      {"a section that says rw", &s, "writable", kForced | MS_SYNCHRONOUS, "commit=5,errors=remount-ro"},
      {"[mount] read-only over a section's rw", &kiosk, "writable", kForced | MS_SYNCHRONOUS | MS_RDONLY,
       "commit=5,errors=remount-ro"},
      {"[mount] read-only without a section", &kiosk, "", kForced | MS_SYNCHRONOUS | MS_RDONLY,
       "commit=5,errors=remount-ro"},
      {"a name no section has: the type's", &s, "gone", kForced | MS_SYNCHRONOUS,
       "commit=5,errors=remount-ro"},
  };
  for (const Case& c : cases) {
    linux_volumes::MountOptions got = linux_volumes::VolumeMountOptions(*c.settings, 46, "ext4", c.section);
    EXPECT_EQ(got.flags, c.flags) << c.what;
    EXPECT_EQ(got.data, c.data) << c.what;
  }
  // The plan gives a matched volume its section's options.
  PassFacts facts;
  facts.mediaFolder = kMedia;
  facts.settings = s;
  SeenVolume v = Seen("a", "sda");
  v.label = "X";
  facts.seen = {v};
  linux_volumes::PassPlan plan = linux_volumes::PlanPass(facts);
  ASSERT_EQ(plan.volumes.size(), 1u);
  EXPECT_EQ(plan.volumes[0].entry.name, "stick");
  EXPECT_EQ(plan.volumes[0].options.flags, kForced | MS_NOATIME | MS_RDONLY);
}

// The plan's code is the pass's, but for a mount that fails before the
// plan's own first failure in device order.
TEST(LinuxVolumePlan, ThePassesCodeIsThePlansButForAnEarlierMount) {
  const SeenVolume a = Seen("a", "sda"), b = Seen("b", "sdb"), c = Seen("c", "sdc");
  // planned is what PlanPass finds by itself, code what is left once the mounts have run. A volume
  // whose start cannot be read needs a result in mounts, because it has a place in the plan; one
  // whose probe failed does not.
  struct Case {
    const char* what;
    bool tableCorrupt;
    std::vector<SeenVolume> seen;
    APIRET planned;
    std::vector<APIRET> mounts;  // one for each planned volume
    APIRET code;
  };
  const std::vector<Case> cases = {
      {"nothing fails", false, {a, b}, NO_ERROR, {NO_ERROR, NO_ERROR}, NO_ERROR},
      {"a mount fails", false, {a, b}, NO_ERROR, {NO_ERROR, ERROR_ALREADY_EXISTS}, ERROR_ALREADY_EXISTS},
      {"the first of two failed mounts",
       false,
       {a, b},
       NO_ERROR,
       {ERROR_ACCESS_DENIED, ERROR_ALREADY_EXISTS},
       ERROR_ACCESS_DENIED},
      {"a mount that finds the device gone gives no code",
       false,
       {a, b},
       NO_ERROR,
       {ERROR_NOT_READY, NO_ERROR},
       NO_ERROR},
      {"a mount before an unreadable volume",
       false,
       {a, ReadFails(b, ERROR_NOT_READY)},
       ERROR_NOT_READY,
       {ERROR_GEN_FAILURE, NO_ERROR},
       ERROR_GEN_FAILURE},
      {"a mount after an unreadable volume",
       false,
       {ReadFails(a, ERROR_NOT_READY), b},
       ERROR_NOT_READY,
       {NO_ERROR, ERROR_GEN_FAILURE},
       ERROR_NOT_READY},
      {"a mount before a type we never mount",
       false,
       {a, Seen("m", "sdm", "minix"), c},
       ERROR_NOT_SUPPORTED,
       {ERROR_ALREADY_EXISTS, NO_ERROR, ERROR_GEN_FAILURE},
       ERROR_ALREADY_EXISTS},
      {"a probe's failure comes before every mount",
       false,
       {a, ProbeFails(b, ERROR_GEN_FAILURE)},
       ERROR_GEN_FAILURE,
       {ERROR_ALREADY_EXISTS},
       ERROR_GEN_FAILURE},
      {"so does a corrupt table", true, {a}, ERROR_INVALID_DATA, {ERROR_ALREADY_EXISTS}, ERROR_INVALID_DATA},
  };
  for (const Case& k : cases) {
    PassFacts facts;
    facts.mediaFolder = kMedia;
    facts.tableCorrupt = k.tableCorrupt;
    facts.seen = k.seen;
    linux_volumes::PassPlan plan = linux_volumes::PlanPass(facts);
    EXPECT_EQ(plan.code, k.planned) << k.what;
    // The sizes must agree before FinishPass is called, as it matches results to volumes by
    // position. In the minix case the plan says 50 at the second volume and the results are {183,
    // 0, 31}: 183 wins because its volume comes first, and the 31 after it is ignored.
    ASSERT_EQ(plan.volumes.size(), k.mounts.size()) << k.what;
    EXPECT_EQ(linux_volumes::FinishPass(facts, plan, k.mounts).code, k.code) << k.what;
  }
}

TEST(LinuxVolumePlan, TheNewLettersAreRemembered) {
  PassFacts facts;
  facts.mediaFolder = kMedia;
  facts.seen = {Seen("a", "sda"), Dirty(Seen("b", "sdb")), Seen("c", "sdc")};
  // A letter remembered for a volume that is not plugged in has to survive the pass, or the volume
  // would lose its letter by being away once.
  facts.remembered = {{"UUID=old", 'Q'}};
  linux_volumes::PassPlan plan = linux_volumes::PlanPass(facts);
  ASSERT_EQ(plan.volumes.size(), 3u);
  EXPECT_EQ(plan.volumes[0].entry.mountPoint, kMedia + "/D");
  // The three results pair with D:, E: and F:. The volume at E: is dirty and was not mounted, yet
  // its letter is remembered because it holds one; the volume at F: went away during its mount and
  // is left out.
  linux_volumes::PassOutcome outcome =
      linux_volumes::FinishPass(facts, plan, {NO_ERROR, NO_ERROR, ERROR_NOT_READY});
  std::string remembered;
  for (const auto& r : outcome.remembered) remembered += r.identity + ">" + r.letter + " ";
  EXPECT_EQ(remembered, "UUID=old>Q UUID=a>D UUID=b>E ") << "a volume gone while mounting is not remembered";
}

// Two sticks copied from one another (one filesystem identity, serials S1
// and S2) plugged one after the other in either order, pulled and
// replugged: each keeps its own letter. Steps: "+1" plugs S1, "-1" pulls it.
TEST(LinuxVolumePlan, ClonedSticksKeepTheirOwnLetters) {
  struct Case {
    const char* what;
    std::vector<linux_volumes::RememberedLetter> remembered;  // before the first step
    std::vector<std::string> steps;
    std::string letters;  // the table after each step: "D1E2" for S1 at D:, S2 at E:
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"S1 first", {}, {"+1", "+2", "-1", "-2", "+2", "+1", "-12", "+1", "+2"},
       "D1 D1E2 E2 - E2 D1E2 - D1 D1E2"},
      {"S2 first", {}, {"+2", "+1", "-12", "+2", "+1", "-2", "+2"},
       "D2 D2E1 - D2 D2E1 E1 D2E1"},
      {"both at once, then one by one", {}, {"+12", "-12", "+2", "+1"},
       "D1E2 - E2 D1E2"},
      {"an old file's letter goes to the first, and stays with it", {{"UUID=x", 'K'}},
       {"+2", "+1", "-12", "+1", "+2"},
       "K2 D1K2 - D1 D1K2"},
  };
  // clang-format on
  for (const Case& k : cases) {
    // The table, the remembered letters and the plugged clones live outside the loop over the
    // steps, so each pass starts from what the one before left behind. A letter that comes back
    // after a pull can therefore only come from the remembered list.
    std::vector<DriveEntry> table;
    std::vector<linux_volumes::RememberedLetter> remembered = k.remembered;
    std::vector<char> in;  // the clones plugged, in device order of plugging
    std::string got;
    for (const std::string& step : k.steps) {
      // The digits after the sign are all handled before the one pass of the step, so "-12" pulls
      // both sticks at once, which is not the same as two passes with one pull each.
      for (char n : step.substr(1)) {
        if (step[0] == '+')
          in.push_back(n);
        else
          std::erase(in, n);
      }
      PassFacts facts;
      facts.mediaFolder = kMedia;
      facts.table = table;
      for (const DriveEntry& e : table) {
        // The clone's number is the last character of its node, "/dev/sd1" or "/dev/sd2", so the
        // entry is still there exactly when that digit is among the plugged ones.
        facts.stillThere.push_back(std::find(in.begin(), in.end(), e.node.back()) != in.end());
      }
      for (char n : in) {
        SeenVolume v = Seen("x", std::string("sd") + n);
        // Both clones have the identity "UUID=x", so this key is all that tells them apart. In "S1
        // first", after both are pulled, S2 comes back alone and gets E: though D: is free; by
        // identity alone it could take S1's letter.
        v.deviceKey = std::string("SERIAL=S") + n;
        bool kept = std::any_of(table.begin(), table.end(),
                                [&v](const DriveEntry& e) { return e.syspath == v.syspath; });
        // A clone that already has its entry is passed over without a probe, as on a real pass; a
        // newly plugged one counts as probed and gets its letter from this plan.
        facts.seen.push_back(kept ? Unprobed(v) : v);
      }
      facts.remembered = remembered;
      linux_volumes::PassPlan plan = linux_volumes::PlanPass(facts);
      linux_volumes::PassOutcome outcome =
          linux_volumes::FinishPass(facts, plan, std::vector<APIRET>(plan.volumes.size(), NO_ERROR));
      // The outcome is fed back as the next pass's facts, in place of the files a real pass would
      // write and read again.
      table = outcome.table;
      remembered = outcome.remembered;
      std::string letters;
      for (const DriveEntry& e : table) letters += std::string(1, e.letter) + e.node.back();
      got += std::string(got.empty() ? "" : " ") + (letters.empty() ? "-" : letters);
    }
    EXPECT_EQ(got, k.letters) << k.what;
  }
}

}  // namespace

// Remembered letters that were not a file of ours: 13, and both files
// written again; a probe's failure, earlier in the pass, still comes first.
TEST(LinuxVolumePlan, CorruptRememberedLettersAreReplacedWithCodeThirteen) {
  struct Case {
    std::vector<linux_volumes::SeenVolume> seen;
    APIRET code;
  };
  const std::vector<Case> cases = {
      {{}, ERROR_INVALID_DATA},
      {{Seen("a", "sda")}, ERROR_INVALID_DATA},
      {{ProbeFails(Seen("a", "sda"), ERROR_GEN_FAILURE)}, ERROR_GEN_FAILURE},
  };
  for (const Case& k : cases) {
    PassFacts facts;
    facts.mediaFolder = kMedia;
    facts.seen = k.seen;
    // The remembered list itself stays empty: the flag alone has to produce the code. It ranks
    // like a corrupt table against later failures, but the third case shows a failed probe (31)
    // ahead of it.
    facts.rememberedCorrupt = true;
    linux_volumes::PassPlan plan = linux_volumes::PlanPass(facts);
    linux_volumes::PassOutcome outcome =
        linux_volumes::FinishPass(facts, plan, std::vector<APIRET>(plan.volumes.size(), NO_ERROR));
    EXPECT_EQ(plan.code, k.code) << k.seen.size();
    EXPECT_EQ(outcome.code, k.code) << k.seen.size();
    // A write is due even when no device was seen and the table is empty, and also when the code
    // reports the probe instead. Without it the corrupt file would stay in place and the next pass
    // would meet it again.
    EXPECT_TRUE(outcome.write);
  }
}
