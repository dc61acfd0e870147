// SPDX-License-Identifier: MIT
// The Linux volume manager's decisions over recorded device properties:
// which devices are media, their order, their letters, dirty or clean, and
// the text of its tables.
#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <random>

#include "platform/host/linux/mount_table.h"
#include "platform/host/linux/sysfs.h"
#include "platform/host/linux/volumes/crypt_volumes.h"
#include "platform/host/linux/volumes/volume_plan.h"
#include "platform/host/linux/volumes/volume_rules.h"

namespace {

using linux_volumes::DriveEntry;
using linux_volumes::RememberedLetter;
using linux_volumes::VolumeState;

// The list holds the device's own subsystem first and its ancestors' after it, and one "usb"
// anywhere in that chain makes an ordinary block device media. Thus sdb1 qualifies through the
// disk above it, while sda, whose chain ends in scsi and pci, does not. Loop devices are the
// exception: loop3 has a usb entry and is still refused while loopAllowed is false.
TEST(LinuxVolumeRules, RemovableMediaAreTheUsbDevicesBlockDevices) {
  struct Case {
    std::string name;
    std::vector<std::string> subsystems;  // the device's, then its parents'
    // This setting must reach loop devices alone. The vda case passes true and still expects no
    // media.
    bool loopAllowed;
    bool media;
  };
  const std::vector<Case> cases = {
      {"sdb", {"block", "scsi", "scsi", "scsi", "usb", "usb", "usb", "pci"}, false, true},
      {"sdb1", {"block", "block", "scsi", "usb", "usb", "pci"}, false, true},
      {"sda", {"block", "scsi", "scsi", "pci"}, false, false},  // the SATA system disk
      {"nvme0n1", {"block", "nvme", "pci"}, false, false},
      {"mmcblk0", {"block", "mmc", "mmc_host", "pci"}, false, false},
      {"vda", {"block", "virtio", "pci"}, true, false},
      {"loop0", {"block"}, false, false},
      {"loop0", {"block"}, true, true},
      {"loop3", {"block", "usb"}, false, false},  // the loop setting alone decides
  };
  for (const Case& c : cases) {
    EXPECT_EQ(linux_sysfs::IsRemovableMedia(c.name, c.subsystems, c.loopAllowed), c.media)
        << c.name << " loopAllowed=" << c.loopAllowed;
  }
}

TEST(LinuxVolumeRules, DevicesComeInNaturalOrder) {
  // Each list is written in the order the comparison must produce. Numbers compare by value, so
  // sdb2 precedes sdb10, and a shorter run of letters comes first, so sdz precedes sdaa and sdzz
  // precedes sdaaa. Plain string order would put sdb10 before sdb2 and sdaa before sdb.
  const std::vector<std::vector<std::string>> orders = {
      {"sdb", "sdb1", "sdb2", "sdb10", "sdc", "sdz", "sdaa", "sdaa1", "sdab", "sdba", "sdzz", "sdaaa"},
      {"loop2", "loop9", "loop10", "loop11", "loop100"},
  };
  for (const std::vector<std::string>& expected : orders) {
    std::vector<std::string> names = expected;
    // The fixed seed keeps the starting order the same from run to run with one standard library,
    // so a failure can be repeated.
    std::shuffle(names.begin(), names.end(), std::mt19937(7));
    std::sort(names.begin(), names.end(), linux_volumes::DeviceNameLess);
    EXPECT_EQ(names, expected);
    // std::sort needs a strict ordering in which no element is less than itself. A comparison that
    // returned true for equal names would make the sort undefined.
    for (const std::string& name : expected) EXPECT_FALSE(linux_volumes::DeviceNameLess(name, name)) << name;
  }
}

TEST(LinuxVolumeRules, IdentityIsTheUuidOrTheLabelAndSize) {
  // A UUID wins outright, and label and size then leave no trace in the identity. Without one,
  // label and size are both written, even when the label is empty, so that two unlabelled volumes
  // of different sizes still differ.
  EXPECT_EQ(linux_volumes::VolumeIdentity("1234-ABCD", "STICK", 1000), "UUID=1234-ABCD");
  EXPECT_EQ(linux_volumes::VolumeIdentity("", "STICK", 1000), "LABEL=STICK,SIZE=1000");
  EXPECT_EQ(linux_volumes::VolumeIdentity("", "", 512), "LABEL=,SIZE=512");
}

// Builds the bit mask of used letters that AssignLetters takes, with A: at bit 0. "CDF" sets bits
// 2, 3 and 5, which gives 4 + 8 + 32 = 44. The letters must be capitals from A to Z, because a
// smaller character would make the shift count negative.
std::uint32_t Taken(const std::string& letters) {
  std::uint32_t taken = 0;
  for (char c : letters) taken |= 1u << (c - 'A');
  return taken;
}

// Remembered letters are settled for all volumes before free ones are handed out. With "a" and "b"
// in order and D remembered for "b", "b" gets D although "a" comes earlier, and "a" moves on to E,
// hence "ED". A remembered letter that is taken, or that lies below the first letter allowed, is
// dropped, and the volume gets the lowest free one instead.
TEST(LinuxVolumeRules, LettersAreRememberedOnesWhenFreeElseTheFirstFree) {
  struct Case {
    const char* what;
    std::vector<std::string> identities;  // in device order
    std::string taken;
    std::vector<RememberedLetter> remembered;
    std::string letters;  // '-' for none
    // The default lets most rows leave this out. It is a lower bound for remembered letters as
    // well as for fresh ones: with 'F', a volume that remembers D gets F.
    char first = 'D';
  };
  std::vector<std::string> many;
  many.reserve(25);
  // D to Z are 23 letters, so 25 volumes leave the last two without one, which is the "--" at the
  // end of the expected string.
  for (int i = 0; i < 25; i++) many.push_back("UUID=" + std::to_string(i));
  const std::vector<Case> cases = {
      {"fresh volumes in order", {"a", "b", "c"}, "C", {}, "DEF"},
      {"taken letters are skipped", {"a", "b"}, "CDF", {}, "EG"},
      {"A: and B: are never given", {"a"}, "", {}, "D"},
      {"the remembered letter comes first", {"a", "b"}, "C", {{"b", 'D'}}, "ED"},
      {"a remembered letter in use is not taken", {"a"}, "CD", {{"a", 'D'}}, "E"},
      {"the newest memory counts", {"a"}, "C", {{"a", 'F'}, {"a", 'G'}}, "G"},
      {"one remembered letter for two: the first in order", {"a", "b"}, "C", {{"a", 'E'}, {"b", 'E'}}, "ED"},
      {"a foreign remembered letter is ignored", {"a"}, "C", {{"a", 'C'}}, "D"},
      {"letters run out at Z:", many, "C", {}, "DEFGHIJKLMNOPQRSTUVWXYZ--"},
      {"none left at all", {"a"}, "CDEFGHIJKLMNOPQRSTUVWXYZ", {}, "-"},
      {"from the first letter up", {"a", "b"}, "C", {}, "FG", 'F'},
      {"a remembered letter below the first is not given again",
       {"a", "b"},
       "C",
       {{"a", 'D'}, {"b", 'G'}},
       "FG",
       'F'},
      {"the first letter Z:", {"a", "b"}, "C", {}, "Z-", 'Z'},
  };
  for (const Case& c : cases) {
    // The empty fourth argument means that no device keys are known, so here identities alone are
    // matched against the remembered entries.
    std::vector<char> letters =
        linux_volumes::AssignLetters(c.identities, Taken(c.taken), c.remembered, {}, c.first);
    std::string got;
    // A volume without a letter comes back as a NUL character. It is shown as '-' so that the
    // result keeps one visible character for each volume.
    for (char l : letters) got += l == '\0' ? '-' : l;
    EXPECT_EQ(got, c.letters) << c.what;
  }
}

// Clones share one identity, so the device key decides which entry belongs to which. An entry with
// a key serves that device only: a third clone with SERIAL=S3 does not get G from S1's entry and
// falls to D. An entry without a key may serve whichever clone comes first, but only after the
// devices with entries of their own: S2 keeps E, and S1 takes the keyless F, hence "FE".
TEST(LinuxVolumeRules, ClonesKeepTheLettersOfTheirOwnDevices) {
  struct Case {
    const char* what;
    std::vector<std::string> identities;  // in device order
    // Runs parallel to identities, one key for each volume. An empty key stands for a device with
    // neither serial nor port, such as a loop device, and does not match an entry that has a key.
    std::vector<std::string> devices;
    std::vector<RememberedLetter> remembered;
    std::string letters;
  };
  const std::string s1 = "SERIAL=S1", s2 = "SERIAL=S2";
  const std::vector<Case> cases = {
      {"each clone its own letter", {"x", "x"}, {s1, s2}, {{"x", 'E', s2}, {"x", 'G', s1}}, "GE"},
      {"in the other order", {"x", "x"}, {s2, s1}, {{"x", 'E', s2}, {"x", 'G', s1}}, "EG"},
      {"a clone alone keeps its letter", {"x"}, {s2}, {{"x", 'E', s2}, {"x", 'G', s1}}, "E"},
      {"another clone's letter is not given", {"x"}, {"SERIAL=S3"}, {{"x", 'G', s1}}, "D"},
      {"an old entry suggests its letter", {"x"}, {s1}, {{"x", 'F'}}, "F"},
      {"to one of two clones: the first in order", {"x", "x"}, {s1, s2}, {{"x", 'F'}}, "FD"},
      {"a device's own entry first, though later in order",
       {"x", "x"},
       {s1, s2},
       {{"x", 'E', s2}, {"x", 'F'}},
       "FE"},
      {"by port where there is no serial",
       {"x", "x"},
       {"PORT=1-2", "PORT=1-1"},
       {{"x", 'E', "PORT=1-1"}, {"x", 'F', "PORT=1-2"}},
       "FE"},
      {"a device's entry is not a loop device's", {"x"}, {""}, {{"x", 'E', s1}}, "D"},
  };
  for (const Case& c : cases) {
    std::vector<char> letters =
        linux_volumes::AssignLetters(c.identities, Taken("C"), c.remembered, c.devices);
    std::string got;
    for (char l : letters) got += l == '\0' ? '-' : l;
    EXPECT_EQ(got, c.letters) << c.what;
  }
  // The serial is preferred because it stays with the stick when it moves to another socket. The
  // port is used only when there is no serial, and with neither the key is empty.
  EXPECT_EQ(linux_volumes::DeviceKey("S1", "1-2.3"), "SERIAL=S1");
  EXPECT_EQ(linux_volumes::DeviceKey("", "1-2.3"), "PORT=1-2.3");
  EXPECT_EQ(linux_volumes::DeviceKey("", ""), "");
  // The search takes the deepest path component shaped like a USB device name, that is bus, dash
  // and port numbers joined by dots, and returns the path up to it. Behind two hubs this is
  // 2-1.4.2, not 2-1. Interface folders such as 2-1:1.0 do not count, nor do names with an empty
  // number such as "1-", "2-.1", "3-1." or "4-1..2".
  const std::string hub = "/sys/devices/pci0000:00/0000:00:04.0/usb2/";
  for (auto [syspath, folder] : std::vector<std::pair<std::string, std::string>>{
           {hub + "2-1/2-1:1.0/host2/target2:0:0/2:0:0:0/block/sda/sda1", hub + "2-1"},
           {hub + "2-1/2-1.4/2-1.4.2/2-1.4.2:1.0/host3/target3:0:0/3:0:0:1/block/sdc",
            hub + "2-1/2-1.4/2-1.4.2"},
           {"/sys/devices/virtual/block/loop0", ""},
           {"/sys/devices/x/1-/2-.1/3-1./4-1..2/block/sda", ""},
       }) {
    EXPECT_EQ(linux_sysfs::UsbDeviceByName(syspath), folder) << syspath;
  }
}

TEST(LinuxVolumeRules, TheRememberedTableKeepsTheNewestAndIsBounded) {
  std::vector<RememberedLetter> remembered;
  // Six more than fit, so the entries 0 to 5 must be pushed out and UUID=6 becomes the front. They
  // all carry D, as the table records past use and does not demand different letters.
  for (std::size_t i = 0; i < linux_volumes::kRememberedMax + 6; i++) {
    linux_volumes::Remember(&remembered, "UUID=" + std::to_string(i), 'D');
  }
  ASSERT_EQ(remembered.size(), linux_volumes::kRememberedMax);
  EXPECT_EQ(remembered.front().identity, "UUID=6");  // the oldest went
  // Remembering a known identity moves its entry to the back instead of adding a second one. The
  // size stays at the maximum, nothing else is pushed out, and UUID=7 becomes the oldest.
  linux_volumes::Remember(&remembered, "UUID=6", 'E');
  EXPECT_EQ(remembered.size(), linux_volumes::kRememberedMax);
  EXPECT_EQ(remembered.back().identity, "UUID=6");
  EXPECT_EQ(remembered.back().letter, 'E');
  EXPECT_EQ(remembered.front().identity, "UUID=7");

  // A device's entry replaces its identity's entry without a device, and
  // stands beside another device's.
  std::vector<RememberedLetter> clones = {{"UUID=x", 'F'}, {"UUID=y", 'G'}};
  // The first call removes the keyless entry for x and appends S1's with E. The second appends
  // S2's with H. The third replaces S1's entry and moves it behind S2's, so y, which was not
  // touched, ends up at the front.
  linux_volumes::Remember(&clones, "UUID=x", 'E', "SERIAL=S1");
  linux_volumes::Remember(&clones, "UUID=x", 'H', "SERIAL=S2");
  linux_volumes::Remember(&clones, "UUID=x", 'D', "SERIAL=S1");
  std::string got;
  for (const RememberedLetter& r : clones) got += r.identity + "@" + r.device + ">" + r.letter + " ";
  EXPECT_EQ(got, "UUID=y@>G UUID=x@SERIAL=S2>H UUID=x@SERIAL=S1>D ");
}

// The first bytes of a device with some bytes set: {offset, value}.
std::vector<std::uint8_t> Image(const std::vector<std::pair<std::size_t, std::uint8_t>>& bytes) {
  // Bytes not named stay zero, so a case states just what matters to it. The offsets are not
  // checked: the buffer has to be larger than the highest one used here, 1024 + 0x60 = 1120.
  std::vector<std::uint8_t> image(linux_volumes::kSuperblockBytes, 0);
  for (auto [offset, value] : bytes) image[offset] = value;
  return image;
}

// A volume counts as dirty only when its format is recognised and its own mark says so. A missing
// signature, a short buffer or an unhandled type gives false, even with every byte set to 0xFF. So
// the length has to be checked before any offset is read, as the case with 100 bytes ends before
// the boot signature at 510.
TEST(LinuxVolumeRules, DirtyVolumesAreTheOnesTheirFilesystemsMarkUnclean) {
  // FAT: boot signature; FAT12/16 have a 16-bit FAT size at 22, FAT32 none.
  const std::pair<std::size_t, std::uint8_t> s1{510, 0x55}, s2{511, 0xAA}, fat16{22, 0x20};
  // exFAT: its name at 3; VolumeFlags at 106.
  const std::vector<std::pair<std::size_t, std::uint8_t>> exfat = {{3, 'E'}, {4, 'X'}, {5, 'F'}, {6, 'A'},
                                                                   {7, 'T'}, {8, ' '}, {9, ' '}, {10, ' '}};
  auto exfatWith = [&exfat](std::uint8_t flags) {
    // The copy keeps the shared list unchanged, so the flags of one case do not carry over into
    // the next.
    auto bytes = exfat;
    bytes.push_back({106, flags});
    return Image(bytes);
  };
  // ext2/3/4: the superblock at 1024, magic 0xEF53 at 0x38, state at 0x3A,
  // incompatible features at 0x60.
  auto ext = [](std::uint8_t state, std::uint8_t incompat, std::uint8_t magicLow = 0x53) {
    // The fields are little-endian, so 0x53 comes before 0xEF, and state and features need only
    // their low byte here. State bit 0 means cleanly unmounted and bit 1 means errors: 0x01 is
    // clean, while 0x00 and 0x03 are dirty. Feature bit 0x04, a journal to be replayed, makes the
    // volume dirty even when the state is 0x01.
    return Image(
        {{1024 + 0x38, magicLow}, {1024 + 0x39, 0xEF}, {1024 + 0x3A, state}, {1024 + 0x60, incompat}});
  };
  struct Case {
    const char* what;
    std::string type;
    std::vector<std::uint8_t> start;
    bool dirty;
  };
  const std::vector<Case> cases = {
      {"FAT16 clean", "vfat", Image({s1, s2, fat16}), false},
      {"FAT16 dirty bit", "vfat", Image({s1, s2, fat16, {0x25, 0x01}}), true},
      {"FAT16 other bits of its state", "vfat", Image({s1, s2, fat16, {0x25, 0x02}}), false},
      {"FAT16: FAT32's byte does not count", "vfat", Image({s1, s2, fat16, {0x41, 0x01}}), false},
      {"FAT32 clean", "vfat", Image({s1, s2}), false},
      {"FAT32 dirty bit", "vfat", Image({s1, s2, {0x41, 0x01}}), true},
      {"FAT32: FAT16's byte does not count", "vfat", Image({s1, s2, {0x25, 0x01}}), false},
      {"no boot signature", "vfat", Image({fat16, {0x25, 0x01}}), false},
      {"exFAT clean", "exfat", exfatWith(0x00), false},
      {"exFAT VolumeDirty", "exfat", exfatWith(0x02), true},
      {"exFAT ActiveFat and MediaFailure only", "exfat", exfatWith(0x05), false},
      {"exFAT without its name", "exfat", Image({{106, 0x02}}), false},
      {"ext4 clean", "ext4", ext(0x01, 0x00), false},
      {"ext4 not cleanly unmounted", "ext4", ext(0x00, 0x00), true},
      {"ext4 with errors", "ext4", ext(0x03, 0x00), true},
      {"ext3 journal needs recovery", "ext3", ext(0x01, 0x04), true},
      {"ext2 other incompatible features", "ext2", ext(0x01, 0x02 | 0x40), false},
      {"ext4 without its magic", "ext4", ext(0x00, 0x04, 0x00), false},
      {"too few bytes", "vfat", std::vector<std::uint8_t>(100, 0xFF), false},
      {"a type without a record", "ntfs", std::vector<std::uint8_t>(2048, 0xFF), false},
  };
  for (const Case& c : cases) EXPECT_EQ(linux_volumes::IsDirty(c.type, c.start), c.dirty) << c.what;
}

TEST(LinuxVolumeRules, MountTypesAndOptions) {
  struct Case {
    std::string blkidType;
    // Matters for "ntfs" only, where it picks the kernel driver over ntfs-3g. The ext2 row passes
    // true to show that other types go through unchanged.
    bool haveNtfs3;
    std::string kernelType;
    // FAT, exFAT and NTFS get their owner and modes from the mount options. fmask=0117 leaves 0660
    // for files and dmask=0007 leaves 0770 for folders, so root and the group can write and others
    // get nothing. The ext types and btrfs store their own owners and modes, so they get none of
    // these options.
    std::string data;  // with group 46
  };
  const std::vector<Case> cases = {
      {"vfat", false, "vfat", "uid=0,gid=46,fmask=0117,dmask=0007,flush,utf8"},
      {"exfat", false, "exfat", "uid=0,gid=46,fmask=0117,dmask=0007,iocharset=utf8"},
      {"ntfs", true, "ntfs3", "uid=0,gid=46,fmask=0117,dmask=0007"},
      {"ntfs", false, "ntfs-3g", "uid=0,gid=46,fmask=0117,dmask=0007"},
      {"ext4", false, "ext4", "errors=remount-ro"},
      {"ext2", true, "ext2", "errors=remount-ro"},
      {"btrfs", false, "btrfs", ""},
  };
  for (const Case& c : cases) {
    std::string type = linux_volumes::KernelType(c.blkidType, c.haveNtfs3);
    EXPECT_EQ(type, c.kernelType) << c.blkidType;
    // The options are chosen by the blkid type, not by the driver name, so ntfs gets the same ones
    // with ntfs3 and with ntfs-3g.
    EXPECT_EQ(linux_volumes::VolumeMountOptions({}, 46, c.blkidType).data, c.data) << c.blkidType;
  }
}

// The folder that holds the mount points. The table parser accepts only this path, a slash and the
// entry's own letter.
const std::string kMedia = "/run/x/media/velmorand";

TEST(LinuxVolumeRules, TheDriveTableReadsBackWhatItWrote) {
  // The rows cover the optional trailing fields one at a time: a label, a container and a section
  // name, besides a label full of characters that need escaping.
  const std::vector<DriveEntry> entries = {
      {'D', "/dev/sdb1", "vfat", "UUID=1234-ABCD", kMedia + "/D", VolumeState::kMounted,
       "/sys/devices/pci0000:00/usb1/1-1/host6/target6:0:0/6:0:0:0/block/sdb/sdb1", "HOLIDAY 2026"},
      {'E', "/dev/sdc", "ext4", "LABEL=my 100% \t\nstick,SIZE=8192", kMedia + "/E", VolumeState::kDirty,
       "/sys/devices/x/block/sdc", "my 100% \t\nstick"},
      {'Y', "/dev/dm-0", "ext4", "UUID=y", kMedia + "/Y", VolumeState::kMounted,
       "/sys/devices/virtual/block/dm-0", "", "", "/sys/devices/x/block/sdab"},
      {'Z', "/dev/sdaa", "ntfs", "UUID=x", kMedia + "/Z", VolumeState::kFailed, "/sys/devices/x/block/sdaa",
       "", "backup"},
  };
  // Spaces separate fields and newlines end records, so both must be escaped inside a value, and
  // so must the percent sign that starts an escape. Space becomes %20, % becomes %25, tab %09 and
  // newline %0A.
  std::string text = linux_volumes::FormatDriveTable(entries);
  // The label, the section's name and the container only where there is one.
  EXPECT_NE(text.find(" /sys/devices/x/block/sdc label=my%20100%25%20%09%0Astick\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find(" /sys/devices/x/block/sdaa name=backup\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" /sys/devices/virtual/block/dm-0 in=/sys/devices/x/block/sdab\n"), std::string::npos)
      << text;
  // If the text had no newline, npos + 1 would wrap to 0 and the comparison would fail on an empty
  // string.
  EXPECT_EQ(text.substr(0, text.find('\n') + 1), "velmorand-drives 1\n");
  EXPECT_NE(text.find("E /dev/sdc ext4 LABEL=my%20100%25%20%09%0Astick,SIZE=8192 " + kMedia + "/E dirty "),
            std::string::npos)
      << text;
  std::vector<DriveEntry> back;
  std::string error;
  ASSERT_TRUE(linux_volumes::ParseDriveTable(text, kMedia, &back, &error)) << error;
  // Stops the test on a wrong count, because the loop below indexes back by the positions of
  // entries.
  ASSERT_EQ(back.size(), entries.size());
  for (std::size_t i = 0; i < entries.size(); i++) {
    EXPECT_EQ(back[i].letter, entries[i].letter);
    EXPECT_EQ(back[i].node, entries[i].node);
    EXPECT_EQ(back[i].type, entries[i].type);
    EXPECT_EQ(back[i].identity, entries[i].identity);
    EXPECT_EQ(back[i].mountPoint, entries[i].mountPoint);
    EXPECT_EQ(back[i].state, entries[i].state);
    EXPECT_EQ(back[i].syspath, entries[i].syspath);
    EXPECT_EQ(back[i].label, entries[i].label);
    EXPECT_EQ(back[i].name, entries[i].name);
    EXPECT_EQ(back[i].container, entries[i].container);
  }
  // A table written before the label was kept reads as one without labels.
  ASSERT_TRUE(linux_volumes::ParseDriveTable(
      "velmorand-drives 1\nD /dev/sdb1 vfat UUID=1 " + kMedia + "/D mounted /sys/devices/b/sdb1\n", kMedia,
      &back, &error))
      << error;
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].label, "");
  // A header alone is a valid table without drives. As back still holds the entry of the parse
  // before, this also shows that the parser clears its output.
  EXPECT_TRUE(linux_volumes::ParseDriveTable("velmorand-drives 1\n", kMedia, &back, &error));
  EXPECT_TRUE(back.empty());
}

