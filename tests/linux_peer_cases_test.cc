// SPDX-License-Identifier: MIT
// Faults other automounters published, each a row run against this daemon
// on loop devices: the stick gets its letter or a clear refusal, nothing
// crashes, nothing leaks (descriptors, threads, mounts, mount points, loop
// devices), and nothing a label says is run.
//
//   udisks2 CVE-2018-17336     %n%n%s in a label
//   udisks2 #1056              CR and LF in a label
//   udisks2 CVE-2014-0004      a label of spaces and backslashes (\040 in mountinfo)
//   KDE CVE-2018-6791          $(...) and backquotes in a label handed to a hook
//   autofs CVE-2014-8169       the user's environment in programs root runs
//   libblockdev #1171          resources kept by failed mounts (1,000 of them)
//   udev-media-automount #24   two sticks with the same label at once
//   util-linux CVE-2026-13595  nested BSD and minix partition tables probed as root
//
// The mount points are named by letter, never by label, so no label reaches
// mountinfo; labels reach the list and the hooks, printable and as data.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/host/linux/control/drive_control.h"
#include "platform/host/linux/control/hooks.h"
#include "platform/host/linux/mount_table.h"
#include "platform/host/linux/volumes/drive_news.h"
#include "platform/host/linux/volumes/drive_table.h"
#include "platform/host/linux/volumes/volumes.h"
#include "tests/harness.h"
#include "tests/linux_loop_machine.h"

namespace {

namespace fs = std::filesystem;
using linux_volumes::DriveEntry;
using linux_volumes::VolumeState;

long Count(const std::string& folder) {
  long n = 0;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    (void)entry;
    n++;
  }
  return n;
}

// The loop devices whose backing file lies below folder.
long LoopsBelow(const std::string& folder) {
  long n = 0;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/sys/block", error)) {
    std::string backing = ReadFile(entry.path().string() + "/loop/backing_file");
    n += backing.starts_with(folder + "/") ? 1 : 0;
  }
  return n;
}

// Markers that a label's command would make if anything ran it.
const char* const kMarkers[] = {"/vpw1", "/vpw2"};

class LinuxPeerCases : public LinuxLoopMachine {
 protected:
  void SetUp() override {
    LinuxLoopMachine::SetUp();
    if (IsSkipped()) return;
    if (std::string why = CannotPlug("ext4"); !why.empty()) GTEST_SKIP() << why;
    if (trusted_.path().empty()) GTEST_SKIP() << "no folder that only root can change";
    for (const char* m : kMarkers) unlink(m);
    // Every hook writes the label it was given and its environment.
    hooks_ = trusted_.path() + "/hooks.d";
    seen_ = folder_ + "/seen";
    fs::create_directories(hooks_);
    fs::create_directories(seen_);
    chmod(hooks_.c_str(), 0755);
    chmod(folder_.c_str(), 0755);
    chmod(seen_.c_str(), 0777);
    std::string hook = hooks_ + "/10-tell";
    std::ofstream(hook) << "#!/bin/bash\nprintf '%s\\n' \"$VELMORAND_LABEL\" >>" << seen_ << "/labels\nenv >>"
                        << seen_ << "/env\n";
    chmod(hook.c_str(), 0755);
    std::string settings = folder_ + "/machine.conf";
    std::ofstream(settings) << "[hooks]\nfolder = " << hooks_ << "\ntime-limit = 5\n";
    chmod(settings.c_str(), 0644);
    setenv("OS2_LINUX_SETTINGS", settings.c_str(), 1);
    linux_volumes::ListenToDriveNews(linux_control::QueueForHooks);
  }

  void TearDown() override {
    if (!IsSkipped()) {
      EXPECT_TRUE(linux_control::HooksIdle(60));
    }
    unsetenv("OS2_LINUX_SETTINGS");
    for (const char* m : kMarkers) {
      EXPECT_NE(access(m, F_OK), 0) << m << " was made: a label was run";
      unlink(m);
    }
    LinuxLoopMachine::TearDown();
  }

