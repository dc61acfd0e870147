// SPDX-License-Identifier: MIT
// The Linux machine's settings: how it treats the media it mounts, from one
// INI file read with libinih. The daemon's own switches stay its command
// line. The file is read once per process (again only when another file is
// in force, as when a test moves OS2_LINUX_ROOT); its warnings and errors go
// to standard error as "velmorand: FILE:LINE: ...".
//
//   [mount]   folder = /media/velmorand   group = plugdev   first-letter = D   read-only = no
//   [types]   mount = vfat exfat ntfs ext2 ext3 ext4 iso9660 udf
//   [options] TYPE = OPTION,OPTION...      (over the table's defaults)
//   [ignore]  uuid = ...  label = ...  usb = VVVV:PPPP  serial = ...  (one a line, repeatable)
//   [hooks]   run = yes   user = nobody   time-limit = 60   folder = /etc/velmorand/hooks.d
//   [udisks]  hint = yes
//   [device NAME]  uuid = ...  label = ...  usb = VVVV:PPPP  serial = ...  (what it matches)
//                  letter = X  read-only = yes  options = ...  ignore = yes  key = FILE
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/host/linux/filesystems.h"
#include "platform/os2def.h"

namespace linux_settings {

// The file the machine reads: OS2_LINUX_SETTINGS when that test setting is
// set and not empty, else this under OS2_LINUX_ROOT.
inline constexpr const char* kSettingsFile = "/etc/velmorand/machine.conf";
std::string SettingsFileName();
// Whether that file may be missing (then the defaults hold): only at the
// default place, not when OS2_LINUX_SETTINGS names it.
bool SettingsFileMayBeMissing();

// A [device NAME] section: the device it matches (every key given must
// match) and what that device gets. The first section that matches wins.
struct DeviceSection {
  std::string name;
  int line = 0;        // of its [device NAME] line
  std::string uuid;    // compared without case; for a LUKS volume its header's
  std::string label;   // exact
  std::string usb;     // "0781:5567", lower case
  std::string serial;  // exact
  char letter = 0;     // reserved for it alone, D to Z; 0 for none
  bool readOnly = false;
  bool ignore = false;
  std::vector<std::string> options;  // laid over its type's [options]
  std::string key;                   // the key file of a LUKS volume
};

struct LinuxSettings {
  // Drive X: is mounted at mediaFolder/X, with OS2_LINUX_ROOT put before it.
  std::string mediaFolder = "/media/velmorand";
  // The group whose members use the media. A group the file names existed
  // when it was read; the default may be missing (then root's group alone).
  std::string mediaGroup = "plugdev";
  // Its id, found once as MachineSettings reads the file; 0 (root's group
  // alone) when there is no such group.
  unsigned mediaGroupId = 0;
  char firstLetter = 'D';
  // Every volume mounted read-only.
  bool readOnly = false;
  // The types given letters and mounted; a volume of a known type left out
  // is left alone (a type without a row in the table still gets a letter).
  std::vector<std::string> mountedTypes = linux_volumes::FilesystemTypes();
  // The file's options per type, in its order, checked against the
  // filesystem table: none undoes a forced one, none is a word only fstab or
  // mount(8) knows.
  std::map<std::string, std::vector<std::string>> options;
  // Devices left alone: no letter, no mount.
  std::vector<std::string> ignoredUuids;    // as written; compared without case
  std::vector<std::string> ignoredLabels;   // exact
  std::vector<std::string> ignoredUsb;      // "0781:5567", lower case
  std::vector<std::string> ignoredSerials;  // exact
  // The programs run after each mount and release: whether, as whom (root
  // only when the file says so), for how long at most, and from where:
  // empty for /etc/velmorand/hooks.d with OS2_LINUX_ROOT put before it.
  bool hooksRun = true;
  std::string hooksUser = "nobody";
  int hooksTimeLimit = 60;  // seconds
  std::string hooksFolder;
  // Whether udisks2 is told, while the daemon runs, that the daemon's
  // devices are not for it to mount (the package's udev rule).
  bool udisksHint = true;
  // The [device NAME] sections, in the file's order.
  std::vector<DeviceSection> devices;
};

// What is wrong in a file: "FILE:LINE: ..." (or "FILE: ..." for the file
// itself). An error makes the file unusable; a warning (an unknown section
// or key) does not.
struct Problem {
  std::string text;
  bool error = true;
  bool operator==(const Problem&) const = default;
};

// Reads text as the settings file fileName: each warning and each error
// goes to problems, in line order. False when a value cannot be used.
bool ParseSettings(const std::string& fileName, const std::string& text, LinuxSettings* settings,
                   std::vector<Problem>* problems);

// Reads the file: no file at the default place means the defaults. The file
// must be a regular file that only root (or the user running the machine)
// can change. NO_ERROR, or the device count's code when it cannot be used:
// ERROR_INVALID_DATA for its contents, ERROR_ACCESS_DENIED for its rights.
APIRET ReadSettings(const std::string& fileName, bool missingIsDefault, LinuxSettings* settings,
                    std::vector<Problem>* problems);

// The settings in force (the defaults when they cannot be used), read and
// their problems written on first use (errors at the journal's priority
// err, warnings at warning); the code of ReadSettings.
APIRET MachineSettings(LinuxSettings* settings);

// The media group's id, as MachineSettings found it; 0 (root's alone) when
// no such group exists.
unsigned MediaGroupId(const LinuxSettings& settings);

// Whether a volume is to be left alone: by its filesystem's UUID or label,
// its USB device's vendor:product or serial. Empty facts match nothing.
bool Ignored(const LinuxSettings& settings, const std::string& uuid, const std::string& label,
             const std::string& vendorProduct, const std::string& serial);

// The first [device] section that matches a device, or nullptr: every key it
// gives matches (a UUID without case), and it gives one at least.
const DeviceSection* MatchingDevice(const LinuxSettings& settings, const std::string& uuid,
                                    const std::string& label, const std::string& vendorProduct,
                                    const std::string& serial);
// The section of that name, or nullptr.
const DeviceSection* DeviceNamed(const LinuxSettings& settings, const std::string& name);
// Bit n for letter 'A'+n of every letter a section reserves.
std::uint32_t ReservedLetters(const LinuxSettings& settings);

// Whether volumes of a libblkid type get a letter and a mount.
bool TypeMounted(const LinuxSettings& settings, const std::string& type);

}  // namespace linux_settings