TEST(LinuxVolumeRules, ACorruptDriveTableIsRefused) {
  const std::string header = "velmorand-drives 1\n";
  // A complete valid record. The refused cases are near copies of it: where the letter is at
  // fault, for example, the mount point changes along with it, so that the letter itself must
  // cause the refusal.
  const std::string good = "D /dev/sdb1 vfat UUID=1 " + kMedia + "/D mounted /sys/devices/b/sdb1\n";
  struct Case {
    const char* what;
    // Held as std::string because the noise case has a NUL inside. Its length of 5 is given
    // explicitly, or the text would end at the third byte.
    std::string text;
  };
  // A record counts only with its final newline, so a write that was cut short is noticed.
  // Optional fields have a fixed order, name before container, and an unescaped space in a label
  // turns into an extra field.
  const std::vector<Case> cases = {
      {"empty", ""},
      {"no header", good},
      {"another version", "velmorand-drives 2\n" + good},
      {"a cut last line", header + good.substr(0, good.size() - 1)},
      {"too few fields", header + "D /dev/sdb1 vfat UUID=1 " + kMedia + "/D mounted\n"},
      {"too many fields", header + "D /dev/sdb1 vfat UUID=1 " + kMedia + "/D mounted /sys/b label=x y\n"},
      {"a field that is neither a name nor a device",
       header + "D /dev/sdb1 vfat UUID=1 " + kMedia +
           "/D mounted /sys/devices/b name=a in=/sys/devices/c x\n"},
      {"its device before its name",
       header + "D /dev/sdb1 vfat UUID=1 " + kMedia + "/D mounted /sys/devices/b in=/sys/devices/c name=a\n"},
      {"a device outside sysfs",
       header + "D /dev/sdb1 vfat UUID=1 " + kMedia + "/D mounted /sys/devices/b in=/dev/sdc\n"},
      {"two spaces", header + "D  /dev/sdb1 vfat UUID=1 " + kMedia + "/D mounted /sys/devices/b\n"},
      {"the system's letter", header + "C /dev/sdb1 vfat UUID=1 " + kMedia + "/C mounted /sys/devices/b\n"},
      {"a small letter", header + "d /dev/sdb1 vfat UUID=1 " + kMedia + "/d mounted /sys/devices/b\n"},
      {"a letter twice", header + good + "D /dev/sdc vfat UUID=2 " + kMedia + "/D dirty /sys/devices/c\n"},
      {"a mount point elsewhere", header + "D /dev/sdb1 vfat UUID=1 /etc mounted /sys/devices/b\n"},
      {"another letter's mount point",
       header + "D /dev/sdb1 vfat UUID=1 " + kMedia + "/E mounted /sys/devices/b\n"},
      {"an unknown state", header + "D /dev/sdb1 vfat UUID=1 " + kMedia + "/D busy /sys/devices/b\n"},
      {"a node outside /dev", header + "D /tmp/sdb1 vfat UUID=1 " + kMedia + "/D mounted /sys/devices/b\n"},
      {"a path outside /sys", header + "D /dev/sdb1 vfat UUID=1 " + kMedia + "/D mounted /devices/b\n"},
      {"a bad escape", header + "D /dev/sdb1 vfat UUID=%G1 " + kMedia + "/D mounted /sys/devices/b\n"},
      {"a cut escape", header + "D /dev/sdb1 vfat UUID=1 " + kMedia + "/D mounted /sys/devices/b%2\n"},
      {"an empty line", header + good + "\n"},
      {"binary noise", header + std::string("\x01\xff\x00 x", 5) + "\n"},
  };
  for (const Case& c : cases) {
    std::vector<DriveEntry> entries;
    std::string error;
    EXPECT_FALSE(linux_volumes::ParseDriveTable(c.text, kMedia, &entries, &error)) << c.what;
    EXPECT_FALSE(error.empty()) << c.what;
    // A refused table gives back nothing, not even the records before the bad one. In "a letter
    // twice" the first record is valid and must still not appear.
    EXPECT_TRUE(entries.empty()) << c.what;
  }
}