  // An ext4 image (without metadata checksums, so that its label can be
  // written as raw bytes) with the 16 bytes of label.
  std::string Ext4WithLabel(const std::string& name, const std::string& label) {
    std::string path = images_ + "/" + name;
    if (Quiet("mkfs.ext4 -q -O ^metadata_csum " + path + " 8M") != 0) return "";
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    std::string bytes = label.substr(0, 16);
    bytes.resize(16, '\0');
    file.seekp(1024 + 0x78);
    file.write(bytes.data(), 16);
    return file.flush() ? path : "";
  }

  // A DOS table with a BSD slice holding a nested disklabel (its magic
  // 0x82564557 at sector 1 of the slice, and again in it) that claims
  // sixteen slices beyond the device, and a minix slice.
  std::string NestedTables(const std::string& name) {
    if (Quiet("command -v sfdisk") != 0) return "";
    std::string image = images_ + "/" + name;
    if (Quiet("truncate -s 8M " + image +
              " && printf 'label: dos\\nstart=2048, size=4096, type=a5\\n"
              "start=6144, size=4096, type=81\\n' | sfdisk -q " +
              image) != 0)
      return "";
    std::fstream file(image, std::ios::in | std::ios::out | std::ios::binary);
    const char magic[] = {0x57, 0x45, 0x56, static_cast<char>(0x82)};
    std::string label(512, '\0');
    label.replace(0, 4, magic, 4);
    label.replace(132, 4, magic, 4);
    label[138] = 16;
    for (int p = 0; p < 16; p++) label.replace(148 + 16 * p, 4, "\xff\xff\xff\x7f", 4);
    file.seekp((2048 + 1) * 512);
    file.write(label.data(), 512);
    return file.flush() ? image : "";
  }

  std::vector<DriveEntry> Entries() {
    std::vector<DriveEntry> entries;
    std::string error;
    (void)linux_volumes::ReadDriveTable(folders_, &entries, &error);
    return entries;
  }

  // The outcome every row must show: each entry as the kernel has it, one
  // list line per entry with no raw control byte, and no mount point more.
  void ExpectSound(const std::string& what) {
    SCOPED_TRACE(what);
    std::set<std::string> mounts;
    for (const linux_volumes::MountRecord& m : linux_volumes::CurrentMounts()) {
      if (m.mountPoint.starts_with(folders_.media + "/")) mounts.insert(m.mountPoint);
    }
    std::vector<DriveEntry> entries = Entries();
    for (const DriveEntry& e : entries) {
      EXPECT_EQ(e.state == VolumeState::kMounted, mounts.count(e.mountPoint) == 1) << e.letter;
      mounts.erase(e.mountPoint);
    }
    EXPECT_TRUE(mounts.empty()) << *mounts.begin();
    EXPECT_LE(Count(folders_.media), static_cast<long>(entries.size()));
    std::string list = linux_control::ListDrives().text;
    long lines = 0;
    for (char c : list) {
      lines += c == '\n' ? 1 : 0;
      EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\t') << "a raw control byte";
    }
    EXPECT_EQ(lines, static_cast<long>(entries.size())) << list;
  }

  TrustedFolder trusted_;
  std::string hooks_;
  std::string seen_;
};

