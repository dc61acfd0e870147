// SPDX-License-Identifier: MIT
// The pass over a kept snapshot, while the USB stack listens: it reads again
// only what the events touched, and walks everything where the events
// cannot have told it all. Each gap is a case: the sticks already in at
// start, the socket's buffer overrun (ENOBUFS), and mounts made behind us.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/host/instruments/instruments.h"
#include "platform/host/linux/linux_machine.h"
#include "platform/host/linux/usb/usb_stack.h"
#include "platform/host/linux/volumes/drive_table.h"
#include "platform/host/linux/volumes/pass_snapshot.h"
#include "platform/host/linux/volumes/volumes.h"
#include "tests/harness.h"
#include "tests/linux_loop_machine.h"

namespace {

class LinuxPassSnapshot : public LinuxLoopMachine {
 protected:
  void SetUp() override {
    LinuxLoopMachine::SetUp();
    if (IsSkipped()) return;
    SKIP_IF_MISSING(CannotPlug("ext4"));
    unsetenv("OS2_MACHINE");
  }

  void TearDown() override {
    if (events_ >= 0) LinuxUsbCloseEvents(events_);
    LinuxLoopMachine::TearDown();
  }

  // As the machine listens: the snapshot wired to the stack's events.
  void Listen() {
    LinuxWireBlockNews();
    ASSERT_EQ(LinuxUsbOpenEvents(&events_), NO_ERROR);
    UsbEvents ignored{};
    (void)LinuxUsbReadEvents(events_, &ignored);
  }

  // The letters of the table, in order: "DE" for D: and E:.
  std::string Letters() {
    std::vector<linux_volumes::DriveEntry> entries;
    std::string error;
    (void)linux_volumes::ReadDriveTable(folders_, &entries, &error);
    std::string letters;
    for (const auto& e : entries) letters += e.letter;
    return letters;
  }

  // uevents of a loop device that is no stick, enough to overrun the
  // monitor's buffer (1 MiB, doubled by the kernel) several times over.
  void Flood(const std::string& loop) {
    std::string file = "/sys/class/block/" + loop.substr(5) + "/uevent";
    for (int i = 0; i < 12000; i++) {
      std::ofstream uevent(file);
      uevent << "change" << std::flush;
    }
  }