TEST(LinuxVolumeRules, TheRememberedTableReadsBackAndRefusesNoise) {
  // The second identity has a space, which must be escaped to survive in a format whose fields are
  // split at spaces.
  std::vector<RememberedLetter> remembered = {{"UUID=1", 'D'}, {"LABEL=a b,SIZE=9", 'Q'}};
  std::vector<RememberedLetter> back;
  ASSERT_TRUE(linux_volumes::ParseRemembered(linux_volumes::FormatRemembered(remembered), &back));
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[1].identity, "LABEL=a b,SIZE=9");
  EXPECT_EQ(back[1].letter, 'Q');
  // The lines of devices told apart, beside a line of a file from before.
  const std::string clones = "velmorand-letters 1\nF UUID=y\nE UUID=x SERIAL=S%201\nG UUID=x PORT=1-2.3\n";
  ASSERT_TRUE(linux_volumes::ParseRemembered(clones, &back));
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(back[1].device, "SERIAL=S 1");
  EXPECT_EQ(back[2].device, "PORT=1-2.3");
  EXPECT_EQ(back[2].letter, 'G');
  // Writing the parsed entries gives the same text, so the order is kept, the escape is restored
  // and an entry without a device gets no third field.
  EXPECT_EQ(linux_volumes::FormatRemembered(back), clones);
  // Refused in turn are an empty text, the letter C, a line without an identity, a wrong header, a
  // device key with neither known prefix, and two device keys on one line.
  for (const std::string& text : {std::string(""), std::string("velmorand-letters 1\nC UUID=1\n"),
                                  std::string("velmorand-letters 1\nD\n"), std::string("letters\nD UUID=1\n"),
                                  std::string("velmorand-letters 1\nD UUID=1 S1\n"),
                                  std::string("velmorand-letters 1\nD UUID=1 SERIAL=S1 PORT=1-1\n")}) {
    EXPECT_FALSE(linux_volumes::ParseRemembered(text, &back)) << text;
    // On the first round back still holds the three entries read above, so a failed parse has to
    // clear them.
    EXPECT_TRUE(back.empty());
  }
}