// The labels: each stick gets its letter and is mounted at the letter's
// mount point; the list and the hook's VELMORAND_LABEL show the label made
// printable, on one line, as data.
TEST_F(LinuxPeerCases, HostileLabelsGetTheirLettersAndAreNeverRun) {
  struct Row {
    const char* peer;
    std::string label;
    std::string listed;  // as the list shows it
  };
  const Row rows[] = {
      {"udisks2 CVE-2018-17336: format directives", "%n%n%s%x%p", "%n%n%s%x%p"},
      {"udisks2 #1056: CR and LF", "A\rB\nC", "A?B?C"},
      {"udisks2 CVE-2014-0004: spaces and backslashes (16 bytes, ext4's most)", " \\ \\ \\ \\ \\ \\ \\ \\",
       " \\ \\ \\ \\ \\ \\ \\ \\"},
      // The standard safe form of $(reboot): a command whose effect is seen.
      {"KDE CVE-2018-6791: $(...)", "$(touch /vpw1)", "$(touch /vpw1)"},
      {"KDE CVE-2018-6791: backquotes", "`touch /vpw2`", "`touch /vpw2`"},
  };
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.peer);
    NewRoot(std::to_string(n));
    std::string image = Ext4WithLabel("label" + std::to_string(n++) + ".img", r.label);
    ASSERT_FALSE(image.empty());
    std::string loop = Attach(image);
    (void)unlink((seen_ + "/labels").c_str());
    EXPECT_EQ(LinuxRediscover(), NO_ERROR);
    std::vector<DriveEntry> entries = Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].state, VolumeState::kMounted);
    EXPECT_EQ(entries[0].mountPoint, folders_.media + "/" + entries[0].letter);
    std::string list = linux_control::ListDrives().text;
    EXPECT_NE(list.find("\t" + r.listed + "\t"), std::string::npos) << list;
    ExpectSound(r.peer);
    ASSERT_TRUE(linux_control::HooksIdle(60));
    std::string labels = ReadFile(seen_ + "/labels");
    EXPECT_NE(labels.find(r.listed + "\n"), std::string::npos) << "the hook got " << labels;
    (void)linux_control::EjectDrive(entries[0].letter, false);
    Detach(loop);
  }
}

// autofs CVE-2014-8169: what the daemon's own environment holds never
// reaches a program root runs for it; bash's start-up file included.
TEST_F(LinuxPeerCases, TheDaemonsEnvironmentDoesNotReachItsHooks) {
  std::string startup = folder_ + "/bash_env";
  std::ofstream(startup) << "touch " << kMarkers[0] << "\n";
  setenv("BASH_ENV", startup.c_str(), 1);
  setenv("VELMORAND_LEAK_CANARY", "leaked", 1);
  std::string loop = Stick("ext4", "ENV");
  EXPECT_EQ(LinuxRediscover(), NO_ERROR);
  ASSERT_TRUE(linux_control::HooksIdle(60));
  unsetenv("BASH_ENV");
  unsetenv("VELMORAND_LEAK_CANARY");
  std::string env = ReadFile(seen_ + "/env");
  EXPECT_NE(env.find("VELMORAND_EVENT=mounted"), std::string::npos) << env;
  EXPECT_EQ(env.find("VELMORAND_LEAK_CANARY"), std::string::npos) << env;
  EXPECT_EQ(env.find("BASH_ENV"), std::string::npos) << env;
  ExpectSound("the environment");
}

// libblockdev #1171: a stick whose mount the kernel refuses (its group
// descriptors zeroed), mounted again a thousand times: each refusal is
// clean, and nothing grows.
TEST_F(LinuxPeerCases, AThousandFailedMountsLeaveNothingBehind) {
  std::string image = Ext4WithLabel("broken.img", "BROKEN");
  ASSERT_FALSE(image.empty());
  {
    std::fstream file(image, std::ios::in | std::ios::out | std::ios::binary);
    std::string zeros(1024, '\0');
    file.seekp(2048);  // the group descriptors, after the superblock's block
    file.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
  }
  std::string loop = Attach(image);
  EXPECT_NE(LinuxRediscover(), NO_ERROR);
  std::vector<DriveEntry> entries = Entries();
  ASSERT_EQ(entries.size(), 1u);
  ASSERT_EQ(entries[0].state, VolumeState::kFailed);
  char letter = entries[0].letter;
  ASSERT_TRUE(linux_control::HooksIdle(60));
  long descriptors = Count("/proc/self/fd");
  long threads = Count("/proc/self/task");
  std::string refusal;
  for (int i = 0; i < 1000; i++) {
    linux_control::Reply reply = linux_control::MountDrive(letter);
    ASSERT_FALSE(reply.done) << i;
    if (i == 0) refusal = reply.text;
    ASSERT_EQ(reply.text, refusal) << i;
  }
  EXPECT_NE(refusal.find("cannot be mounted"), std::string::npos) << refusal;
  ASSERT_TRUE(linux_control::HooksIdle(120));
  EXPECT_EQ(Count("/proc/self/fd"), descriptors);
  EXPECT_EQ(Count("/proc/self/task"), threads);
  EXPECT_EQ(LoopsBelow(folder_), 1);
  EXPECT_EQ(Entries().size(), 1u);
  ExpectSound("a thousand failed mounts");
}

