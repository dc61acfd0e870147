// SPDX-License-Identifier: MIT
// The Linux volume manager on loop devices: real images, the real mount(2),
// libblkid and fsck, in a machine folder of the test's own. Needs root and
// /dev/loop-control; skips without them.
#include <blkid.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/host/kernel/privilege.h"
#include "platform/host/linux/control/drive_control.h"
#include "platform/host/linux/mount_table.h"
#include "platform/host/linux/state_files.h"
#include "platform/host/linux/sysfs.h"
#include "platform/host/linux/volumes/check_disk.h"
#include "platform/host/linux/volumes/crypt_volumes.h"
#include "platform/host/linux/volumes/drive_news.h"
#include "platform/host/linux/volumes/drive_table.h"
#include "platform/host/linux/volumes/volume_io.h"
#include "platform/host/linux/volumes/volume_rules.h"
#include "platform/host/linux/volumes/volumes.h"
#include "tests/harness.h"
#include "tests/host_call_faults.h"
#include "tests/linux_loop_machine.h"

namespace {

namespace fs = std::filesystem;
using linux_volumes::DriveEntry;
using linux_volumes::VolumeState;

// Runs a shell command list and returns what it wrote to standard output, without the trailing
// newlines, so that a count or a UUID can be compared directly. When popen fails, status keeps the
// value the caller gave it; for that reason callers start it at -1.
std::string Output(const std::string& command, int* status = nullptr) {
  std::string text;
  // The braces group the command, so the redirection covers a whole list or pipeline and not just
  // its last part.
  FILE* pipe = popen(("{ " + command + "; } 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return text;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) text += buffer;
  int rc = pclose(pipe);
  // WEXITSTATUS means something only after a normal exit; a shell that died from a signal is told
  // as -1.
  if (status != nullptr) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Reads as many leading bytes as IsDirty is given in these tests, from an image file or from a
// loop device alike. The buffer starts as zeros, so a short or failed read leaves zeros at its end
// and not a smaller vector.
std::vector<std::uint8_t> Start(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::vector<std::uint8_t> bytes(linux_volumes::kSuperblockBytes);
  file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

// The lines of /proc/filesystems are "nodev", a tab and the type, or just a tab and the type. The
// tab in front and the newline behind make the match exact: "fat" does not match the line of
// "vfat". A type whose module is not loaded yet is not listed.
bool KernelMounts(const std::string& type) {
  std::string text;
  return linux_volumes::ReadWholeFile("/proc/filesystems", &text) &&
         text.find("\t" + type + "\n") != std::string::npos;
}

// Adds ways to read a pass's result back to the loop device machine: Table() gives what the
// manager wrote down, MountOptions() what the kernel really has. Table() and MountPoint() go
// through folders_, so a test that switches to another root must set folders_ anew or it reads the
// old state.
class LinuxVolumes : public LinuxLoopMachine {
 protected:
  void SetUp() override {
    LinuxLoopMachine::SetUp();
    // GTEST_SKIP in the base class returns from the base SetUp only. Without this check the setup
    // would go on with a machine that was not prepared.
    if (IsSkipped()) return;
    // CannotPlug answers with a reason, or with an empty string when images of the type can be
    // used; one missing type skips the whole fixture.
    for (const char* type : {"vfat", "exfat", "ext4"}) {
      if (std::string why = CannotPlug(type); !why.empty()) GTEST_SKIP() << why;
    }
    // A value inherited from the caller's environment would otherwise reach this process and the
    // interpreter that the chkdsk test starts.
    unsetenv("OS2_MACHINE");
  }

  // An image of the given type, with a file on the ext4 ones.
  std::string Image(const std::string& name, const std::string& type, const std::string& size = "16M") {
    std::string image = StickImage(name, type, "", false, size);
    // EXPECT and not ASSERT: gtest's ASSERT macros return without a value and do not compile in a
    // function that returns one. A failed image is therefore passed on as "".
    EXPECT_NE(image, "") << type;
    return image;
  }

  // Expects a table that is there and readable, so it fails the test where none was written. Cases
  // that may end without a table call ReadDriveTable themselves.
  std::vector<DriveEntry> Table() {
    std::vector<DriveEntry> entries;
    std::string error;
    EXPECT_EQ(linux_volumes::ReadDriveTable(folders_, &entries, &error), linux_volumes::TableRead::kRead)
        << error;
    return entries;
  }

  // Returns a copy, so the entry stays valid when the table was a temporary, as in
  // EntryOf(Table(), loop). No entry for the node gives nullopt, which tests use as "has no
  // letter".
  static std::optional<DriveEntry> EntryOf(const std::vector<DriveEntry>& entries, const std::string& node) {
    for (const DriveEntry& e : entries) {
      if (e.node == node) return e;
    }
    return std::nullopt;
  }

  // The per-mount options of what is mounted at path, or "".
  std::string MountOptions(const std::string& path) {
    // Read anew at each call, as mounts change between the steps of a test. The first line with
    // the path wins, which matters only where mounts are stacked on one point.
    std::ifstream in("/proc/self/mountinfo");
    for (std::string line; std::getline(in, line);) {
      std::istringstream fields(line);
      std::string id, parent, numbers, root, point, options;
      // Splitting at blanks works because the kernel writes a blank in a path as \040.
      fields >> id >> parent >> numbers >> root >> point >> options;
      // A varying number of optional fields stands before " - ", so the rest is found by that
      // separator and not by counting. "36 35 7:0 / /m/D rw,nosuid shared:1 - ext4 /dev/loop0
      // rw,errors=remount-ro" gives "rw,nosuid ext4 /dev/loop0 rw,errors=remount-ro": the
      // per-mount options come first, then those of the filesystem, such as fmask or errors.
      if (point == path) return options + " " + line.substr(line.find(" - ") + 3);
    }
    return "";
  }

  std::string MountPoint(char letter) { return folders_.media + "/" + letter; }
};

// One volume of each type goes through one pass, and each claim of the table is held against the
// kernel's mounts, the drive map and the root query. Types that the running kernel lacks take the
// other branch, so the test holds on kernels without exfat, for example.
TEST_F(LinuxVolumes, FatExfatAndExt4GetLettersInDeviceOrderAndSafeMounts) {
  std::vector<std::string> loops = {Attach(Image("a.img", "vfat")), Attach(Image("b.img", "exfat")),
                                    Attach(Image("c.img", "ext4"))};
  std::vector<std::string> types = {"vfat", "exfat", "ext4"};
  // Kept for later: the right code depends on whether the loop below meets a type that the kernel
  // cannot mount.
  ULONG code = LinuxRediscover();

  std::vector<DriveEntry> entries = Table();
  ASSERT_EQ(entries.size(), 3u);
  std::vector<std::string> byDevice = loops;
  // The kernel hands out whichever loop devices are free, so the order of attaching says nothing
  // about the order of names. substr(5) cuts "/dev/".
  std::sort(byDevice.begin(), byDevice.end(), [](const std::string& a, const std::string& b) {
    return linux_volumes::DeviceNameLess(a.substr(5), b.substr(5));
  });
  bool unsupported = false;
  for (std::size_t i = 0; i < loops.size(); i++) {
    std::optional<DriveEntry> e = EntryOf(entries, loops[i]);
    ASSERT_TRUE(e) << loops[i];
    // The letter is D plus the place in device order. If a, b and c sit on loop7, loop3 and loop5,
    // b gets D, c gets E and a gets F.
    char expected =
        static_cast<char>('D' + (std::find(byDevice.begin(), byDevice.end(), loops[i]) - byDevice.begin()));
    EXPECT_EQ(e->letter, expected) << loops[i];
    EXPECT_EQ(e->type, types[i]);
    EXPECT_TRUE(e->identity.starts_with("UUID=")) << e->identity;
    EXPECT_EQ(e->mountPoint, MountPoint(e->letter));
    EXPECT_TRUE(e->syspath.starts_with("/sys/devices/virtual/block/loop")) << e->syspath;
    // Bit 0 of the map is A, so D is bit 3.
    EXPECT_TRUE(LinuxDriveMap() & (1u << (e->letter - 'A')));
    if (KernelMounts(types[i])) {
      EXPECT_EQ(e->state, VolumeState::kMounted) << types[i];
      std::string options = MountOptions(e->mountPoint);
      for (const char* option : {"nosuid", "nodev", "noexec"}) {
        EXPECT_NE(options.find(option), std::string::npos) << types[i] << ": " << options;
      }
      // FAT and exFAT store no owner or mode, so the mount sets them: fmask 0117 takes 0777 down
      // to 0660, which leaves files without an execute bit and closed to others. ext4 has modes of
      // its own and no such option.
      if (types[i] != "ext4") {
        EXPECT_NE(options.find("fmask=0117"), std::string::npos) << options;
      }
      EXPECT_EQ(LinuxQueryRoot(e->letter), NO_ERROR) << types[i];
    } else {
      // A type this kernel cannot mount: a letter whose root does not answer.
      unsupported = true;
      EXPECT_EQ(e->state, VolumeState::kFailed) << types[i];
      EXPECT_EQ(MountOptions(e->mountPoint), "");
      EXPECT_FALSE(fs::exists(e->mountPoint));
      EXPECT_EQ(LinuxQueryRoot(e->letter), ERROR_NOT_READY) << types[i];
    }
  }
  // One volume that cannot be mounted decides the code of the whole pass, though the others got
  // their letters and mounts.
  EXPECT_EQ(code, unsupported ? ERROR_NOT_SUPPORTED : NO_ERROR);
  EXPECT_TRUE(fs::exists(EntryOf(entries, loops[2])->mountPoint + "/hello.txt"));
  EXPECT_EQ(fs::status(folders_.table()).permissions(), fs::perms(0644));
  EXPECT_EQ(fs::status(folders_.media).permissions(), fs::perms(0755));
  // What a clone would need, and what a user could hold, are root's alone.
  for (const std::string& file :
       {folders_.remembered(), folders_.run + "/lock", folders_.run + "/daemon.lock"})
    EXPECT_EQ(fs::status(file).permissions(), fs::perms(0600)) << file;

  // Bit 2 is C, which is there without any volume; 7 << 3 sets bits 3 to 5, which are D, E and F.
  // Volumes that failed to mount keep their bit.
  EXPECT_EQ(LinuxDriveMap(), (1u << 2) | (7u << 3));
  EXPECT_EQ(LinuxQueryRoot('C'), NO_ERROR);
  EXPECT_EQ(LinuxQueryRoot('G'), ERROR_INVALID_DRIVE);
  EXPECT_EQ(LinuxQueryRoot('A'), ERROR_INVALID_DRIVE);

  // A second pass finds nothing new and changes nothing.
  std::string before;
  ASSERT_TRUE(linux_volumes::ReadWholeFile(folders_.table(), &before));
  // NO_ERROR even where the first pass gave ERROR_NOT_SUPPORTED: a failure already in the table is
  // not reported again.
  EXPECT_EQ(LinuxRediscover(), NO_ERROR);
  std::string after;
  ASSERT_TRUE(linux_volumes::ReadWholeFile(folders_.table(), &after));
  EXPECT_EQ(after, before);
}

// libblkid's answer with every prober, as one safe probe gives it.
struct FullProbe {
  int rc = -1;  // 0 one match, 1 none, -2 ambivalent, -1 error
  std::string usage, type, uuid, label;
};

// The yardstick for ProbeFilesystem: it asks libblkid directly and leaves the prober list
// unfiltered. rc stays -1 when the node cannot be opened, and the strings stay empty unless
// exactly one match was found.
FullProbe ProbeWithEveryProber(const std::string& node) {
  FullProbe result;
  blkid_probe pr = blkid_new_probe_from_filename(node.c_str());
  if (pr == nullptr) return result;
  blkid_probe_enable_superblocks(pr, 1);
  blkid_probe_set_superblocks_flags(
      pr, BLKID_SUBLKS_TYPE | BLKID_SUBLKS_UUID | BLKID_SUBLKS_LABEL | BLKID_SUBLKS_USAGE);
  result.rc = blkid_do_safeprobe(pr);
  for (auto [name, field] : {std::pair{"USAGE", &result.usage}, std::pair{"TYPE", &result.type},
                             std::pair{"UUID", &result.uuid}, std::pair{"LABEL", &result.label}}) {
    const char* value = nullptr;
    // The value points into the probe's own memory, so it is copied into the string before
    // blkid_free_probe takes that memory away.
    if (result.rc == 0 && blkid_probe_lookup_value(pr, name, &value, nullptr) == 0) *field = value;
  }
  blkid_free_probe(pr);
  return result;
}

// Each image is probed twice through the same loop device, by the manager and by
// ProbeWithEveryProber. The expected type in the table guards against both being wrong in the same
// way.
TEST_F(LinuxVolumes, TheProbeNamesWhatAProbeWithEveryProberNames) {
  struct Case {
    std::string name;
    std::string tool;     // skipped without it
    std::string command;  // makes IMAGE
    std::string type;     // what the probe names: empty for none, "!" for an error
  };
  // 0x8000 is where an ISO 9660 volume descriptor starts: one more superblock
  // on an ext4 volume, which libblkid cannot decide between.
  const std::string cd001 = "printf '\\001CD001\\001' | dd of=IMAGE bs=1 seek=32768 conv=notrunc";
  // IMAGE stands for the path and is filled in below. The last case puts two superblocks on one
  // volume, so that the manager has to refuse and not pick one of them.
  const std::vector<Case> cases = {
      {"fat16", "mkfs.fat", "mkfs.fat -F 16 -n STICK -C IMAGE 16384", "vfat"},
      {"fat32", "mkfs.fat", "mkfs.fat -F 32 -C IMAGE 40000", "vfat"},
      {"exfat", "mkfs.exfat", "truncate -s 16M IMAGE && mkfs.exfat -L EX IMAGE", "exfat"},
      {"ext4", "mkfs.ext4", "mkfs.ext4 -q -L vol IMAGE 16M", "ext4"},
      {"ntfs", "mkntfs", "truncate -s 16M IMAGE && mkntfs -F -f -q -L NT IMAGE", "ntfs"},
      {"udf", "mkudffs", "truncate -s 16M IMAGE && mkudffs --label=DISC IMAGE", "udf"},
      {"minix", "mkfs.minix", "truncate -s 16M IMAGE && mkfs.minix IMAGE", "minix"},
      {"swap", "mkswap", "truncate -s 16M IMAGE && mkswap IMAGE", ""},
      {"blank", "truncate", "truncate -s 16M IMAGE", ""},
      {"ext4 and iso9660", "mkfs.ext4", "mkfs.ext4 -q IMAGE 16M && " + cd001, "!"},
  };
  for (const Case& c : cases) {
    // Leaves out this one case; the others still run with the tools that are installed.
    if (Quiet("command -v " + c.tool) != 0) {
      std::printf("skipped %s: no %s\n", c.name.c_str(), c.tool.c_str());
      continue;
    }
    std::string image = images_ + "/probe.img";
    // The cases share one path. truncate keeps the bytes of an existing file, so without the
    // removal the blank case would still hold an earlier filesystem.
    fs::remove(image);
    std::string command = c.command;
    // Replaces each IMAGE, as some commands name it twice or more. The search starts from the
    // front every time, so the path itself must not contain the word IMAGE or the loop would not
    // end.
    for (std::size_t at; (at = command.find("IMAGE")) != std::string::npos;) command.replace(at, 5, image);
    ASSERT_EQ(Quiet(command), 0) << command;
    std::string loop = Attach(image);
    linux_volumes::Probe probe;
    APIRET rc = linux_volumes::ProbeFilesystem(loop, &probe);
    FullProbe full = ProbeWithEveryProber(loop);
    if (c.type == "!") {
      EXPECT_EQ(full.rc, -2) << c.name;
      EXPECT_EQ(rc, ERROR_GEN_FAILURE) << c.name;
    } else {
      EXPECT_EQ(rc, NO_ERROR) << c.name;
      EXPECT_EQ(probe.type, c.type) << c.name;
      // libblkid also names things that are no filesystem. Swap has a type there but another
      // usage, so the manager's probe must give an empty type for it.
      EXPECT_EQ(probe.type, full.usage == "filesystem" ? full.type : "") << c.name;
      // What is no filesystem gives no UUID or label either: a swap area has a UUID in the full
      // probe and none here.
      EXPECT_EQ(probe.uuid, probe.type.empty() ? "" : full.uuid) << c.name;
      EXPECT_EQ(probe.label, probe.type.empty() ? "" : full.label) << c.name;
    }
    Detach(loop);
  }
}

// Each image gets another error behaviour written into its superblock, and all three must end up
// mounted with the same one. A stick that asks for a panic must not be able to bring the machine
// down.
TEST_F(LinuxVolumes, AnExtVolumeGoesReadOnlyOnErrorsWhateverItsSuperblockSays) {
  if (Quiet("command -v tune2fs") != 0) GTEST_SKIP() << "needs tune2fs";
  std::vector<std::string> behaviours = {"continue", "panic", "remount-ro"};
  std::vector<std::string> loops;
  for (const std::string& behaviour : behaviours) {
    std::string image = Image(behaviour + ".img", "ext4");
    ASSERT_EQ(Quiet("tune2fs -e " + behaviour + " " + image), 0);
    loops.push_back(Attach(image));
  }
  ASSERT_EQ(LinuxRediscover(), NO_ERROR);
  for (std::size_t i = 0; i < loops.size(); i++) {
    std::optional<DriveEntry> e = EntryOf(Table(), loops[i]);
    ASSERT_TRUE(e) << behaviours[i];
    EXPECT_EQ(e->state, VolumeState::kMounted) << behaviours[i];
    // The kernel shows the option where it differs from the superblock's.
    std::string options = MountOptions(e->mountPoint);
    // For the image whose superblock already says remount-ro the option is not shown, and its
    // absence is the right answer; the other two must show it.
    bool differs = behaviours[i] != "remount-ro";
    EXPECT_EQ(options.find("errors=remount-ro") != std::string::npos, differs)
        << behaviours[i] << ": " << options;
    for (const char* other : {"errors=continue", "errors=panic"}) {
      EXPECT_EQ(options.find(other), std::string::npos) << options;
    }
  }
}

// Three opinions have to agree in each case: IsDirty on the leading bytes, the filesystem's own
// checker, and whether the image was spoiled. Without the third, a spoiling step that did nothing
// would pass, as both sides would say clean.
TEST_F(LinuxVolumes, TheDirtyRuleAgreesWithTheFilesystemsOwnCheckers) {
  struct Case {
    std::string type;
    std::function<void(const std::string&)> spoil;  // nullptr: left clean
    std::string check;                              // prints or exits what says dirty
  };
  // Makes a spoiler out of one debugfs request. The request is captured by copy because the
  // argument is gone by the time the returned function runs.
  auto debugfs = [](const std::string& request) {
    return [request](const std::string& path) { Quiet("debugfs -w -R '" + request + "' " + path); };
  };
  const std::string fsckFat = "fsck.fat -n IMG >/dev/null 2>&1; echo $?";  // 1: "Dirty bit is set"
  // grep -c prints the number of matching lines, so a clean volume gives "0" here just as
  // fsck.fat's exit code does above.
  const std::string dumpe2fs =
      "dumpe2fs -h IMG 2>/dev/null | grep -c -E 'state: +not clean|state: .*with errors|needs_recovery'";
  // dumpe2fs shows state 0 as not clean and state 3 as clean with errors; needs_recovery means
  // that a journal waits to be replayed. Each of the three alone has to count as dirty.
  const std::vector<Case> cases = {
      {"vfat", nullptr, fsckFat},
      {"vfat", [](const std::string& p) { OrByte(p, 0x25, 1); }, fsckFat},
      {"vfat32", nullptr, fsckFat},
      {"vfat32", [](const std::string& p) { OrByte(p, 0x41, 1); }, fsckFat},
      {"ext4", nullptr, dumpe2fs},
      {"ext4", debugfs("ssv state 0"), dumpe2fs},
      {"ext4", debugfs("ssv state 3"), dumpe2fs},
      {"ext4", debugfs("feature needs_recovery"), dumpe2fs},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The counter gives every case an image of its own. It has moved on when the messages are
    // printed: the case with x0.img is reported as case 1.
    std::string path = Image(std::string("x").append(std::to_string(n++)).append(".img"), c.type);
    if (c.spoil) c.spoil(path);
    std::string command = c.check;
    command.replace(command.find("IMG"), 3, path);
    // Both kinds of check print "0" for a clean volume; anything else, even an empty output from a
    // tool that did not run, counts as dirty.
    bool theirs = Output(command) != "0";
    // "vfat32" only chooses the kind of image; the manager knows both FAT sizes as "vfat".
    std::string type = c.type == "vfat32" ? "vfat" : c.type;
    EXPECT_EQ(linux_volumes::IsDirty(type, Start(path)), theirs) << c.type << " case " << n;
    EXPECT_EQ(theirs, c.spoil != nullptr) << c.type << " case " << n;
  }
}

// Follows three volumes through the whole repair: spoiled before they are attached, given a letter
// but no mount by the pass, then checked through the interpreter and mounted under the same
// letter.
TEST_F(LinuxVolumes, DirtyVolumesStayUnmountedUntilChkdskRepairsThem) {
  std::string fat = Image("fat.img", "vfat");
  OrByte(fat, 0x25, 1);
  std::string exfat = Image("exfat.img", "exfat");
  OrByte(exfat, 106, 2);
  std::string ext4 = Image("ext4.img", "ext4");
  Quiet("debugfs -w -R 'ssv state 0' " + ext4);
  std::vector<std::string> images = {fat, exfat, ext4};
  std::vector<std::string> types = {"vfat", "exfat", "ext4"};
  std::vector<std::string> loops;
  loops.reserve(images.size());
  for (const std::string& image : images) loops.push_back(Attach(image));

  // A dirty volume is a state and no failure, so the pass still answers NO_ERROR.
  EXPECT_EQ(LinuxRediscover(), NO_ERROR);
  std::vector<DriveEntry> entries = Table();
  ASSERT_EQ(entries.size(), 3u);
  for (const DriveEntry& e : entries) {
    EXPECT_EQ(e.state, VolumeState::kDirty) << e.type;
    EXPECT_EQ(MountOptions(e.mountPoint), "") << e.type;
    EXPECT_EQ(LinuxQueryRoot(e.letter), ERROR_NOT_READY) << e.type;
  }
  // Exit code 1 shows that the pass left the dirty mark on the volume; the repair has to wait for
  // the user's chkdsk.
  EXPECT_EQ(Output("fsck.fat -n " + loops[0] + " >/dev/null 2>&1; echo $?"), "1");

  // chkdsk X: /f through the shipped interpreter, with the Linux machine.
  RequireStartable(INTERPRETER_BINARY);
  for (std::size_t i = 0; i < loops.size(); i++) {
    // The table is read anew for each volume, because the check runs in another process and writes
    // its result there.
    std::optional<DriveEntry> e = EntryOf(Table(), loops[i]);
    ASSERT_TRUE(e);
    char letter = e->letter;
    // The single quotes keep the redirections away from the shell. The interpreter has to carry
    // out >nul itself, and the empty output below shows that it did.
    std::string command = std::string(INTERPRETER_BINARY) + " /c 'chkdsk " + letter + ": /f >nul 2>nul'";
    int status = -1;
    std::string printed = Output(command, &status);
    EXPECT_EQ(printed, "") << "the output went to nul";
    std::optional<DriveEntry> checked = EntryOf(Table(), loops[i]);
    ASSERT_TRUE(checked);
    // With kernel support the check ends in a mounted volume and 0. Without it the repair still
    // has to be done, but the result is 8 and the state goes from kDirty to kFailed.
    if (KernelMounts(types[i])) {
      EXPECT_EQ(status, 0) << types[i];
      EXPECT_EQ(checked->state, VolumeState::kMounted) << types[i];
      EXPECT_NE(MountOptions(checked->mountPoint).find("nosuid,nodev,noexec"), std::string::npos);
      EXPECT_EQ(LinuxQueryRoot(letter), NO_ERROR) << types[i];
    } else {
      EXPECT_EQ(status, 8) << types[i] << ": repaired, but the kernel cannot mount it";
      // Read through the loop device, so it shows that the repair reached the volume although no
      // mount can prove it.
      EXPECT_FALSE(linux_volumes::IsDirty(types[i], Start(loops[i]))) << types[i];
      EXPECT_EQ(checked->state, VolumeState::kFailed) << types[i];
      EXPECT_EQ(LinuxQueryRoot(letter), ERROR_NOT_READY) << types[i];
    }
  }
  // The filesystems' own tools confirm the repair, so the test does not rest on IsDirty and the
  // table alone.
  EXPECT_EQ(Output("fsck.fat -n " + loops[0] + " >/dev/null 2>&1; echo $?"), "0");
  EXPECT_EQ(Output("dumpe2fs -h " + ext4 + " 2>/dev/null | grep -c 'state: *clean$'"), "1");
  EXPECT_TRUE(fs::exists(EntryOf(Table(), loops[2])->mountPoint + "/hello.txt"));

  // Unknown letters and a check without /f.
  EXPECT_EQ(LinuxCheckDisk('Q', true), 3);
  // Without the repair flag a volume that is mounted and answers is reported as good; the letter Q
  // above has no volume and gives 3.
  EXPECT_EQ(LinuxCheckDisk(EntryOf(Table(), loops[2])->letter, false), 0) << "mounted and answering";
}

// Letters follow the volume and not the device: both are released and attached again in the other
// order, and each must come back under its first letter.
TEST_F(LinuxVolumes, AVolumeAttachedAgainGetsItsOldLetterBack) {
  std::string a = Image("a.img", "ext4");
  std::string b = Image("b.img", "ext4");
  std::string loopA = Attach(a);
  ASSERT_EQ(LinuxRediscover(), NO_ERROR);
  std::string loopB = Attach(b);
  ASSERT_EQ(LinuxRediscover(), NO_ERROR);
  // One new volume per pass makes D and E follow the order of arrival, whatever loop devices the
  // kernel chose.
  EXPECT_EQ(EntryOf(Table(), loopA)->letter, 'D');
  EXPECT_EQ(EntryOf(Table(), loopB)->letter, 'E');

  // Gone: released at once, as the device's removal is seen.
  for (const std::string& loop : {loopA, loopB}) {
    // Both paths are read before the release, since the entry that holds them is gone afterwards.
    std::string syspath = EntryOf(Table(), loop)->syspath;
    std::string mountPoint = EntryOf(Table(), loop)->mountPoint;
    LinuxReleaseGone(syspath.substr(std::string("/sys").size()));  // udev's devpath, without /sys
    EXPECT_FALSE(EntryOf(Table(), loop));
    EXPECT_EQ(MountOptions(mountPoint), "");
    EXPECT_FALSE(fs::exists(mountPoint));
    // Only after the release: a mounted filesystem would still hold the loop device.
    Detach(loop);
  }
  // With both volumes released only C is left, so D and E are both free for what follows.
  EXPECT_EQ(LinuxDriveMap(), 1u << 2);

  // B first, while D: is free: it still gets E:, and A its D:.
  loopB = Attach(b);
  ASSERT_EQ(LinuxRediscover(), NO_ERROR);
  EXPECT_EQ(EntryOf(Table(), loopB)->letter, 'E');
  loopA = Attach(a);
  ASSERT_EQ(LinuxRediscover(), NO_ERROR);
  EXPECT_EQ(EntryOf(Table(), loopA)->letter, 'D');
  EXPECT_EQ(LinuxQueryRoot('D'), NO_ERROR);
}

// Stacks two mounts on the letter's mount point and takes them off again. The root must answer as
// long as the topmost mount is on the stick's own filesystem.
TEST_F(LinuxVolumes, TheRootAnswersOnlyWhileTheLetterIsTheLastMountThere) {
  if (!KernelMounts("ext4")) GTEST_SKIP() << "this kernel does not mount ext4";
  Attach(Image("c.img", "ext4"));
  ASSERT_EQ(LinuxRediscover(), NO_ERROR);
  std::string d = MountPoint('D');
  ASSERT_EQ(LinuxQueryRoot('D'), NO_ERROR);
  // A folder of the stick itself over it, then another filesystem.
  ASSERT_EQ(mount((d + "/lost+found").c_str(), d.c_str(), nullptr, MS_BIND, nullptr), 0);
  EXPECT_EQ(LinuxQueryRoot('D'), NO_ERROR) << "the stick's own folder";
  // A tmpfs on top hides the stick: a program using D: would reach another filesystem, so the root
  // must report that it is not ready.
  ASSERT_EQ(mount("none", d.c_str(), "tmpfs", 0, nullptr), 0);
  EXPECT_EQ(LinuxQueryRoot('D'), ERROR_NOT_READY);
  // Each umount2 takes off the topmost mount. The first removes the tmpfs and bares the bind
  // mount, the second bares the stick itself.
  ASSERT_EQ(umount2(d.c_str(), MNT_DETACH), 0);
  EXPECT_EQ(LinuxQueryRoot('D'), NO_ERROR);
  ASSERT_EQ(umount2(d.c_str(), MNT_DETACH), 0);
  EXPECT_EQ(LinuxQueryRoot('D'), NO_ERROR);
}

// Here no removal is announced, unlike with LinuxReleaseGone: the next pass has to notice by
// itself that the device has no image any more.
TEST_F(LinuxVolumes, APassReleasesVolumesWhoseDeviceWentAway) {
  std::string fat = Image("fat.img", "vfat");
  OrByte(fat, 0x25, 1);  // dirty: nothing holds the loop device
  std::string loop = Attach(fat);
  ASSERT_EQ(LinuxRediscover(), NO_ERROR);
  ASSERT_EQ(Table().size(), 1u);
  Detach(loop);
  // Between the detaching and the next pass the letter is still listed but does not answer.
  EXPECT_EQ(LinuxQueryRoot('D'), ERROR_NOT_READY);
  EXPECT_EQ(LinuxRediscover(), NO_ERROR);
  EXPECT_TRUE(Table().empty());
  EXPECT_EQ(LinuxDriveMap(), 1u << 2);
  // After the pass D is an unknown letter, so the check gives 3, as for a letter that was never
  // given.
  EXPECT_EQ(LinuxCheckDisk('D', true), 3);
}

// Each child plays a daemon that runs one pass and ends, which frees the daemon's place. The table
// and the mount outlive it, and the next daemon takes them over.
TEST_F(LinuxVolumes, ARestartedDaemonKeepsItsLettersAndASecondOneGivesNone) {
  std::string loop = Attach(Image("a.img", "ext4"));
  EXPECT_EQ(InChild([] { return static_cast<int>(LinuxRediscover()); }), 0);
  ASSERT_EQ(Table().size(), 1u);
  std::string table;
  ASSERT_TRUE(linux_volumes::ReadWholeFile(folders_.table(), &table));

  // The restarted daemon: D: is in its map before its first pass.
  EXPECT_EQ(InChild([] {
              // The map is taken before the child's first pass, so D can only come from what the
              // earlier daemon left. It must be the same after the pass; 99 marks a difference,
              // apart from the codes of the pass itself.
              ULONG before = LinuxDriveMap();
              ULONG code = LinuxRediscover();
              return before == LinuxDriveMap() && before == ((1u << 2) | (1u << 3)) ? static_cast<int>(code)
                                                                                    : 99;
            }),
            0);
  std::string again;
  ASSERT_TRUE(linux_volumes::ReadWholeFile(folders_.table(), &again));
  EXPECT_EQ(again, table);
  EXPECT_EQ(LinuxQueryRoot('D'), NO_ERROR);

  // This process is the first daemon now; a second one gives no letter.
  EXPECT_EQ(LinuxRediscover(), NO_ERROR);
  std::string other = Attach(Image("b.img", "ext4"));
  EXPECT_EQ(InChild([] { return static_cast<int>(LinuxRediscover()); }),
            static_cast<int>(ERROR_DRIVE_LOCKED));
  EXPECT_FALSE(EntryOf(Table(), other));
  EXPECT_EQ(LinuxRediscover(), NO_ERROR);
  // The refused daemon left no trace: the volume gets its letter at the next pass of the first
  // one.
  EXPECT_EQ(EntryOf(Table(), other)->letter, 'E');
  (void)loop;
}

// Three letters have something foreign in the way: a folder with a file in it, a plain file and a
// symbolic link. Each of them must outlast the pass, and its letter must fail without being
// mounted.
TEST_F(LinuxVolumes, AMountPointThatIsNotOursIsLeftAlone) {
  fs::create_directories(MountPoint('D'));
  std::ofstream(MountPoint('D') + "/someone's") << "x";
  std::ofstream(MountPoint('E')) << "a file";
  // Following this link would put the mount over the root folder.
  fs::create_symlink("/", MountPoint('F'));
  std::vector<std::string> loops;
  for (const char* name : {"a.img", "b.img", "c.img", "d.img"}) loops.push_back(Attach(Image(name, "ext4")));

  // The code tells of the trouble, but the pass goes on: all four volumes are in the table and the
  // fourth is mounted at G.
  EXPECT_EQ(LinuxRediscover(), ERROR_ALREADY_EXISTS);
  std::vector<DriveEntry> entries = Table();
  ASSERT_EQ(entries.size(), 4u);
  for (char letter : {'D', 'E', 'F'}) {
    // The entries stand in the order of their letters from D on, so 'E' - 'D' gives index 1.
    EXPECT_EQ(entries[letter - 'D'].state, VolumeState::kFailed) << letter;
    EXPECT_EQ(LinuxQueryRoot(letter), ERROR_NOT_READY) << letter;
  }
  EXPECT_EQ(entries[3].state, VolumeState::kMounted);
  EXPECT_TRUE(fs::exists(MountPoint('D') + "/someone's"));
  EXPECT_TRUE(fs::is_regular_file(MountPoint('E')));
  EXPECT_TRUE(fs::is_symlink(MountPoint('F')));
}

// Lives outside the fixture because the listener is a plain function. The test empties it before
// its first pass, so the counts are its own.
std::vector<linux_volumes::DriveNews> heardElsewhere;

// News of other kinds is dropped; otherwise the letter given to the second volume would be counted
// too.
void HearElsewhere(const linux_volumes::DriveNews& news) {
  if (news.event == linux_volumes::DriveEvent::kElsewhere) heardElsewhere.push_back(news);
}

// A volume that another program mounted first (an automounter that honours
// no hint, an administrator): said once, listed and told without a letter,
// never mounted a second time; its letter at the first pass after that
// mount has gone.
TEST_F(LinuxVolumes, AVolumeAnotherProgramMountedIsToldOnceLeftAloneAndGetsItsLetterOnceThatMountGoes) {
  std::string taken = Attach(Image("a.img", "ext4"));
  std::string free = Attach(Image("b.img", "ext4"));
  std::string elsewhere = folder_ + "/elsewhere";
  fs::create_directories(elsewhere);
  ASSERT_EQ(mount(taken.c_str(), elsewhere.c_str(), "ext4", MS_NOSUID | MS_NODEV, nullptr), 0)
      << std::strerror(errno);
  linux_volumes::ListenToDriveNews(HearElsewhere);
  heardElsewhere.clear();
  // Counts the mounts that have the device as their source: 1 means that just the other program's
  // mount is there.
  auto mountsOf = [&taken] { return Output("findmnt -rn -o TARGET -S " + taken + " | wc -l"); };

  testing::internal::CaptureStderr();
  EXPECT_EQ(LinuxRediscover(), NO_ERROR);
  EXPECT_EQ(LinuxRediscover(), NO_ERROR);
  std::string said = testing::internal::GetCapturedStderr();
  // The captured text spans two passes and is compared as a whole, so it also proves that the
  // second pass said nothing and that the free volume caused no message.
  EXPECT_EQ(said, "velmorand: " + taken + " is mounted at " + elsewhere +
                      " by another program; it gets no letter until that mount goes\r\n");
  std::vector<DriveEntry> entries = Table();
  EXPECT_FALSE(EntryOf(entries, taken));
  ASSERT_TRUE(EntryOf(entries, free));
  // The volume mounted elsewhere uses up no letter, so the free one gets D wherever the two stand
  // in device order.
  EXPECT_EQ(EntryOf(entries, free)->letter, 'D');
  EXPECT_EQ(mountsOf(), "1");
  ASSERT_EQ(heardElsewhere.size(), 1u);
  EXPECT_EQ(heardElsewhere[0].entry.node, taken);
  EXPECT_EQ(heardElsewhere[0].entry.mountPoint, elsewhere);
  // Zero stands for no letter, while the mount point in the news is the other program's.
  EXPECT_EQ(heardElsewhere[0].entry.letter, 0);
  std::string list = linux_control::ListDrives().text;
  std::string size = Output("blockdev --getsize64 " + taken);
  // The row begins with a tab because its letter column is empty; the three tabs after the device
  // enclose two more empty columns.
  EXPECT_NE(list.find("\n\t" + taken + "\t\t\t" + size + "\telsewhere\t" + elsewhere + "\n"),
            std::string::npos)
      << list;
  EXPECT_NE(linux_control::ListDrives(true).text.find("{\"letter\":\"\",\"device\":\"" + taken + "\""),
            std::string::npos);

  ASSERT_EQ(umount(elsewhere.c_str()), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(LinuxRediscover(), NO_ERROR);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(EntryOf(Table(), taken));
  // The volume arrives late as far as letters go: D is in use by then, so it gets E.
  EXPECT_EQ(EntryOf(Table(), taken)->letter, 'E');
  EXPECT_EQ(Output("findmnt -rn -o TARGET -S " + taken), MountPoint('E'));
  EXPECT_TRUE(LinuxOtherMounts().empty());
  // Still the one piece of news from the first pass: neither the second pass nor the end of the
  // foreign mount added another.
  EXPECT_EQ(heardElsewhere.size(), 1u);
}

// D to Z are 23 letters for 24 volumes. The one left over must not spoil the others, and it gets
// its letter once one of them has gone.
TEST_F(LinuxVolumes, LettersRunOutAtZ) {
  std::vector<std::string> loops;
  loops.reserve(24);
  for (int i = 0; i < 24; i++)
    loops.push_back(Attach(Image(std::string("v").append(std::to_string(i)).append(".img"), "ext4", "1M")));
  EXPECT_EQ(LinuxRediscover(), ERROR_NO_MORE_ITEMS);
  std::vector<DriveEntry> entries = Table();
  ASSERT_EQ(entries.size(), 23u);
  EXPECT_EQ(entries.front().letter, 'D');
  EXPECT_EQ(entries.back().letter, 'Z');
  // Bits 2 to 25 are set: all 26 letters, 0x3FFFFFF, without A and B.
  EXPECT_EQ(LinuxDriveMap(), 0x3FFFFFCu);
  // The one left over gets its letter once one is free.
  const DriveEntry& last = entries.back();
  LinuxReleaseGone(last.syspath);
  Detach(last.node);
  EXPECT_EQ(LinuxRediscover(), NO_ERROR);
  // Again 23, although one volume was taken away: the one left over has moved up.
  EXPECT_EQ(Table().size(), 23u);
}

// Only the table is damaged; the volume stays mounted all the while, so its letter can be worked
// out from the mount.
TEST_F(LinuxVolumes, ACorruptTableIsRebuiltFromOurMounts) {
  std::string ext = Attach(Image("a.img", "ext4"));
  ASSERT_EQ(LinuxRediscover(), NO_ERROR);
  std::ofstream(folders_.table()) << "velmorand-drives 1\nD /dev/sdz9 garbage\n";
  EXPECT_EQ(LinuxDriveMap(), (1u << 2) | (1u << 3)) << "read from the mounts meanwhile";
  // The damage is told by the pass that repairs it. The NO_ERROR at the end shows that a good
  // table was written in its place.
  EXPECT_EQ(LinuxRediscover(), ERROR_INVALID_DATA);
  std::vector<DriveEntry> entries = Table();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].node, ext);
  EXPECT_EQ(entries[0].letter, 'D');
  EXPECT_EQ(entries[0].state, VolumeState::kMounted);
  EXPECT_EQ(LinuxRediscover(), NO_ERROR);
}

TEST_F(LinuxVolumes, AnUnwritableTableUndoesThePass) {
  ASSERT_EQ(linux_volumes::PrepareFolders(folders_), 0);
  // A folder that is not empty cannot be opened as a file or replaced by a rename, not even by
  // root, whom permission bits would not stop.
  fs::create_directories(folders_.table() + "/in-the-way");
  std::string loop = Attach(Image("a.img", "ext4"));
  EXPECT_EQ(LinuxRediscover(), ERROR_WRITE_FAULT);
  // A mount without an entry in the table would be one that nobody knows of, so a pass that cannot
  // save its table has to take its mounts back.
  EXPECT_EQ(MountOptions(MountPoint('D')), "") << "nothing of ours stays mounted";
  EXPECT_EQ(LinuxDriveMap(), 1u << 2);
  (void)loop;
}

// The right to change is refused and the right to look is kept: a user without privileges cannot
// run a pass or repair a disk, but can read the map and query a root.
TEST_F(LinuxVolumes, AUserWithoutRightsGetsCodesNotCrashes) {
  std::string loop = Attach(Image("a.img", "ext4"));
  auto asNobody = [](const std::function<int()>& body) { return AsUser(65534, {}, body); };
  EXPECT_EQ(asNobody([] { return static_cast<int>(LinuxRediscover()); }),
            static_cast<int>(ERROR_ACCESS_DENIED));
  ASSERT_EQ(LinuxRediscover(), NO_ERROR);
  // Other users must be able to pass through the test's folder, or the queries below would fail on
  // the path and not on the rights being tested.
  fs::permissions(folder_, fs::perms(0755));
  EXPECT_EQ(asNobody([] { return LinuxDriveMap() == ((1u << 2) | (1u << 3)) ? 0 : 1; }), 0);
  EXPECT_EQ(asNobody([] { return static_cast<int>(LinuxQueryRoot('D')); }), static_cast<int>(NO_ERROR));
  EXPECT_EQ(asNobody([] { return LinuxCheckDisk('D', true); }), 8) << "cannot take the table's lock";
  (void)loop;
}

// Works on an invented sysfs tree in a folder of its own, so it needs no root, no loop device and
// no real stick, and does without the fixture.
TEST(LinuxUsbIds, AreTheNearestUsbDevicesAboveTheBlockDevice) {
  char folder[] = "/tmp/velmorand-usb-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  // The root is a setting of the whole process. The former one is kept and put back at the end, or
  // later tests would read the invented tree.
  std::string root = linux_sysfs::SetRoot(folder);
  const std::string devices = std::string(folder) + "/devices";
  auto put = [](const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text << "\n";
  };
  // A root hub with its own IDs, a stick on it, and one without a serial.
  const std::string hub = "/pci0000:00/0000:00:14.0/usb1";
  // The hub has a serial of its own as a trap: the stick at 1-2 has none, and the answer for it
  // must be empty and not the hub's.
  put(devices + hub + "/idVendor", "1d6b");
  put(devices + hub + "/idProduct", "0002");
  put(devices + hub + "/serial", "0000:00:14.0");
  put(devices + hub + "/1-1/idVendor", "0781");
  put(devices + hub + "/1-1/idProduct", "5567");
  put(devices + hub + "/1-1/serial", "4C530001230101119543");
  put(devices + hub + "/1-2/idVendor", "090C");
  put(devices + hub + "/1-2/idProduct", "1000");
  for (const char* device : {"/1-1", "/1-2"})
    fs::create_symlink("../../../../../bus/usb", devices + hub + device + "/subsystem");
  struct Case {
    std::string syspath;
    std::string vendorProduct;
    std::string serial;
  };
  // The first path ends in a partition, several folders below its stick, so the search has to
  // climb. The second keeps the capital C of 090C as it was written. The third has no USB device
  // above it and gives two empty strings.
  const std::vector<Case> cases = {
      {hub + "/1-1/1-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb/sdb1", "0781:5567", "4C530001230101119543"},
      {hub + "/1-2/1-2:1.0/host7/target7:0:0/7:0:0:0/block/sdc", "090C:1000", ""},
      {"/virtual/block/loop0", "", ""},
  };
  for (const Case& c : cases) {
    fs::create_directories(devices + c.syspath);
    linux_sysfs::UsbIds ids = linux_sysfs::UsbIdsOf("/sys/devices" + c.syspath);
    EXPECT_EQ(ids.vendorProduct, c.vendorProduct) << c.syspath;
    EXPECT_EQ(ids.serial, c.serial) << c.syspath;
  }
  linux_sysfs::SetRoot(root);
  fs::remove_all(folder);
}

// Tries each type as two users who are not root, one in the media group and one in no group.
// Access to the FAT types comes from the mount's options, access to ext4 from the volume itself.
TEST_F(LinuxVolumes, MembersOfTheMediaGroupWriteToFatSticksOthersGetNothing) {
  struct Case {
    std::string type;
    bool memberWrites;  // and reads back a name that is not ASCII
    bool otherReads;
  };
  // ext volumes keep their own permissions: the image's root is root's, 0755.
  const std::vector<Case> cases = {{"vfat", true, false}, {"exfat", true, false}, {"ext4", false, true}};
  group* plugdev = getgrnam("plugdev");
  if (plugdev == nullptr) GTEST_SKIP() << "no plugdev group";
  const gid_t media = plugdev->gr_gid;
  // Lets the two users through to the mount point, so that only the rights of the mount decide.
  fs::permissions(folder_, fs::perms(0755));
  // Two literals, because a hex escape takes in every hex digit that follows: the e of the name
  // would otherwise become part of \x9F.
  const std::string name =
      "Gr\xC3\xBC\xC3\x9F"
      "e \xE2\x9C\x93.txt";  // "Grüße ✓.txt"
  int ran = 0;
  for (const Case& c : cases) {
    if (!KernelMounts(c.type)) continue;
    ran++;
    std::string loop = Attach(Image(c.type + ".img", c.type));
    ASSERT_EQ(LinuxRediscover(), NO_ERROR) << c.type;
    std::optional<DriveEntry> e = EntryOf(Table(), loop);
    ASSERT_TRUE(e && e->state == VolumeState::kMounted) << c.type;
    const std::string file = e->mountPoint + "/" + name;
    // The child's result tells the failures apart: 1 when the file is not there after writing, 2
    // when it is there but the listing gives its name in other bytes, as with a wrong character
    // set.
    int member = AsUser(4242, {media}, [&] {
      std::ofstream(file) << "mine\n";
      if (!fs::exists(file)) return 1;
      // Looks for the name in the listing, because opening the file by name would not show how the
      // filesystem spells it when it is read back.
      for (const auto& entry : fs::directory_iterator(e->mountPoint)) {
        if (entry.path().filename() == name) return 0;
      }
      return 2;
    });
    EXPECT_EQ(member == 0, c.memberWrites) << c.type << ": " << member;
    // Bit 0 says that the folder could be listed, bit 1 that a file could be created. ext4 must
    // give 1, which is reading without writing, and the FAT types 0.
    int other = AsUser(4243, {}, [&] {
      std::error_code error;
      fs::directory_iterator listing(e->mountPoint, error);
      std::ofstream(e->mountPoint + "/theirs.txt") << "theirs\n";
      return (error ? 0 : 1) | (fs::exists(e->mountPoint + "/theirs.txt") ? 2 : 0);
    });
    EXPECT_EQ(other, c.otherReads ? 1 : 0) << c.type;
  }
  // A test that tried no type at all is reported as skipped and not as passed.
  if (ran == 0) GTEST_SKIP() << "this kernel mounts none of vfat, exfat, ext4";
}

// The same two sticks go through one pass per settings text, each with a state folder of its own.
// Letters, folder, options and write mode are then read back from the table and the kernel.
TEST_F(LinuxVolumes, TheSettingsFileSaysWhatIsMountedWhereAndHow) {
  if (!KernelMounts("ext4")) GTEST_SKIP() << "this kernel does not mount ext4";
  std::string a = StickImage("a.img", "ext4", "KEEP");
  std::string b = StickImage("b.img", "ext4", "SKIP");
  ASSERT_TRUE(!a.empty() && !b.empty());
  std::string loopA = Attach(a);
  std::string loopB = Attach(b);
  bool aFirst = linux_volumes::DeviceNameLess(loopA.substr(5), loopB.substr(5));
  std::string uuidA = Output("blkid -o value -s UUID " + a);
  ASSERT_FALSE(uuidA.empty());
  // blkid prints the UUID in small letters; the capitals here make sure that the settings match it
  // in either spelling.
  for (char& c : uuidA) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string settings;
    std::string letters;  // of a and b, '-' for none
    std::string folder = "/media/velmorand";
    std::vector<std::string> options = {};  // on a's mount, besides the forced ones
    std::string modes = "ww";               // a's and b's mounts: w for rw, r for ro
    bool inDeviceOrder = true;              // the letters, but for a reserved one
  };
  const std::vector<Case> cases = {
      {"", "DE"},
      {"[options]\next4 = noatime,commit=17\n", "DE", "/media/velmorand", {"noatime", "commit=17"}},
      {"[ignore]\nuuid = " + uuidA + "\n", "-D"},
      {"[ignore]\nlabel = SKIP\n", "D-"},
      {"[types]\nmount = vfat exfat\n", "--"},
      {"[mount]\nfirst-letter = K\n", "KL"},
      {"[mount]\nfolder = /srv/sticks\n", "DE", "/srv/sticks"},
      {"[mount]\nread-only = yes\n", "DE", "/media/velmorand", {}, "rr"},
      {"[device keep]\nlabel = KEEP\nletter = R\nread-only = yes\noptions = noatime,commit=23\n",
       "RD",
       "/media/velmorand",
       {"noatime", "commit=23"},
       "rw",
       false},
      {"[device skip]\nuuid = " + uuidA + "\nignore = yes\n", "-D"},
      {"[device b]\nlabel = SKIP\nletter = D\n[options]\next4 = commit=17\n",
       "ED",
       "/media/velmorand",
       {"commit=17"},
       "ww",
       false},
  };
  for (std::size_t i = 0; i < cases.size(); i++) {
    const Case& c = cases[i];
    // A new root for each case: a letter remembered from an earlier case would otherwise win over
    // the order that is being tested.
    std::string root = folder_ + "/case" + std::to_string(i);
    std::string settings = root + ".conf";
    fs::create_directories(root);
    std::ofstream(settings) << c.settings;
    setenv("OS2_LINUX_ROOT", root.c_str(), 1);
    setenv("OS2_LINUX_SETTINGS", settings.c_str(), 1);
    // Only after both variables are set, and again for each case, since the table and the mounts
    // are looked up through folders_.
    folders_ = linux_volumes::CurrentFolders();
    EXPECT_EQ(folders_.media, fs::canonical(root).string() + c.folder) << c.settings;
    EXPECT_EQ(LinuxRediscover(), NO_ERROR) << c.settings;
    // No letter given: no table written.
    std::vector<DriveEntry> entries;
    std::string error;
    // Where both volumes are left out there may be no table at all. That is fine, but one that
    // cannot be read is not.
    EXPECT_NE(linux_volumes::ReadDriveTable(folders_, &entries, &error), linux_volumes::TableRead::kCorrupt);
    std::string letters;
    for (const std::string& loop : {loopA, loopB}) {
      std::optional<DriveEntry> e = EntryOf(entries, loop);
      letters += e ? e->letter : '-';
      if (!e) continue;
      EXPECT_EQ(e->mountPoint, folders_.media + "/" + e->letter) << c.settings;
      std::string options = MountOptions(e->mountPoint);
      for (const char* forced : {"nosuid", "nodev", "noexec", "errors=remount-ro"}) {
        EXPECT_NE(options.find(forced), std::string::npos) << c.settings << options;
      }
      for (const std::string& option : loop == loopA ? c.options : std::vector<std::string>{}) {
        EXPECT_NE(options.find(option), std::string::npos) << c.settings << options;
      }
      char mode = c.modes[loop == loopA ? 0 : 1];
      // MountOptions puts the per-mount options first, so the start of the text shows the mode of
      // this mount.
      EXPECT_TRUE(options.starts_with(mode == 'r' ? "ro," : "rw,")) << c.settings << options;
    }
    // Letters go in device order, and other tests' loop devices decide
    // whether a's comes first.
    std::string expected = c.letters;
    // The table assumes that a comes first. If b has the lower device name, "KL" is expected as
    // "LK". With a '-' nothing is swapped, since it belongs to one volume whatever the order is,
    // and neither is a letter that the settings reserve.
    if (!aFirst && c.inDeviceOrder && expected[0] != '-' && expected[1] != '-')
      std::swap(expected[0], expected[1]);
    EXPECT_EQ(letters, expected) << c.settings;
    // Frees both volumes for the next case, whose other root would take a mount left here for
    // another program's.
    for (const DriveEntry& e : entries) umount2(e.mountPoint.c_str(), 0);
  }
  unsetenv("OS2_LINUX_SETTINGS");
}

// A LUKS stick on a loop device: handed to libcryptsetup only where its
// section gives a key, the key only from a file that root alone can read
// and change; each failure one line, and none at the next pass.
TEST_F(LinuxVolumes, ALuksVolumeOpensOnlyWithATrustedKeyOfItsSection) {
  if (std::system("command -v cryptsetup >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "cryptsetup is not installed";
  // libdevmapper (cryptsetup's too) makes its control node where there is
  // none, so that the kernel loads dm_mod; without one it is left over.
  struct MapperNodeLeftOver {
    // Noted before anything uses device-mapper. The destructor also runs when the test ends early,
    // and it removes the node only where neither sign of it was there at the start; rmdir leaves a
    // folder that is not empty.
    bool had = access("/dev/mapper", F_OK) == 0 || access("/sys/class/misc/device-mapper", F_OK) == 0;
    ~MapperNodeLeftOver() {
      if (had) return;
      (void)unlink("/dev/mapper/control");
      (void)rmdir("/dev/mapper");
    }
  } mapperNode;
  // The key must lie in folders of root's alone: below the build folder.
  std::string keys = fs::current_path().string() + "/luks-keys";
  // Clears what an earlier run may have left, such as a key with mode 0400 or another content.
  fs::remove_all(keys);
  fs::create_directories(keys);
  chmod(keys.c_str(), 0700);
  std::string key = keys + "/good.key";
  std::ofstream(key) << "the right key";
  chmod(key.c_str(), 0400);
  // TrustedPath gives back an absolute path only for a file it accepts. If the build folder fails
  // that test, the cases that need a good key cannot work.
  if (!TrustedPath(key).starts_with("/")) GTEST_SKIP() << keys << " is not in folders of root's alone";
  std::string open = keys + "/open.key";
  std::ofstream(open) << "the right key";
  // The content is right, so only the mode can be the reason for the refusal.
  chmod(open.c_str(), 0644);
  std::string wrong = keys + "/wrong.key";
  std::ofstream(wrong) << "another key";
  // The reverse of the open key: the mode is accepted and the content is wrong, so the refusal has
  // to come from trying the key.
  chmod(wrong.c_str(), 0600);
  std::string untrusted = folder_ + "/tmp.key";  // below /tmp, which anyone may write
  std::ofstream(untrusted) << "the right key";
  chmod(untrusted.c_str(), 0400);

  std::string image = images_ + "/luks.img";
  std::ofstream(image).close();
  fs::resize_file(image, 8 << 20);
  // The low iteration count keeps the format and each try quick. The small keyslot area is needed
  // because the usual LUKS2 header would not fit into an image of 8 MiB.
  ASSERT_EQ(std::system(("cryptsetup luksFormat -q --type luks2 --pbkdf pbkdf2 --pbkdf-force-iterations 1000 "
                         "--luks2-keyslots-size 512k --key-file " +
                         key + " " + image + " >/dev/null 2>&1")
                            .c_str()),
            0);
  std::string uuid = Output("cryptsetup luksUUID " + image);
  std::string loop = Attach(image);
  ASSERT_FALSE(loop.empty());
  // Without device-mapper in the kernel libcryptsetup refuses before it tries a key.
  bool haveDeviceMapper = access("/sys/class/misc/device-mapper", F_OK) == 0;
  std::string noMapping = "cannot be opened as " + linux_volumes::MappingName(uuid) + ": ";
  std::string said = "velmorand: cannot open the encrypted " + loop + ": ";
  struct Case {
    std::string what;
    std::string keyFile;  // "" for no section
    std::string line;     // what the pass says: "" for nothing
    std::vector<HostCallFaultRow> faults = {};
  };
  // The cases go from never reaching the library to opening the volume. Most spoil one thing only,
  // so the expected line names the one cause.
  const std::vector<Case> cases = {
      {"no section: never handed to libcryptsetup", "", ""},
      // The first case to reach the library, which is loaded by the first
      // volume that needs it and tried again at the next.
      {"libcryptsetup that cannot be loaded",
       key,
       VELMORAND_CRYPTSETUP_LIBRARY " cannot be loaded: No such file or directory",
       {{"dlopen", "*", ENOENT}}},
      {"a key below /tmp", untrusted,
       "the key file " + untrusted + " is missing, or it or a folder above it is not root's alone"},
      {"a key others may read", open,
       "the key file " + open + " is not a file that only root may read (mode 0400 or 0600, owner root)"},
      {"a key missing", keys + "/none.key",
       "the key file " + keys + "/none.key is missing, or it or a folder above it is not root's alone"},
      {"the wrong key", wrong, haveDeviceMapper ? "the key file " + wrong + " does not open it" : noMapping},
      {"a header that cannot be read",
       key,
       "has no LUKS header that can be read: Input/output error",
       {{"crypt_load", "*", EIO}}},
      {"the right key", key, haveDeviceMapper ? "" : noMapping},
  };
  // Each case has its own root and settings, but all share one loop device, so every turn must
  // leave it closed and forgotten.
  for (std::size_t i = 0; i < cases.size(); i++) {
    const Case& c = cases[i];
    std::string root = folder_ + "/luks" + std::to_string(i);
    std::string settings = root + ".conf";
    fs::create_directories(root);
    std::ofstream(settings) << (c.keyFile.empty()
                                    ? ""
                                    : "[device secret]\nuuid = " + uuid + "\nkey = " + c.keyFile + "\n");
    setenv("OS2_LINUX_ROOT", root.c_str(), 1);
    setenv("OS2_LINUX_SETTINGS", settings.c_str(), 1);
    folders_ = linux_volumes::CurrentFolders();
    std::vector<HostCallFaultRow> faults = c.faults;
    // No section: libcryptsetup is not even loaded.
    if (c.keyFile.empty()) faults.push_back({"dlopen", "*", EIO});
    std::string first;
    std::string second;
    {
      // The faults hold for this block only. The count of dlopen calls is read inside it, while
      // the rows are still those of this case.
      HostCallFaults faulted(faults);
      testing::internal::CaptureStderr();
      (void)LinuxRediscover();
      first = testing::internal::GetCapturedStderr();
      testing::internal::CaptureStderr();
      (void)LinuxRediscover();
      // Captured apart from the first pass: a failure is told when it happens and must not be
      // repeated as long as the stick stays in.
      second = testing::internal::GetCapturedStderr();
      if (c.keyFile.empty()) {
        // The dlopen row was added last, so it is the last one in the list; zero calls prove that
        // a volume without a section does not even load the library.
        EXPECT_EQ(host_call_faults::rows.back().seen, 0) << c.what;
      }
    }
    if (c.line.empty()) {
      EXPECT_EQ(first, "") << c.what;
    } else {
      // Only the beginning is compared, since the reason for a failed mapping follows after
      // noMapping. The newline count makes sure that it is still a single line.
      EXPECT_TRUE(first.starts_with(said + c.line)) << c.what << ": " << first;
      EXPECT_EQ(std::count(first.begin(), first.end(), '\n'), 1) << c.what << ": " << first;
    }
    EXPECT_EQ(second, "") << c.what << ": the second pass";
    std::vector<DriveEntry> entries;
    std::string error;
    EXPECT_NE(linux_volumes::ReadDriveTable(folders_, &entries, &error), linux_volumes::TableRead::kCorrupt);
    // The opened volume is empty, so success shows as silence and an empty table. The mapping is
    // closed by hand, as it would otherwise keep the loop device busy.
    if (c.what == "the right key" && haveDeviceMapper) {
      ASSERT_EQ(entries.size(), 0u) << "the empty LUKS volume holds no filesystem";
      (void)linux_volumes::CloseMapping(linux_volumes::MappingName(uuid));
    } else {
      EXPECT_TRUE(entries.empty()) << c.what;
    }
    // As if the stick were pulled: it is tried again when it comes back.
    LinuxReleaseGone(linux_sysfs::DeviceFolderByName(loop.substr(5)));
  }
  unsetenv("OS2_LINUX_SETTINGS");
  fs::remove_all(keys);
}

}  // namespace