TEST(LinuxVolumeRules, MountPointsAndDevicePaths) {
  EXPECT_EQ(linux_volumes::LetterOfMountPoint(kMedia, kMedia + "/E"), 'E');
  // Only the media folder, a slash and one capital letter other than C count. A missing slash, a
  // second letter or another root gives NUL.
  for (const std::string& path :
       {kMedia + "/C", kMedia + "/e", kMedia + "/EE", kMedia + "E", kMedia, std::string("/E")}) {
    EXPECT_EQ(linux_volumes::LetterOfMountPoint(kMedia, path), '\0') << path;
  }
  struct Case {
    std::string syspath;
    std::string gone;
    bool on;
  };
  // The match is a path prefix that must end at a component boundary: 1-1 covers 1-1/host6 but not
  // 1-10. A trailing slash makes no difference. An empty path matches nothing, although as a plain
  // prefix it would match every device.
  const std::vector<Case> cases = {
      {"/sys/devices/usb1/1-1/host6/block/sdb/sdb1", "/sys/devices/usb1/1-1", true},
      {"/sys/devices/usb1/1-1/host6/block/sdb/sdb1", "/sys/devices/usb1/1-1/", true},
      {"/sys/devices/usb1/1-1/host6/block/sdb/sdb1", "/sys/devices/usb1/1-1/host6/block/sdb/sdb1", true},
      {"/sys/devices/usb1/1-10/host6/block/sdb", "/sys/devices/usb1/1-1", false},
      {"/sys/devices/usb1/1-1", "/sys/devices/usb1/1-1/host6", false},
      {"/sys/devices/usb1/1-1", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(linux_volumes::LiesOnDevice(c.syspath, c.gone), c.on) << c.gone;
}

}  // namespace

namespace {

using linux_volumes::MountRecord;

TEST(LinuxVolumeRules, AStackIsWhatIsMountedOnAVolumesMountPointAndItsFilesystemElsewhere) {
  // Only the letter, node and mount point are filled in here, so the expected stacks rest on these
  // and on the device number passed beside them.
  DriveEntry d;
  d.letter = 'D';
  d.node = "/dev/sdb1";
  d.mountPoint = "/media/velmorand/D";
  // The records give major and minor number, mount point, type and source, in that order.
  const MountRecord root{254, 0, "/", "ext4", "/dev/vda"};
  const MountRecord own{8, 17, "/media/velmorand/D", "vfat", "/dev/sdb1"};
  const MountRecord fuse{0, 44, "/media/velmorand/D", "fuse", "/home/eve/x"};
  const MountRecord bindOnTop{254, 0, "/media/velmorand/D", "ext4", "/dev/vda"};
  const MountRecord inside{0, 45, "/media/velmorand/D/sub", "fuse", "eve"};
  const MountRecord elsewhere{8, 17, "/mnt/copy", "vfat", "/dev/sdb1"};
  // A FUSE filesystem has a device number of its own, here 0:46 instead of 8:17, so the source
  // /dev/sdb1 is what ties it to the volume.
  const MountRecord ntfs{0, 46, "/media/velmorand/D", "fuseblk", "/dev/sdb1"};
  const MountRecord ntfsBind{0, 46, "/mnt/ntfs", "fuseblk", "/dev/sdb1"};
  // Has the same number and node as our own mount, but sits on another letter's mount point. It
  // must not be listed as our filesystem mounted elsewhere.
  const MountRecord otherLetter{8, 17, "/media/velmorand/E", "vfat",
                                "/dev/sdb1"};                              // a new stick at the old node
  const MountRecord neighbour{0, 47, "/media/velmorand/DD", "fuse", "x"};  // not below D
  // Flattens a list into one line, so that the comparison checks the order of the mounts as well
  // as which ones are there.
  auto names = [](const std::vector<MountRecord>& mounts) {
    std::string text;
    for (const MountRecord& m : mounts) text += (text.empty() ? "" : " ") + m.mountPoint + "=" + m.type;
    return text;
  };
  struct Case {
    std::string what;
    std::vector<MountRecord> mounts;  // in the kernel's order
    // Without a device number, the source alone identifies the volume's mounts.
    dev_t device;                     // 0: the device is gone
    bool mounted;
    // The reverse of the kernel's order, so the list can be unmounted from front to back. With
    // fuse, inside and bindOnTop mounted in turn, bindOnTop comes first and fuse last. Mounts
    // below the mount point are included, and a foreign mount is listed even when ours is absent.
    std::string stacked;  // newest first
    std::string elsewhere;
  };
  const std::vector<Case> cases = {
      {"ours alone", {root, own}, makedev(8, 17), true, "", ""},
      {"a member's FUSE mount on top",
       {root, own, fuse},
       makedev(8, 17),
       true,
       "/media/velmorand/D=fuse",
       ""},
      {"two on top, and one inside",
       {root, own, fuse, inside, bindOnTop},
       makedev(8, 17),
       true,
       "/media/velmorand/D=ext4 /media/velmorand/D/sub=fuse /media/velmorand/D=fuse",
       ""},
      {"bound elsewhere", {root, own, elsewhere}, makedev(8, 17), true, "", "/mnt/copy=vfat"},
      {"gone, known by its source",
       {root, own, fuse, elsewhere},
       0,
       true,
       "/media/velmorand/D=fuse",
       "/mnt/copy=vfat"},
      {"ours released, bound elsewhere", {root, elsewhere}, 0, false, "", "/mnt/copy=vfat"},
      {"ntfs-3g's FUSE mount and its bind",
       {root, ntfs, ntfsBind},
       makedev(8, 17),
       true,
       "",
       "/mnt/ntfs=fuseblk"},
      {"only a stranger at the point", {root, fuse}, makedev(8, 17), false, "/media/velmorand/D=fuse", ""},
      {"another letter at the old node", {root, otherLetter, neighbour}, 0, false, "", ""},
  };
  for (const Case& c : cases) {
    linux_volumes::MountStack stack = linux_volumes::StackOf(c.mounts, d, c.device);
    EXPECT_EQ(stack.mounted, c.mounted) << c.what;
    EXPECT_EQ(names(stack.stacked), c.stacked) << c.what;
    EXPECT_EQ(names(stack.elsewhere), c.elsewhere) << c.what;
  }
  EXPECT_EQ(linux_volumes::MountName(fuse), "/media/velmorand/D (fuse from /home/eve/x)");
}

// A mapping's name comes from the LUKS header's UUID: only its hexadecimal
// digits and dashes reach it, in lower case.
TEST(LinuxVolumeRules, AMappingIsNamedAfterItsLuksUuid) {
  struct Case {
    std::string uuid;
    std::string name;
  };
  // A character outside the permitted set refuses the whole UUID; it is not dropped, so "ab cd"
  // does not become "abcd". At least one digit is required, which is why "---" fails, and 64
  // characters is the longest UUID accepted.
  const std::vector<Case> cases = {
      {"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0", "velmorand-0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"},
      {"ab", "velmorand-ab"},
      {"", ""},
      {"---", ""},
      {"ab/../cd", ""},
      {"ab cd", ""},
      {std::string(64, 'a'), "velmorand-" + std::string(64, 'a')},
      {std::string(65, 'a'), ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(linux_volumes::MappingName(c.uuid), c.name) << c.uuid;
    // An empty name means there is no mapping to recognise. Every name that is produced must pass
    // IsOurMapping, so the two functions have to change together.
    if (!c.name.empty()) {
      EXPECT_TRUE(linux_volumes::IsOurMapping(c.name));
    }
  }
  // The check is as strict as the naming: upper case, a bare prefix, another program's prefix or a
  // slash cannot come from MappingName, so they are not ours.
  for (const char* other : {"velmorand-AB", "velmorand-", "luks-ab", "velmorand-ab/x", "cryptroot"})
    EXPECT_FALSE(linux_volumes::IsOurMapping(other)) << other;
  // Zero and positive values both mean success, so a caller must not treat nonzero as failure.
  // Negative values are errno codes: two have an error of their own, and -EBUSY shows the general
  // one.
  EXPECT_EQ(linux_volumes::ActivateResult(0), NO_ERROR);
  EXPECT_EQ(linux_volumes::ActivateResult(3), NO_ERROR) << "the key slot that opened it";
  EXPECT_EQ(linux_volumes::ActivateResult(-EPERM), ERROR_ACCESS_DENIED) << "no key slot takes the key";
  EXPECT_EQ(linux_volumes::ActivateResult(-ENODEV), ERROR_NOT_READY);
  EXPECT_EQ(linux_volumes::ActivateResult(-EBUSY), ERROR_GEN_FAILURE);
}

}  // namespace