// udev-media-automount #24: two sticks with one label at once get two
// letters and two mount points; an eject of one leaves the other.
TEST_F(LinuxPeerCases, TwoSticksWithTheSameLabelGetTwoLetters) {
  std::string one = Stick("ext4", "TWIN");
  std::string two = Stick("ext4", "TWIN");
  EXPECT_EQ(LinuxRediscover(), NO_ERROR);
  std::vector<DriveEntry> entries = Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_NE(entries[0].letter, entries[1].letter);
  EXPECT_NE(entries[0].mountPoint, entries[1].mountPoint);
  for (const DriveEntry& e : entries) EXPECT_EQ(e.state, VolumeState::kMounted);
  ExpectSound("two of one label");
  EXPECT_TRUE(linux_control::EjectDrive(entries[0].letter, false).done);
  ASSERT_EQ(Entries().size(), 1u);
  EXPECT_EQ(Entries()[0].letter, entries[1].letter);
  EXPECT_TRUE(Mounted(entries[1].letter));
  ExpectSound("one twin ejected");
}

// util-linux CVE-2026-13595: the daemon's probe asks libblkid for
// filesystems alone (its superblocks chain; the partitions chain stays off,
// as blkid_new_probe leaves it), so no partition table is parsed as root by
// us. A stick of a DOS table with a BSD slice holding a nested disklabel
// and a minix slice gets no letter, and the pass goes on to the next stick.
TEST_F(LinuxPeerCases, NestedBsdAndMinixPartitionTablesAreNotProbed) {
  std::string image = NestedTables("nested.img");
  ASSERT_FALSE(image.empty());
  std::string nested = Attach(image);
  std::string good = Stick("ext4", "AFTER");
  (void)LinuxRediscover();
  std::vector<DriveEntry> entries = Entries();
  ASSERT_EQ(entries.size(), 1u) << "the nested tables' device was given a letter";
  EXPECT_EQ(entries[0].node, good);
  EXPECT_EQ(entries[0].state, VolumeState::kMounted);
  ExpectSound("nested partition tables");
}

// The kernel's own parser (losetup -P) makes the slices devices: each is
// probed for a filesystem only, and none has one.
TEST_F(LinuxPeerCases, TheKernelsSlicesOfNestedTablesGetNoLetter) {
  std::string image = NestedTables("nested.img");
  ASSERT_FALSE(image.empty());
  FILE* pipe = popen(("losetup --find --show -P " + image + " 2>/dev/null").c_str(), "r");
  char line[64] = {};
  bool read = pipe != nullptr && std::fgets(line, sizeof line, pipe) != nullptr;
  if (pipe != nullptr) pclose(pipe);
  ASSERT_TRUE(read);
  std::string parted(line, std::strcspn(line, "\n"));
  loops_.push_back(parted);
  std::string name = parted.substr(std::string("/dev/").size());
  if (!fs::exists("/sys/block/" + name + "/" + name + "p1")) {
    GTEST_SKIP() << "this kernel makes no partitions of a loop device (losetup -P)";
  }
  (void)LinuxRediscover();
  EXPECT_TRUE(Entries().empty()) << "a slice of the nested tables was given a letter";
  ExpectSound("the kernel's slices of nested partition tables");
}

}  // namespace
