// SPDX-License-Identifier: MIT
// The Linux machine's settings file: what each key sets, every value that
// cannot be used and its FILE:LINE, the file's own checks, the predicates the
// volume manager asks, and the daemon stopping at start on a bad file.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cctype>
#include <filesystem>

#include "platform/host/linux/settings.h"
#include "tests/harness.h"

namespace {

using linux_settings::LinuxSettings;

constexpr unsigned long kForced = MS_NOSUID | MS_NODEV | MS_NOEXEC;

// One parse's outcome. The settings are kept even when usable is false, so a test can check that a
// refused text left nothing behind in them.
struct Parsed {
  bool usable = false;
  LinuxSettings settings;
  std::vector<std::string> diagnostics;
};

// Keeps the order of the findings but drops the flag that tells an error from a warning. A test
// that cares about the flag has to compare the Problem values themselves.
std::vector<std::string> Texts(const std::vector<linux_settings::Problem>& problems) {
  std::vector<std::string> texts;
  for (const linux_settings::Problem& problem : problems) texts.push_back(problem.text);
  return texts;
}

// Starts from fresh LinuxSettings on each call, so nothing carries over from one text to the next.
// Diagnostics hold warnings as well as errors: a usable text can still have some.
Parsed Parse(const std::string& text) {
  Parsed p;
  std::vector<linux_settings::Problem> problems;
  p.usable = linux_settings::ParseSettings("F", text, &p.settings, &problems);
  p.diagnostics = Texts(problems);
  return p;
}

// Covers the ways a text can hold no key: nothing at all, blank lines, both comment signs, an
// indented comment, and a section header with a CR LF line end. None of them may give a
// diagnostic.
TEST(LinuxSettings, NoKeysMeanTheDefaults) {
  for (const std::string text :
       {"", "\n\n", "; a comment\n# another\n[mount]\n  ; indented\n", "[types]\r\n"}) {
    Parsed p = Parse(text);
    EXPECT_TRUE(p.usable) << text;
    EXPECT_EQ(p.diagnostics, std::vector<std::string>()) << text;
    EXPECT_EQ(p.settings.mediaFolder, "/media/velmorand");
    EXPECT_EQ(p.settings.mediaGroup, "plugdev");
    EXPECT_EQ(p.settings.firstLetter, 'D');
    // With no mount key the list is the whole filesystem table in the table's order, not an empty
    // list that would stand for all types.
    EXPECT_EQ(p.settings.mountedTypes, linux_volumes::FilesystemTypes());
    EXPECT_TRUE(p.settings.options.empty() && p.settings.ignoredUuids.empty() &&
                p.settings.ignoredLabels.empty() && p.settings.ignoredUsb.empty() &&
                p.settings.ignoredSerials.empty());
  }
}

// One text packs in the accepted spellings. The byte order mark before the first comment is
// skipped, "f:" becomes F, and types may be parted by spaces, commas or a tab, with the second
// vfat dropped. " ; the one in the drawer" is cut from the label, while the # inside 4C530001#2
// stays part of the serial. The repeated uuid and label keys add to their lists.
TEST(LinuxSettings, EveryKeySetsItsSetting) {
  Parsed p = Parse(
      "\xEF\xBB\xBF; written by hand\n"
      "[mount]\n"
      "  folder = /srv/sticks\n"  // indented keys are keys
      "  group = root\n"
      "  first-letter = f:\n"
      "[types]\n"
      "mount = vfat, exfat\text4 vfat\n"
      "[options]\n"
      "vfat = fmask=0133, noatime,flush\n"
      "ext4=ro\n"
      "exfat =\n"
      "[ignore]\n"
      "uuid = 1234-ABCD\n"
      "uuid = 0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0\n"
      "label = BACKUP DISK ; the one in the drawer\n"
      "label = CAMÉRA\n"
      "usb = 0781:55AB\n"
      "serial = 4C530001#2\n");
  EXPECT_TRUE(p.usable);
  EXPECT_EQ(p.diagnostics, std::vector<std::string>());
  const LinuxSettings& s = p.settings;
  EXPECT_EQ(s.mediaFolder, "/srv/sticks");
  EXPECT_EQ(s.mediaGroup, "root");
  EXPECT_EQ(s.firstLetter, 'F');
  EXPECT_EQ(s.mountedTypes, (std::vector<std::string>{"vfat", "exfat", "ext4"}));
  EXPECT_EQ(s.options.at("vfat"), (std::vector<std::string>{"fmask=0133", "noatime", "flush"}));
  EXPECT_EQ(s.options.at("ext4"), (std::vector<std::string>{"ro"}));
  // A key with nothing after the = still makes an entry, an empty one. Without the entry, at()
  // would throw here.
  EXPECT_EQ(s.options.at("exfat"), std::vector<std::string>());
  // UUIDs keep the case they were written in, so comparing them has to disregard case. The USB id
  // two lines below is stored in lower case instead: 55AB becomes 55ab.
  EXPECT_EQ(s.ignoredUuids, (std::vector<std::string>{"1234-ABCD", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"}));
  EXPECT_EQ(s.ignoredLabels, (std::vector<std::string>{"BACKUP DISK", "CAMÉRA"}));
  EXPECT_EQ(s.ignoredUsb, (std::vector<std::string>{"0781:55ab"}));
  EXPECT_EQ(s.ignoredSerials, (std::vector<std::string>{"4C530001#2"}));
}

// The example shipped as the conffile: as it is, and with every key's "#"
// taken away, it says the defaults.
TEST(LinuxSettings, TheShippedFileSaysTheDefaults) {
  std::string shipped = ReadFile((std::filesystem::path(SOURCE_FOLDER) / "packaging/machine.conf").string());
  ASSERT_FALSE(shipped.empty());
  std::string uncommented;
  int keys = 0;
  // Walks the file line by line with the newline kept, so the uncommented copy has the same line
  // numbers as the shipped file. A last line without a newline sets at to the size, which ends the
  // loop.
  for (std::size_t at = 0; at < shipped.size();) {
    std::size_t end = shipped.find('\n', at);
    std::string line = shipped.substr(at, end - at + 1);
    at = end == std::string::npos ? shipped.size() : end + 1;
    // Only a # directly followed by a lower-case letter marks a key that is commented out; "# some
    // words" has a space there and remains a comment. The cast is needed because islower is
    // undefined for a negative char, which a UTF-8 byte can be.
    bool key = line.size() > 1 && line[0] == '#' && std::islower(static_cast<unsigned char>(line[1])) != 0;
    keys += key ? 1 : 0;
    uncommented += key ? line.substr(1) : line;
  }
  // Guards the loop above: if the pattern stopped matching, the uncommented text would equal the
  // shipped one and the checks below would prove nothing about the keys. Adding a commented key to
  // the file, or removing one, means changing this number.
  EXPECT_EQ(keys, 18);
  // A group the file names must exist; Debian always has plugdev.
  bool havePlugdev = getgrnam("plugdev") != nullptr;
  for (const std::string& text : {shipped, uncommented}) {
    // The uncommented text names the group, so it would be refused on a machine without plugdev.
    // The shipped text is still checked there.
    if (!havePlugdev && text == uncommented) continue;
    Parsed p = Parse(text);
    EXPECT_TRUE(p.usable);
    EXPECT_EQ(p.diagnostics, std::vector<std::string>());
    const LinuxSettings defaults;
    EXPECT_EQ(p.settings.mediaFolder, defaults.mediaFolder);
    EXPECT_EQ(p.settings.mediaGroup, defaults.mediaGroup);
    EXPECT_EQ(p.settings.firstLetter, defaults.firstLetter);
    EXPECT_EQ(p.settings.mountedTypes, defaults.mountedTypes);
    // An options key with an empty value leaves an entry for its type, so the map itself may
    // differ from the default; what counts is that no entry holds an option.
    for (const auto& [type, options] : p.settings.options) EXPECT_TRUE(options.empty()) << type;
    EXPECT_TRUE(p.settings.ignoredUuids.empty() && p.settings.ignoredLabels.empty() &&
                p.settings.ignoredUsb.empty() && p.settings.ignoredSerials.empty());
    EXPECT_EQ(p.settings.hooksRun, defaults.hooksRun);
    EXPECT_EQ(p.settings.hooksUser, defaults.hooksUser);
    EXPECT_EQ(p.settings.hooksTimeLimit, defaults.hooksTimeLimit);
    // The default folder, named.
    EXPECT_TRUE(p.settings.hooksFolder.empty() || p.settings.hooksFolder == "/etc/velmorand/hooks.d");
    EXPECT_EQ(p.settings.udisksHint, defaults.udisksHint);
  }
}

// Each row breaks one rule, and the message must quote the value as written. The one exception is
// a control character, which is shown as an escape: a tab in a serial comes out as \x09.
TEST(LinuxSettings, AValueThatCannotBeUsedIsAnErrorOnItsLine) {
  // The line comes to 308 bytes, 8 for "label = " and 300 for the value, well above the 197 that
  // the message gives as the limit.
  const std::string overlong = "label = " + std::string(300, 'x');
  struct Case {
    std::string section;
    std::string line;  // line 3 of the file, after "; settings" and the section
    std::string message;
  };
  // In the folder row, "# mine" counts as part of the value and is refused for its spaces: #
  // starts no comment after a value. The forced options are guarded per type, so errors=continue
  // is refused for ext4, and "defaults" is refused because it stands for suid, dev and exec
  // together. The row with the NUL gives its length, 11, since a string built from the bare
  // literal would end at the NUL.
  const std::vector<Case> cases = {
      {"mount", "folder = media", "folder: \"media\" is not an absolute path"},
      {"mount", "folder = /", "folder: \"/\" is the root folder"},
      {"mount", "folder = /media/x/", "folder: \"/media/x/\" ends in /"},
      {"mount", "folder = /media/../etc", "folder: \"/media/../etc\" has an empty, . or .. part"},
      {"mount", "folder = /media//x", "folder: \"/media//x\" has an empty, . or .. part"},
      {"mount", "folder = /media/x # mine",
       "folder: \"/media/x # mine\" holds a space or a control character"},
      {"mount", "group = wheel:x", "group: \"wheel:x\" is not a group name"},
      {"mount", "group = no-such-group-here", "group: there is no group \"no-such-group-here\""},
      {"mount", "first-letter = B", "first-letter: \"B\" is not a letter from D to Z"},
      {"mount", "first-letter = DE", "first-letter: \"DE\" is not a letter from D to Z"},
      {"mount", "first-letter =", "first-letter: \"\" is not a letter from D to Z"},
      {"types", "mount = vfat zfs",
       "mount: \"zfs\" is not one of vfat exfat ntfs ext2 ext3 ext4 iso9660 udf"},
      {"types", "mount = ,", "mount: names no type"},
      {"options", "vfat = uid=0,suid", "vfat: \"suid\" would undo the forced nosuid"},
      {"options", "exfat = exec", "exfat: \"exec\" would undo the forced noexec"},
      {"options", "ntfs = dev", "ntfs: \"dev\" would undo the forced nodev"},
      {"options", "udf = defaults", "udf: \"defaults\" would undo the forced nosuid, nodev and noexec"},
      {"options", "ext4 = errors=continue",
       "ext4: \"errors=continue\" would undo the forced errors=remount-ro"},
      {"options", "ext2 = errors=panic", "ext2: \"errors=panic\" would undo the forced errors=remount-ro"},
      {"options", "vfat = errors=panic", "vfat: \"errors=panic\" would let a stick stop the system"},
      {"options", "iso9660 = noauto",
       "iso9660: \"noauto\" is a word of fstab or mount(8), not of the kernel"},
      {"options", "vfat = x-gvfs-show",
       "vfat: \"x-gvfs-show\" is a word of fstab or mount(8), not of the kernel"},
      {"options", "vfat = uid=0,,gid=0", "vfat: \"\" is an empty option"},
      {"options", "vfat = uid=0 gid=0", "vfat: \"uid=0 gid=0\" holds a space or a control character"},
      {"ignore", "uuid = not-a-uuid", "uuid: \"not-a-uuid\" is not a filesystem UUID"},
      {"ignore", "uuid = ----", "uuid: \"----\" is not a filesystem UUID"},
      {"ignore", "usb = 781:5567", "usb: \"781:5567\" is not a USB vendor:product such as 0781:5567"},
      {"ignore", "label =", "label: \"\" is not a label"},
      {"ignore", "serial = a\tb", "serial: \"a\\x09b\" is not a serial"},
      {"mount", "folder", "neither a [section] nor a key = value line"},
      {"mount", "[mount", "neither a [section] nor a key = value line"},
      {"mount", "= /srv", "neither a [section] nor a key = value line"},
      {"ignore", overlong, "line longer than " + std::to_string(200 - 3) + " bytes"},
      {"ignore", std::string("label = A\0B", 11), "line holds a NUL byte"},
      {"hooks", "run = maybe", "run: \"maybe\" is neither yes nor no"},
      {"hooks", "user = no-such-user-here", "user: there is no user \"no-such-user-here\""},
      {"hooks", "user = a:b", "user: \"a:b\" is not a user name"},
      {"hooks", "time-limit = 0", "time-limit: \"0\" is not a number of seconds from 1 to 3600"},
      {"hooks", "time-limit = 3601", "time-limit: \"3601\" is not a number of seconds from 1 to 3600"},
      {"hooks", "time-limit = 5s", "time-limit: \"5s\" is not a number of seconds from 1 to 3600"},
      {"hooks", "folder = hooks.d", "folder: \"hooks.d\" is not an absolute path"},
      {"udisks", "hint = off", "hint: \"off\" is neither yes nor no"},
  };
  for (const Case& c : cases) {
    Parsed p = Parse("; settings\n[" + c.section + "]\n" + c.line + "\n[ignore]\nserial = KEPT\n");
    EXPECT_FALSE(p.usable) << c.line;
    // Comparing the whole list also proves that the one bad line causes no second finding, and
    // that the lines around it cause none.
    EXPECT_EQ(p.diagnostics, std::vector<std::string>{"F:3: " + c.message}) << c.line;
    // Nothing of a file that cannot be used is kept.
    EXPECT_TRUE(p.settings.ignoredSerials.empty()) << c.line;
  }
}

// Two device sections stand between two [mount] sections, which shows that a section can be opened
// again and that a device section ends at the next header. The devices keep the order of the file,
// and matching depends on that order.
TEST(LinuxSettings, DeviceSectionsSayWhatEachDeviceGets) {
  Parsed p = Parse(
      "[mount]\n"
      "read-only = yes\n"
      "[device backup]\n"
      "uuid = 0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0\n"
      "key = /etc/velmorand/keys/backup.key\n"
      "letter = k:\n"
      "options = noatime, commit=30\n"
      "[device camera.1]\n"
      "label = CAM\n"
      "usb = 04A9:3218\n"
      "serial = 123\n"
      "read-only = no\n"
      "ignore = yes\n"
      "[mount]\n"
      "first-letter = E\n");
  EXPECT_TRUE(p.usable);
  EXPECT_EQ(p.diagnostics, std::vector<std::string>());
  EXPECT_TRUE(p.settings.readOnly);
  ASSERT_EQ(p.settings.devices.size(), 2u);
  const linux_settings::DeviceSection& b = p.settings.devices[0];
  EXPECT_EQ(b.name, "backup");
  // The line of the section's header, not of its first key: [device backup] comes after the two
  // lines of [mount].
  EXPECT_EQ(b.line, 3);
  EXPECT_EQ(b.uuid, "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
  EXPECT_EQ(b.key, "/etc/velmorand/keys/backup.key");
  EXPECT_EQ(b.letter, 'K');
  EXPECT_EQ(b.options, (std::vector<std::string>{"noatime", "commit=30"}));
  // The read-only = yes under [mount] sets only the file-wide flag and is not copied into the
  // device. Code that decides how to mount has to look at both.
  EXPECT_FALSE(b.readOnly || b.ignore);
  const linux_settings::DeviceSection& c = p.settings.devices[1];
  EXPECT_EQ(c.name, "camera.1");
  EXPECT_EQ(c.label, "CAM");
  EXPECT_EQ(c.usb, "04a9:3218");
  EXPECT_EQ(c.serial, "123");
  EXPECT_TRUE(c.ignore);
  EXPECT_FALSE(c.readOnly);
  // One bit per letter, with A as bit 0, so K is bit 10 and the mask is 0x400. camera.1 gives no
  // letter and adds no bit.
  EXPECT_EQ(linux_settings::ReservedLetters(p.settings), 1u << ('K' - 'A'));

  // Which section a device matches: all keys given, the first that does.
  const LinuxSettings& s = p.settings;
  // Turns a null result into "-", so a failed check prints a name instead of an address and the
  // name is never read through a null pointer.
  auto match = [&s](const std::string& uuid, const std::string& label, const std::string& usb,
                    const std::string& serial) {
    const linux_settings::DeviceSection* d = linux_settings::MatchingDevice(s, uuid, label, usb, serial);
    return d == nullptr ? std::string("-") : d->name;
  };
  EXPECT_EQ(match("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", "", "", ""), "backup");
  // The UUID is compared whole: its first eight digits alone do not match. Case makes no
  // difference, as the lower-case UUID above finds the section written in capitals.
  EXPECT_EQ(match("0f1e2d3c", "", "", ""), "-");
  EXPECT_EQ(match("", "CAM", "04a9:3218", "123"), "camera.1");
  EXPECT_EQ(match("", "CAM", "04A9:3218", "123"), "camera.1");
  // A device that reports no serial fails a section that asks for one, even though label and USB
  // id agree. The next check differs only in the case of the label, which has to match exactly,
  // unlike the USB id.
  EXPECT_EQ(match("", "CAM", "04a9:3218", ""), "-");
  EXPECT_EQ(match("", "cam", "04a9:3218", "123"), "-");
  // The result points into the settings' own vector and is no copy, so it is good only while that
  // vector is alive and unchanged.
  EXPECT_EQ(linux_settings::DeviceNamed(s, "camera.1"), &s.devices[1]);
  EXPECT_EQ(linux_settings::DeviceNamed(s, "camera"), nullptr);
}

// Includes rules that need more than one line to judge: a letter reserved twice, a letter below
// the first letter, and a section that matches nothing.
TEST(LinuxSettings, WhatIsWrongInADeviceSectionIsAnErrorOnItsLine) {
  struct Case {
    std::string text;
    std::vector<std::string> diagnostics;
  };
  const std::vector<Case> cases = {
      {"[device a]\nlabel = A\nletter = B\n", {"F:3: letter: \"B\" is not a letter from D to Z"}},
      {"[device a]\nlabel = A\nletter = E\n[device b]\nlabel = B\nletter = e:\n",
       {"F:6: letter: E: is reserved by [device a] too (line 3)"}},
      {"[device a]\nlabel = A\nletter = E\n[mount]\nfirst-letter = G\n",
       {"F:3: letter: E: is below the first letter G:"}},
      {"[device a]\nletter = E\n", {"F:1: [device a] matches no device: give uuid, label, usb or serial"}},
      {"[device]\nlabel = A\n",
       {"F:1: [device] is not [device NAME], a NAME of letters, digits, _, - and ."}},
      {"[device a/b]\nlabel = A\n",
       {"F:1: [device a/b] is not [device NAME], a NAME of letters, digits, _, - and ."}},
      {"[device a]\nlabel = A\n[device a]\nlabel = B\n", {"F:3: [device a] given twice (first on line 1)"}},
      {"[device a]\nlabel = A\nlabel = B\n", {"F:3: label given twice (first on line 2)"}},
      {"[device a]\nuuid = nope\n",
       {"F:1: [device a] matches no device: give uuid, label, usb or serial",
        "F:2: uuid: \"nope\" is not a filesystem or LUKS UUID"}},
      {"[device a]\nlabel = A\nusb = 1:2\n",
       {"F:3: usb: \"1:2\" is not a USB vendor:product such as 0781:5567"}},
      {"[device a]\nlabel = A\nread-only = 1\n", {"F:3: read-only: \"1\" is neither yes nor no"}},
      {"[device a]\nlabel = A\nignore = true\n", {"F:3: ignore: \"true\" is neither yes nor no"}},
      {"[device a]\nlabel = A\noptions = noatime,exec\n",
       {"F:3: options: \"exec\" would undo the forced noexec for vfat"}},
      {"[device a]\nlabel = A\noptions = errors=continue\n",
       {"F:3: options: \"errors=continue\" would undo the forced errors=remount-ro for ext2"}},
      {"[device a]\nlabel = A\noptions = x-udisks-auth\n",
       {"F:3: options: \"x-udisks-auth\" is a word of fstab or mount(8), not of the kernel for vfat"}},
      {"[device a]\nlabel = A\nkey = keys/a.key\n", {"F:3: key: \"keys/a.key\" is not an absolute path"}},
      {"[mount]\nread-only = ja\n", {"F:2: read-only: \"ja\" is neither yes nor no"}},
  };
  for (const Case& c : cases) {
    Parsed p = Parse(c.text);
    EXPECT_FALSE(p.usable) << c.text;
    EXPECT_EQ(p.diagnostics, c.diagnostics) << c.text;
    // One bad section empties the whole list: in the clash between a and b, the valid section a is
    // dropped too.
    EXPECT_TRUE(p.settings.devices.empty()) << c.text;
  }
  // An unknown key in a section is a warning, as in any section.
  Parsed p = Parse("[device a]\nlabel = A\ncolour = red\n");
  EXPECT_TRUE(p.usable);
  EXPECT_EQ(p.diagnostics, std::vector<std::string>{"F:3: unknown key colour in [device]"});
}

// Key names are matched with regard to case, so Folder is unknown while folder is not. A type that
// is not in the table, such as fat32, is an unknown key under [options] and only warns, though the
// same sort of name as a value of mount in [types] is an error.
TEST(LinuxSettings, FindingsComeInLineOrderAndUnknownKeysOnlyWarn) {
  Parsed p = Parse(
      "colour = red\n"
      "[mount]\n"
      "first-letter = G\n"
      "Folder = /srv\n"
      "[options]\n"
      "fat32 = flush\n"
      "[screen]\n"
      "size = 3\n");
  EXPECT_TRUE(p.usable);
  EXPECT_EQ(p.settings.firstLetter, 'G');
  EXPECT_EQ(p.diagnostics,
            (std::vector<std::string>{
                "F:1: unknown key colour outside a section", "F:4: unknown key Folder in [mount]",
                "F:6: unknown key fat32 in [options]", "F:7: unknown section [screen]"}));

  p = Parse(
      "[mount]\n"
      "first-letter = E\n"
      "nonsense\n"
      "colour = red\n"
      "first-letter = F\n"
      "[types]\n"
      "mount = vfat\n"
      "[types]\n"
      "mount = exfat\n");
  EXPECT_FALSE(p.usable);
  EXPECT_EQ(p.diagnostics, (std::vector<std::string>{"F:3: neither a [section] nor a key = value line",
                                                     "F:4: unknown key colour in [mount]",
                                                     "F:5: first-letter given twice (first on line 2)",
                                                     "F:9: mount given twice (first on line 7)"}));
}

// A misspelt section is said once, at its own line, however many keys it
// holds; it is a warning, and only the values that cannot be used are errors.
TEST(LinuxSettings, AnUnknownSectionIsOneWarningThatNamesIt) {
  // Goes past Parse because that drops the flag. In the expected values below, false marks a
  // warning and true an error.
  std::vector<linux_settings::Problem> problems;
  LinuxSettings settings;
  EXPECT_FALSE(linux_settings::ParseSettings("F",
                                             "\xEF\xBB\xBF[mounts]\n"
                                             "folder = /srv\n"
                                             "group = root\n"
                                             "  [Mount] ; a comment\n"
                                             "first-letter = E\n"
                                             "[mount]\n"
                                             "first-letter = B\n"
                                             "[mounts]\n"
                                             "folder = /srv\n",
                                             &settings, &problems));
  EXPECT_EQ(problems, (std::vector<linux_settings::Problem>{
                          {"F:1: unknown section [mounts]", false},
                          {"F:4: unknown section [Mount]", false},
                          {"F:7: first-letter: \"B\" is not a letter from D to Z", true}}));
}

// The refused files hold text that would parse without a finding, so only the check of the file
// itself can turn them down.
TEST(LinuxSettings, TheFileItselfMustBeRootsAndSmall) {
  SimMachine scratch;
  std::string folder = scratch.folder();
  std::string good = folder + "/good.conf";
  WriteFile(good, "[mount]\nfirst-letter = H\n");
  chmod(good.c_str(), 0644);
  std::string shared = folder + "/shared.conf";
  WriteFile(shared, "[mount]\n");
  // Set explicitly, since the umask usually takes the group's write bit away when a file is made,
  // and this case needs that bit.
  chmod(shared.c_str(), 0664);
  std::string large = folder + "/large.conf";
  // 70000 bytes of empty lines: valid as settings, but above the limit of 65536.
  WriteFile(large, std::string(70000, '\n'));
  chmod(large.c_str(), 0644);
  std::string fifo = folder + "/fifo.conf";
  // Nothing ever writes to this FIFO. Opening it for reading in the ordinary blocking way would
  // hang the test, so ReadSettings has to find out what it is without waiting for a writer.
  mkfifo(fifo.c_str(), 0600);
  struct Case {
    std::string file;
    bool missingIsDefault;
    APIRET rc;
    std::string diagnostic;  // "" for none
  };
  // missingIsDefault excuses a file that is not there and nothing else: the shared, large and
  // irregular files are refused although it is true for them.
  const std::vector<Case> cases = {
      {good, false, NO_ERROR, ""},
      {folder + "/none.conf", true, NO_ERROR, ""},
      {folder + "/none.conf", false, ERROR_FILE_NOT_FOUND, ": cannot be read: No such file or directory"},
      {shared, true, ERROR_ACCESS_DENIED, ": can be written by its group or by others"},
      {folder, true, ERROR_INVALID_DATA, ": is not a regular file"},
      {fifo, true, ERROR_INVALID_DATA, ": is not a regular file"},
      {large, true, ERROR_INVALID_DATA, ": larger than 65536 bytes"},
  };
  for (const Case& c : cases) {
    LinuxSettings settings;
    std::vector<linux_settings::Problem> problems;
    EXPECT_EQ(linux_settings::ReadSettings(c.file, c.missingIsDefault, &settings, &problems), c.rc) << c.file;
    EXPECT_EQ(Texts(problems), c.diagnostic.empty() ? std::vector<std::string>()
                                                    : std::vector<std::string>{c.file + c.diagnostic})
        << c.file;
    // After a refusal the settings still hold the default letter D; only good.conf brings in H.
    EXPECT_EQ(settings.firstLetter, c.file == good ? 'H' : 'D') << c.file;
  }
}

// The file knows the types of the filesystem table and no others: a row's
// type is one it takes, with options, and every row keeps its forced flags.
TEST(LinuxSettings, EveryTypeOfTheFilesystemTableIsOneItTakes) {
  for (const std::string& type : linux_volumes::FilesystemTypes()) {
    Parsed p = Parse("[types]\nmount = " + type + "\n[options]\n" + type + " = noatime\n");
    EXPECT_TRUE(p.usable) << type << ": " << testing::PrintToString(p.diagnostics);
    EXPECT_EQ(p.settings.mountedTypes, std::vector<std::string>{type});
    // operator[] adds an empty entry when the type is missing, so a parser that lost the options
    // fails this comparison instead of throwing.
    EXPECT_EQ(p.settings.options[type], std::vector<std::string>{"noatime"});
    EXPECT_EQ(Parse("[options]\n" + type + " = suid\n").diagnostics,
              std::vector<std::string>{"F:2: " + type + ": \"suid\" would undo the forced nosuid"});
  }
}

// One parsed file serves three questions: which flags and data a mount gets, which types are
// mounted at all, and which devices are ignored.
TEST(LinuxSettings, TheVolumeManagersQuestions) {
  Parsed p = Parse(
      "[types]\nmount = vfat ext4 iso9660\n"
      "[options]\n"
      "vfat = fmask=0133,noatime,flush,ro,rw,nosuid\n"
      "ext4 = errors=remount-ro,sync,lazytime\n"
      "iso9660 = uid=0\n"
      "[ignore]\nuuid = 1234-abcd\nlabel = BACKUP\nusb = 0781:55AB\nserial = XYZ\n");
  ASSERT_TRUE(p.usable) << testing::PrintToString(p.diagnostics);
  const LinuxSettings& s = p.settings;

  struct Options {
    std::string type;
    std::string defaults;  // the table's data for the type
    unsigned long flags;
    std::string data;
  };
  // For vfat the given fmask replaces the table's in its place, flush is added at the end, and
  // noatime becomes a flag and leaves the data. The later rw undoes ro, so MS_RDONLY is absent,
  // and nosuid adds nothing to the forced flags. The ext2 row shows that errors=remount-ro is
  // added even when neither the table's defaults nor the file mention it.
  const std::vector<Options> options = {
      {"vfat", "uid=0,gid=46,fmask=0117,dmask=0007", kForced | MS_NOATIME,
       "uid=0,gid=46,fmask=0133,dmask=0007,flush"},
      {"exfat", "uid=0,gid=46", kForced, "uid=0,gid=46"},
      {"ext4", "", kForced | MS_SYNCHRONOUS | MS_LAZYTIME, "errors=remount-ro"},
      {"ext3", "errors=continue", kForced, "errors=remount-ro"},  // forced over any default
      {"ext2", "", kForced, "errors=remount-ro"},
      {"iso9660", "", kForced, "uid=0"},
  };
  for (const Options& o : options) {
    // The file gives no options for exfat, ext3 and ext2, so a type without an entry is laid out
    // with an empty list.
    auto given = s.options.find(o.type);
    linux_volumes::MountOptions got =
        linux_volumes::LayOptions(*linux_volumes::FindFilesystem(o.type), o.defaults,
                                  given == s.options.end() ? std::vector<std::string>() : given->second);
    EXPECT_EQ(got.flags, o.flags) << o.type;
    EXPECT_EQ(got.data, o.data) << o.type;
  }

  for (const std::string type : {"vfat", "ext4", "iso9660"})
    EXPECT_TRUE(linux_settings::TypeMounted(s, type));
  for (const std::string type : {"exfat", "ntfs", "udf", "ext3", ""})
    EXPECT_FALSE(linux_settings::TypeMounted(s, type));
  // Default settings mount every type of the table, so the refusals above come from the file's own
  // mount list.
  for (const std::string& type : linux_volumes::FilesystemTypes())
    EXPECT_TRUE(linux_settings::TypeMounted({}, type));

  struct Device {
    std::string uuid, label, usb, serial;
    bool ignored;
  };
  // One match is enough to ignore a device, unlike a device section, where all given keys must
  // agree. The last row adds a character to the UUID, the label and the serial and changes the
  // last digit of the USB id, so a comparison by prefix would fail it. Empty values match nothing.
  const std::vector<Device> devices = {
      {"1234-ABCD", "STICK", "1111:2222", "S1", true},  // the UUID without regard to case
      {"5678-0000", "BACKUP", "1111:2222", "S1", true},
      {"5678-0000", "backup", "1111:2222", "S1", false},  // labels exactly
      {"5678-0000", "STICK", "0781:55ab", "S1", true},
      {"5678-0000", "STICK", "1111:2222", "XYZ", true},
      {"5678-0000", "STICK", "1111:2222", "xyz", false},
      {"", "", "", "", false},
      {"1234-ABCD-", "BACKUP2", "0781:55ac", "XYZ0", false},
  };
  for (const Device& d : devices) {
    EXPECT_EQ(linux_settings::Ignored(s, d.uuid, d.label, d.usb, d.serial), d.ignored)
        << d.uuid << " " << d.label << " " << d.usb << " " << d.serial;
    EXPECT_FALSE(linux_settings::Ignored({}, d.uuid, d.label, d.usb, d.serial));
  }
}

// The built daemon on the real machine, its folders under a test folder:
// a file that cannot be used stops it at the device count (whose line, as
// the daemon writes it, has no line end).
TEST(LinuxSettings, ADaemonWithABadFileSaysWhereAndEndsWithOne) {
  // Used here for its temporary folder; the daemon gets its machine from the environment of each
  // case.
  SimMachine scratch;
  std::string root = scratch.folder() + "/root";
  std::string file = root + "/etc/velmorand/machine.conf";
  std::filesystem::create_directories(root + "/etc/velmorand");
  WriteFile(file, "[mount]\ncolour = red\nfirst-letter = B\n");
  chmod(file.c_str(), 0644);
  // This file is never created. A settings file named outright must exist, so the second case
  // expects an error and not the defaults.
  std::string other = scratch.folder() + "/other.conf";
  struct Case {
    EnvChanges env;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{{"OS2_MACHINE", std::nullopt}, {"OS2_LINUX_ROOT", root}, {"OS2_LINUX_SETTINGS", std::nullopt}},
       "velmorand: " + file +
           ":2: unknown key colour in [mount]\r\n"
           "velmorand: " +
           file +
           ":3: first-letter: \"B\" is not a letter from D to Z\r\n"
           "ERROR: can`t query number devices, rc=13"},
      {{{"OS2_MACHINE", std::nullopt}, {"OS2_LINUX_ROOT", root}, {"OS2_LINUX_SETTINGS", other}},
       "velmorand: " + other +
           ": cannot be read: No such file or directory\r\n"
           "ERROR: can`t query number devices, rc=2"},
  };
  for (const Case& c : cases) {
    Daemon daemon(scratch, {"-s", "-n"}, c.env);
    // The daemon has to end by itself, and only then are its exit code and its whole output
    // settled.
    daemon.Wait();
    EXPECT_EQ(daemon.ExitCode(), 1);
    EXPECT_EQ(daemon.Stdout(), "");
    EXPECT_EQ(daemon.Stderr(), c.err);
  }
}

}  // namespace