  int events_ = -1;
};

TEST_F(LinuxPassSnapshot, SticksAlreadyInAtStartAreFoundAndTheNextOneByItsEvent) {
  // Dirty: a letter, and no mount that would hold its loop device at the pull.
  std::string first = Stick("ext4", "FIRST", true);
  ASSERT_FALSE(first.empty());
  Listen();
  // The first pass while listening walks every device: the stick was in before.
  EXPECT_EQ(LinuxRediscover(), NO_ERROR);
  EXPECT_EQ(Letters(), "D");
  // The next one is read again because its uevent came; the first stays
  // without a look.
  std::string second = Stick("ext4", "SECOND");
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(LinuxRediscover(), NO_ERROR);
  EXPECT_EQ(Letters(), "DE");
  EXPECT_TRUE(Mounted('E'));
  // Its uevents tell of the pull: the pass lets the letter go.
  Detach(first);
  EXPECT_EQ(LinuxRediscover(), NO_ERROR);
  EXPECT_EQ(Letters(), "E");
}

TEST_F(LinuxPassSnapshot, AnOverrunSocketMakesThePassWalkEverything) {
  // A loop device outside the media folder: its events are noise, no stick.
  std::string filler = folder_ + "/filler.img";
  { std::ofstream(filler).close(); }
  std::filesystem::resize_file(filler, 1 << 20);
  std::string noise = AttachLoop(filler);
  ASSERT_FALSE(noise.empty());
  loops_.push_back(noise);
  Listen();
  EXPECT_EQ(LinuxRediscover(), NO_ERROR);
  EXPECT_EQ(Letters(), "");
  // The buffer overruns, and the stick's own uevent is lost with the rest.
  Flood(noise);
  std::string stick = Stick("ext4", "LOST");
  ASSERT_FALSE(stick.empty());
  EXPECT_EQ(LinuxRediscover(), NO_ERROR);
  EXPECT_EQ(Letters(), "D");
  EXPECT_TRUE(Mounted('D'));
}

TEST_F(LinuxPassSnapshot, AMountMadeBehindUsIsSeenByTheNextPass) {
  Listen();
  EXPECT_EQ(LinuxRediscover(), NO_ERROR);
  std::string stick = Stick("ext4", "ELSEWHERE");
  ASSERT_FALSE(stick.empty());
  // Mounted by someone else before the pass: no uevent tells of a mount.
  std::string elsewhere = folder_ + "/elsewhere";
  std::filesystem::create_directories(elsewhere);
  ASSERT_EQ(mount(stick.c_str(), elsewhere.c_str(), "ext4", MS_RDONLY, nullptr), 0);
  EXPECT_EQ(LinuxRediscover(), NO_ERROR);
  EXPECT_EQ(Letters(), "") << "a volume mounted elsewhere is not ours to mount";
  ASSERT_EQ(umount2(elsewhere.c_str(), 0), 0);
  // Nothing touched the device since: the kept snapshot serves, the mounts are read anew.
  EXPECT_EQ(LinuxRediscover(), NO_ERROR);
  EXPECT_EQ(Letters(), "D");
  EXPECT_TRUE(Mounted('D'));
}

TEST_F(LinuxPassSnapshot, TheAddOfADeviceTheLastWalkFoundIsNoNews) {
  std::string stick = Stick("ext4", "KNOWN");
  ASSERT_FALSE(stick.empty());
  Listen();
  ASSERT_EQ(LinuxRediscover(), NO_ERROR);
  ASSERT_EQ(Letters(), "D");
  std::string syspath = std::filesystem::canonical("/sys/class/block/" + stick.substr(5)).string();
  struct stat node {};
  ASSERT_EQ(stat(stick.c_str(), &node), 0);
  // Whatever the socket held is the last pass's: only the case's event counts.
  (void)linux_volumes::BeginSnapshotPass();
  (void)linux_volumes::SnapshotDevices(linux_volumes::BeginSnapshotPass());
  struct Case {
    const char* action;
    dev_t number;
    bool touches;
  } cases[] = {
      {"add", node.st_rdev, false},     // the announcement of what the walk read
      {"add", node.st_rdev + 1, true},  // another device under that name
      {"add", 0, true},                 // an event without a number
      {"change", node.st_rdev, true},
      {"remove", node.st_rdev, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " " + std::to_string(c.number));
    linux_volumes::SnapshotTouched(syspath, c.action, c.number);
    linux_volumes::SnapshotView view = linux_volumes::BeginSnapshotPass();
    EXPECT_EQ(view.Touches(syspath), c.touches);
    (void)linux_volumes::SnapshotDevices(view);
  }
  // Told while a pass walks, the add is judged by what that walk found: the
  // device under its number (no news), or not (news for the next pass).
  linux_volumes::SnapshotView walking = linux_volumes::BeginSnapshotPass();
  linux_volumes::SnapshotTouched(syspath, "add", node.st_rdev);
  linux_volumes::SnapshotTouched(syspath, "add", node.st_rdev + 1);
  (void)linux_volumes::SnapshotDevices(walking);
  EXPECT_TRUE(linux_volumes::BeginSnapshotPass().Touches(syspath));
  walking = linux_volumes::BeginSnapshotPass();
  linux_volumes::SnapshotTouched(syspath, "add", node.st_rdev);
  (void)linux_volumes::SnapshotDevices(walking);
  EXPECT_FALSE(linux_volumes::BeginSnapshotPass().Touches(syspath));
  // The pass's meaning is unchanged: the volume keeps its letter.
  EXPECT_EQ(LinuxRediscover(), NO_ERROR);
  EXPECT_EQ(Letters(), "D");
  EXPECT_TRUE(Mounted('D'));
}

// Counts the opens of the table's and the letters' files, failing none.
int tableOpens = 0;
int lettersWritten = 0;
int CountOpens(const char* call, const char* path) {
  std::string p = path;
  if (std::string(call) != "open") return 0;
  if (p.ends_with("/drives") || p.ends_with("/drives.new")) tableOpens++;
  if (p.ends_with("/letters.new")) lettersWritten++;
  return 0;
}
const Instruments kCountOpens = {nullptr, nullptr, CountOpens, nullptr};

TEST_F(LinuxPassSnapshot, TheTableIsReadOnceAndNothingIsWrittenWhereNothingChanged) {
  std::string stick = Stick("ext4", "ONCE");
  ASSERT_FALSE(stick.empty());
  Listen();
  ASSERT_EQ(LinuxRediscover(), NO_ERROR);
  ASSERT_EQ(Letters(), "D");
  // The drive map and the root, as after every pass; then a pass that
  // finds what the last one left.
  tableOpens = lettersWritten = 0;
  InstallInstruments(&kCountOpens);
  ULONG map = LinuxDriveMap();
  APIRET root = LinuxQueryRoot('D');
  APIRET pass = LinuxRediscover();
  map &= LinuxDriveMap();
  InstallInstruments(nullptr);
  EXPECT_EQ(map, (1u << 2) | (1u << 3));
  EXPECT_EQ(root, NO_ERROR);
  EXPECT_EQ(pass, NO_ERROR);
  EXPECT_LE(tableOpens, 1) << "the table read more than once, or written unchanged";
  EXPECT_EQ(lettersWritten, 0) << "the letters written unchanged";
  // Another stick changes both: the table is written, the letters too.
  ASSERT_FALSE(Stick("ext4", "TWICE").empty());
  tableOpens = lettersWritten = 0;
  InstallInstruments(&kCountOpens);
  pass = LinuxRediscover();
  InstallInstruments(nullptr);
  EXPECT_EQ(pass, NO_ERROR);
  EXPECT_EQ(Letters(), "DE");
  EXPECT_GE(tableOpens, 1);
  EXPECT_EQ(lettersWritten, 1);
}

}  // namespace
