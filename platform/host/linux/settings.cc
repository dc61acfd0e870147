// SPDX-License-Identifier: MIT
// The Linux machine's settings file: read whole, handed to libinih line by
// line (so that every diagnostic can name its line), each value checked as
// it comes; then the predicates the volume manager asks.
#include "platform/host/linux/settings.h"

#include <fcntl.h>
#include <ini.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/host/instruments/host_calls.h"
#include "platform/host/kernel/accounts.h"
#include "platform/host/kernel/diagnostics.h"
#include "platform/host/kernel/drive_letter.h"
#include "platform/host/kernel/errno_codes.h"
#include "platform/host/linux/linux_root.h"
#include "platform/host/linux/state_files.h"

namespace linux_settings {

namespace {

// Far more than any sensible file; a bigger one is not ours.
constexpr off_t kLargestFile = 64 * 1024;

// Shared by two finders: TakeKey for a line with an empty key such as "= 5", and ParseSettings for
// the first line libinih itself refuses.
constexpr const char* kNotALine = "neither a [section] nor a key = value line";

struct Finding {
  int line = 0;
  std::string text;
  bool error = true;
};

// What one parse carries between libinih's calls.
struct Reading {
  // Borrowed from ParseSettings' caller, like settings below; neither is owned here.
  const std::string* text = nullptr;
  // Offset of the next unread byte. It may end one past the text's size, because NextLine steps
  // over a line feed that the last line may lack.
  std::size_t at = 0;
  int line = 0;  // the line libinih is at: the last one read
  LinuxSettings* settings = nullptr;
  std::vector<Finding> findings;
  std::map<std::string, int> firstLine;       // "section/key" of single values
  std::vector<int> blanked;                   // lines handed over empty
  // Also serves as the identity of a section: TakeDevice compares it with a device's own line to
  // tell a continued section from a second one of the same name.
  int sectionLine = 0;                        // the line of the last [section]
  std::vector<std::string> unknownSections;   // each warned of once
  // Runs parallel to settings->devices: TakeDevice appends to both together, so one index fits
  // both.
  std::vector<int> letterLines;               // of each [device]'s letter, 0 for none
  std::vector<std::string> repeatedSections;  // each reported once
};

// tolower is undefined for a negative char, so each byte goes through unsigned char first.
std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Bytes from 0x80 up pass, so UTF-8 labels are accepted. Without the cast a signed char would make
// them negative and they would count as control characters.
bool HasControl(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

bool HasSpaceOrControl(std::string_view text) {
  return HasControl(text) || text.find(' ') != std::string_view::npos;
}

// An empty text is refused explicitly, since all_of is true for an empty range.
bool IsHex(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
  });
}

// A value as the diagnostics show it: quoted, control bytes as \xNN.
std::string Shown(const std::string& value) {
  // Quotes and backslashes are escaped too, so the closing quote is unmistakable: a tab shows as
  // \x09, a quote as \x22.
  std::string out = "\"";
  for (unsigned char c : value) {
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') {
      static const char kHex[] = "0123456789ABCDEF";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Splits at each separator and keeps empty words, which lets callers tell a doubled separator from
// a single one: "a,,b" gives "a", "", "b", and "a," gives "a", "".
std::vector<std::string> Words(const std::string& value, char separator) {
  std::vector<std::string> words;
  std::size_t start = 0;
  // The test is <= so that a trailing separator still yields its empty last word; an empty value
  // yields one empty word.
  while (start <= value.size()) {
    std::size_t end = value.find(separator, start);
    if (end == std::string::npos) end = value.size();
    std::string word = value.substr(start, end - start);
    // Spaces around a separator are the writer's layout.
    std::size_t first = word.find_first_not_of(" \t");
    std::size_t last = word.find_last_not_of(" \t");
    words.push_back(first == std::string::npos ? "" : word.substr(first, last - first + 1));
    start = end + 1;
  }
  return words;
}

// Why a mount folder cannot be used, or nothing.
std::optional<std::string> FolderProblem(const std::string& folder) {
  // The checks build on each other: the first guards folder[0], and by the time the path is split
  // no space is left for Words to trim away unseen. "/mnt//x" splits into "mnt", "", "x" and is
  // refused for its empty part.
  if (folder.empty() || folder[0] != '/') return "is not an absolute path";
  if (folder == "/") return "is the root folder";
  if (HasSpaceOrControl(folder)) return "holds a space or a control character";
  if (folder.back() == '/') return "ends in /";
  for (const std::string& part : Words(folder.substr(1), '/')) {
    if (part.empty() || part == "." || part == "..") return "has an empty, . or .. part";
  }
  return std::nullopt;
}

// Only existence matters at this point, so the gid is dropped; MachineSettings looks it up again
// for the settings it keeps.
bool GroupExists(const std::string& name) {
  gid_t gid = 0;
  return FindGroup(name, &gid);
}

// A shape check made before the account lookup, so a malformed name gets its own message. Used for
// user names as well.
bool IsGroupName(const std::string& name) {
  return !name.empty() && name.size() <= 32 && name[0] != '-' &&
         std::all_of(name.begin(), name.end(), [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-' || c == '.';
         });
}

// Exactly four hex digits, a colon and four more, as in 0781:5567. The length is tested first,
// which keeps text[4] and both substr calls within range.
bool IsUsbId(const std::string& text) {
  return text.size() == 9 && text[4] == ':' && IsHex(text.substr(0, 4)) && IsHex(text.substr(5));
}

// Loose on purpose of form: short FAT serials such as 1234-ABCD pass as well as full UUIDs. At
// least one character must be other than a dash, which also refuses an empty value.
bool IsUuid(const std::string& text) {
  return text.size() <= 64 && std::any_of(text.begin(), text.end(), [](char c) { return c != '-'; }) &&
         std::all_of(text.begin(), text.end(),
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == '-'; });
}

// Why an option cannot be used for a type, or nothing.
std::optional<std::string> SettingProblem(const linux_volumes::Filesystem& row, const std::string& option) {
  // The general shape is judged first, so OptionProblem gets only options that are not empty and
  // hold no space or control character.
  if (option.empty()) return "is an empty option";
  if (HasSpaceOrControl(option)) return "holds a space or a control character";
  return linux_volumes::OptionProblem(row, option);
}

// "vfat exfat ...": the types a [types] line may name.
std::string TypeList() {
  std::string list;
  for (const std::string& type : linux_volumes::FilesystemTypes()) list += (list.empty() ? "" : " ") + type;
  return list;
}

// Files the finding under the line libinih is at. Findings about a section or the whole file are
// pushed directly with their own line instead.
void Report(Reading* r, const std::string& text, bool error = true) {
  r->findings.push_back({r->line, text, error});
}

// A key that takes one value: the second time it is a mistake.
bool FirstTime(Reading* r, const std::string& section, const std::string& name) {
  // emplace leaves an existing entry alone, so a third occurrence still names the first line.
  // Callers ask before checking the value, so even a refused value counts as given. Device keys
  // carry the full section name, which lets two devices each have a uuid.
  auto [it, fresh] = r->firstLine.emplace(section + "/" + name, r->line);
  if (!fresh) Report(r, name + " given twice (first on line " + std::to_string(it->second) + ")");
  return fresh;
}

// A drive letter from D to Z as a line gives it, "E" or "E:", any case: the
// letter, or 0.
char LetterOf(const std::string& value) {
  // Zero doubles as "no letter" in DeviceSection, so a refused value leaves the device without a
  // reservation.
  char c = ParseDriveLetter(value, DriveColon::kOptional);
  return c >= 'D' && c <= 'Z' ? c : 0;
}

// yes or no into *flag; false for anything else.
bool TakeYesNo(Reading* r, const std::string& name, const std::string& value, bool* flag);

// Each value is stored only after it passes its check. An unknown key is just a warning, so it
// does not cost the user the rest of the file.
void TakeMount(Reading* r, const std::string& name, const std::string& value) {
  LinuxSettings& s = *r->settings;
  if (name == "folder") {
    if (!FirstTime(r, "mount", name)) return;
    if (auto problem = FolderProblem(value)) return Report(r, name + ": " + Shown(value) + " " + *problem);
    s.mediaFolder = value;
  } else if (name == "group") {
    if (!FirstTime(r, "mount", name)) return;
    if (!IsGroupName(value)) return Report(r, name + ": " + Shown(value) + " is not a group name");
    // The name's shape is right but the system has no such group: an error here, so a mistyped
    // group is caught at reading and not at a later mount.
    if (!GroupExists(value)) return Report(r, name + ": there is no group " + Shown(value));
    s.mediaGroup = value;
  } else if (name == "first-letter") {
    if (!FirstTime(r, "mount", name)) return;
    char c = ParseDriveLetter(value, DriveColon::kOptional);
    if (c < 'D' || c > 'Z') return Report(r, name + ": " + Shown(value) + " is not a letter from D to Z");
    s.firstLetter = c;
  } else if (name == "read-only") {
    if (FirstTime(r, "mount", name)) (void)TakeYesNo(r, name, value, &s.readOnly);
  } else {
    Report(r, "unknown key " + name + " in [mount]", false);
  }
}

// Accepts types separated by spaces, tabs, commas or a mix. "vfat, exfat" is cut at the space into
// "vfat," and "exfat", then at the comma, and the empty piece left over is skipped.
void TakeTypes(Reading* r, const std::string& name, const std::string& value) {
  if (name != "mount") return Report(r, "unknown key " + name + " in [types]", false);
  if (!FirstTime(r, "types", name)) return;
  std::vector<std::string> types;
  std::string spaced = value;
  std::replace(spaced.begin(), spaced.end(), '\t', ' ');
  for (const std::string& word : Words(spaced, ' ')) {
    for (const std::string& type : Words(word, ',')) {
      if (type.empty()) continue;
      if (linux_volumes::FindFilesystem(type) == nullptr)
        return Report(r, name + ": " + Shown(type) + " is not one of " + TypeList());
      // A type named twice is kept once, at its first place, without a finding.
      if (std::find(types.begin(), types.end(), type) == types.end()) types.push_back(type);
    }
  }
  // Reached by an empty value or one of separators only; an empty list would mean that no type is
  // mounted.
  if (types.empty()) return Report(r, name + ": names no type");
  r->settings->mountedTypes = types;
}

// The key is a filesystem type, and its options are judged against that type's row. The list is
// stored only when every option passed, so one bad option stores none of them.
void TakeOptions(Reading* r, const std::string& name, const std::string& value) {
  const linux_volumes::Filesystem* row = linux_volumes::FindFilesystem(name);
  if (row == nullptr) return Report(r, "unknown key " + name + " in [options]", false);
  if (!FirstTime(r, "options", name)) return;
  // Empty: nothing over the table's defaults.
  std::vector<std::string> options;
  // An empty value must skip Words, which would return one empty word and have it refused as an
  // empty option. In a longer list such as "a,,b" the empty option is refused.
  if (!value.empty()) options = Words(value, ',');
  for (const std::string& option : options) {
    if (auto problem = SettingProblem(*row, option))
      return Report(r, name + ": " + Shown(option) + " " + *problem);
  }
  r->settings->options[name] = options;
}

// These keys may be repeated, so there is no FirstTime here: each line adds one more entry to its
// list.
void TakeIgnore(Reading* r, const std::string& name, const std::string& value) {
  LinuxSettings& s = *r->settings;
  if (name == "uuid") {
    if (!IsUuid(value)) return Report(r, name + ": " + Shown(value) + " is not a filesystem UUID");
    s.ignoredUuids.push_back(value);
  } else if (name == "label") {
    if (value.empty() || HasControl(value)) return Report(r, name + ": " + Shown(value) + " is not a label");
    s.ignoredLabels.push_back(value);
  } else if (name == "usb") {
    if (!IsUsbId(value)) {
      return Report(r, name + ": " + Shown(value) + " is not a USB vendor:product such as 0781:5567");
    }
    // Stored in lower case because Ignored lowers the device's id before comparing. UUIDs are kept
    // as written and lowered at the comparison.
    s.ignoredUsb.push_back(Lower(value));
  } else if (name == "serial") {
    if (value.empty() || HasControl(value)) return Report(r, name + ": " + Shown(value) + " is not a serial");
    s.ignoredSerials.push_back(value);
  } else {
    Report(r, "unknown key " + name + " in [ignore]", false);
  }
}

bool UserExists(const std::string& name) {
  UserAccount user;
  return FindUser(name, &user);
}

// yes or no into *flag; false for anything else.
bool TakeYesNo(Reading* r, const std::string& name, const std::string& value, bool* flag) {
  // Only these exact lower-case words count; "Yes", "1" or "true" are refused and *flag keeps its
  // earlier value.
  if (value != "yes" && value != "no") {
    Report(r, name + ": " + Shown(value) + " is neither yes nor no");
    return false;
  }
  *flag = value == "yes";
  return true;
}

void TakeHooks(Reading* r, const std::string& name, const std::string& value) {
  LinuxSettings& s = *r->settings;
  if (name == "run") {
    if (FirstTime(r, "hooks", name)) (void)TakeYesNo(r, name, value, &s.hooksRun);
  } else if (name == "user") {
    if (!FirstTime(r, "hooks", name)) return;
    // A user name has the shape of a group name.
    if (!IsGroupName(value)) return Report(r, name + ": " + Shown(value) + " is not a user name");
    if (!UserExists(value)) return Report(r, name + ": there is no user " + Shown(value));
    s.hooksUser = value;
  } else if (name == "time-limit") {
    if (!FirstTime(r, "hooks", name)) return;
    // At most four digits, so stoi can neither throw nor overflow. Anything else becomes 0 and
    // fails the same range test: "0060" gives 60, while "3601", "-5" and "" are refused.
    bool digits =
        !value.empty() && value.size() <= 4 && value.find_first_not_of("0123456789") == std::string::npos;
    int seconds = digits ? std::stoi(value) : 0;
    if (seconds < 1 || seconds > 3600) {
      return Report(r, name + ": " + Shown(value) + " is not a number of seconds from 1 to 3600");
    }
    s.hooksTimeLimit = seconds;
  } else if (name == "folder") {
    if (!FirstTime(r, "hooks", name)) return;
    if (auto problem = FolderProblem(value)) return Report(r, name + ": " + Shown(value) + " " + *problem);
    s.hooksFolder = value;
  } else {
    Report(r, "unknown key " + name + " in [hooks]", false);
  }
}

// Unlike a group name, a device's name may begin with a dash, since it is only looked up in these
// settings and not among the accounts.
bool IsSectionName(const std::string& name) {
  return !name.empty() && name.size() <= 32 && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-' || c == '.';
  });
}

// Whether an option may be laid over the options of every type: a device's
// section is read before its type is known.
std::optional<std::string> DeviceOptionProblem(const std::string& option) {
  // The option must suit every known type, and the first type that refuses it is named. A fault of
  // the option itself, such as an embedded space, would fail for any type, so then no type is
  // added.
  for (const std::string& type : linux_volumes::FilesystemTypes()) {
    if (auto problem = SettingProblem(*linux_volumes::FindFilesystem(type), option))
      return *problem + (option.empty() || HasSpaceOrControl(option) ? "" : " for " + type);
  }
  return std::nullopt;
}

// Called once per key, so a [device NAME] section is built up over several calls, found again by
// its name. A header with no keys below it leaves no device behind.
void TakeDevice(Reading* r, const std::string& section, const std::string& name, const std::string& value) {
  // "device " is 7 characters: "device stick" gives "stick", while a bare "device" is shorter and
  // gives the empty name that is refused next.
  std::string deviceName = section.size() > 7 ? section.substr(7) : "";
  if (!IsSectionName(deviceName)) {
    if (std::find(r->repeatedSections.begin(), r->repeatedSections.end(), section) ==
        r->repeatedSections.end()) {
      r->repeatedSections.push_back(section);
      // Filed under the header's line, as the mistake is in the header. The section is remembered
      // so that its other keys do not repeat the message.
      r->findings.push_back(
          {r->sectionLine, "[" + section + "] is not [device NAME], a NAME of letters, digits, _, - and ."});
    }
    return;
  }
  LinuxSettings& s = *r->settings;
  auto it = std::find_if(s.devices.begin(), s.devices.end(),
                         [&deviceName](const DeviceSection& d) { return d.name == deviceName; });
  // The first key of a new section creates its entry. push_back can move the vector's storage, so
  // the iterator is taken again afterwards.
  if (it == s.devices.end()) {
    DeviceSection fresh;
    fresh.name = deviceName;
    fresh.line = r->sectionLine;
    s.devices.push_back(fresh);
    r->letterLines.push_back(0);
    it = s.devices.end() - 1;
  } else if (it->line != r->sectionLine) {
    // Same name under another header: none of its keys are merged into the first section, and the
    // finding is made once, however many keys follow.
    if (std::find(r->repeatedSections.begin(), r->repeatedSections.end(), section) ==
        r->repeatedSections.end()) {
      r->repeatedSections.push_back(section);
      r->findings.push_back({r->sectionLine,
                             "[" + section + "] given twice (first on line " + std::to_string(it->line) + ")",
                             true});
    }
    return;
  }
  DeviceSection& d = *it;
  if (!FirstTime(r, section, name)) return;
  if (name == "uuid") {
    if (!IsUuid(value)) return Report(r, name + ": " + Shown(value) + " is not a filesystem or LUKS UUID");
    d.uuid = value;
  } else if (name == "label") {
    if (value.empty() || HasControl(value)) return Report(r, name + ": " + Shown(value) + " is not a label");
    d.label = value;
  } else if (name == "usb") {
    if (!IsUsbId(value)) {
      return Report(r, name + ": " + Shown(value) + " is not a USB vendor:product such as 0781:5567");
    }
    d.usb = Lower(value);
  } else if (name == "serial") {
    if (value.empty() || HasControl(value)) return Report(r, name + ": " + Shown(value) + " is not a serial");
    d.serial = value;
  } else if (name == "letter") {
    // Only the range is checked now. Comparing it with the first letter and with other devices
    // waits for JudgeDevices, when the whole file is known.
    d.letter = LetterOf(value);
    if (d.letter == 0) return Report(r, name + ": " + Shown(value) + " is not a letter from D to Z");
    // The iterator's distance from the start is the device's index, which picks its slot in the
    // parallel vector.
    r->letterLines[static_cast<std::size_t>(it - s.devices.begin())] = r->line;
  } else if (name == "read-only") {
    (void)TakeYesNo(r, name, value, &d.readOnly);
  } else if (name == "ignore") {
    (void)TakeYesNo(r, name, value, &d.ignore);
  } else if (name == "options") {
    // Built aside and stored last, so a refused option leaves the device's list untouched. An
    // empty value gives an empty list.
    std::vector<std::string> options;
    if (!value.empty()) options = Words(value, ',');
    for (const std::string& option : options) {
      if (auto problem = DeviceOptionProblem(option))
        return Report(r, name + ": " + Shown(option) + " " + *problem);
    }
    d.options = options;
  } else if (name == "key") {
    // The path's form follows the same rules as a folder's; whether anything exists there is not
    // looked at.
    if (auto problem = FolderProblem(value)) return Report(r, name + ": " + Shown(value) + " " + *problem);
    d.key = value;
  } else {
    Report(r, "unknown key " + name + " in [device]", false);
  }
}

// What only the whole file shows of its [device] sections: one that matches
// nothing, two that reserve one letter, a letter below the first one given.
void JudgeDevices(Reading* r) {
  // Must run after the last line is parsed: [mount] may come below the devices, so firstLetter is
  // not settled earlier.
  const LinuxSettings& s = *r->settings;
  for (std::size_t i = 0; i < s.devices.size(); i++) {
    const DeviceSection& d = s.devices[i];
    if (d.uuid.empty() && d.label.empty() && d.usb.empty() && d.serial.empty())
      r->findings.push_back(
          {d.line, "[device " + d.name + "] matches no device: give uuid, label, usb or serial"});
    if (d.letter == 0) continue;
    int line = r->letterLines[i];
    std::string shown = std::string(1, d.letter) + ":";
    // With first-letter = F, a device asking for E is an error, reported on its letter line and
    // not on its header.
    if (d.letter < s.firstLetter) {
      r->findings.push_back(
          {line, "letter: " + shown + " is below the first letter " + std::string(1, s.firstLetter) + ":"});
    }
    // Looks only at earlier sections and stops at the first clash, so each pair is reported once,
    // at the later one. If three devices ask for E, the second and the third both name the first.
    for (std::size_t j = 0; j < i; j++) {
      if (s.devices[j].letter != d.letter) continue;
      r->findings.push_back({line, "letter: " + shown + " is reserved by [device " + s.devices[j].name +
                                       "] too (line " + std::to_string(r->letterLines[j]) + ")"});
      break;
    }
  }
}

void TakeUdisks(Reading* r, const std::string& name, const std::string& value) {
  if (name != "hint") return Report(r, "unknown key " + name + " in [udisks]", false);
  if (FirstTime(r, "udisks", name)) (void)TakeYesNo(r, name, value, &r->settings->udisksHint);
}

// libinih's handler, called for each key with the section it stands in; user is the Reading that
// ParseSettings passed. It hands the key to its section's function, and the order of the tests
// matters: the key and section names are vetted before any message prints them unquoted.
int TakeKey(void* user, const char* section, const char* name, const char* value) {
  auto* r = static_cast<Reading*>(user);
  std::string s = section;
  std::string n = name;
  std::string v = value == nullptr ? "" : value;
  if (n.empty()) {
    Report(r, kNotALine);
  } else if (HasControl(n) || HasControl(s)) {
    // Names with control bytes are caught ahead of the section functions, which put the key into
    // their messages as it is; here both are escaped by Shown.
    Report(r, "unknown key " + Shown(n) + " in [" + Shown(s) + "]", false);
  } else if (s == "mount") {
    TakeMount(r, n, v);
  } else if (s == "types") {
    TakeTypes(r, n, v);
  } else if (s == "options") {
    TakeOptions(r, n, v);
  } else if (s == "ignore") {
    TakeIgnore(r, n, v);
  } else if (s == "hooks") {
    TakeHooks(r, n, v);
  } else if (s == "udisks") {
    TakeUdisks(r, n, v);
  } else if (s == "device" || s.starts_with("device ")) {
    TakeDevice(r, s, n, v);
  } else if (s.empty()) {
    // Keys above the first header have an empty section name and would otherwise be reported as an
    // unknown section.
    Report(r, "unknown key " + n + " outside a section", false);
  } else if (std::find(r->unknownSections.begin(), r->unknownSections.end(), s) == r->unknownSections.end()) {
    // A misspelt section is one mistake, not one per key below it.
    r->unknownSections.push_back(s);
    // Points at the header, where the misspelling is, and not at the key that brought it to light.
    r->findings.push_back({r->sectionLine, "unknown section [" + s + "]", false});
  }
  return 1;  // our own findings are kept above; libinih's count syntax only
}

// fgets for libinih over the text in memory, one line a call. A line that
// does not fit its buffer, or holds a NUL, is handed over empty and reported,
// so that libinih's line count stays ours.
char* NextLine(char* buffer, int size, void* stream) {
  // Runs before TakeKey sees the line, so r->line and r->sectionLine are already up to date when a
  // key is reported. Each call consumes exactly one line of the text.
  auto* r = static_cast<Reading*>(stream);
  const std::string& text = *r->text;
  // A null return ends the parse. The size test keeps the subtraction for room below from wrapping
  // round.
  if (r->at >= text.size() || size < 3) return nullptr;
  std::size_t end = text.find('\n', r->at);
  if (end == std::string::npos) end = text.size();
  std::string_view line(text.data() + r->at, end - r->at);
  r->at = end + 1;
  r->line++;
  std::string_view start = line;
  // Only this view skips a UTF-8 byte order mark, so that a header on the first line is still
  // seen; the line itself is handed on with the mark.
  if (r->line == 1 && start.starts_with("\xEF\xBB\xBF")) start.remove_prefix(3);
  std::size_t first = start.find_first_not_of(" \t");
  // Noted before the length check, so a header too long to hand over still moves sectionLine.
  if (first != std::string_view::npos && start[first] == '[') r->sectionLine = r->line;
  // Room for a CR, the line feed and the NUL.
  auto room = static_cast<std::size_t>(size) - 3;
  if (line.size() > room || line.find('\0') != std::string_view::npos) {
    // With a buffer of 200 bytes, room is 197: a line of 197 bytes goes through and one of 198 is
    // reported.
    Report(r, line.size() > room ? "line longer than " + std::to_string(room) + " bytes"
                                 : "line holds a NUL byte");
    r->blanked.push_back(r->line);
    line = {};
  }
  // The line feed is always written, even if the text's last line had none, so libinih never takes
  // a line for a part of a longer one.
  line.copy(buffer, line.size());
  buffer[line.size()] = '\n';
  buffer[line.size() + 1] = '\0';
  return buffer;
}

// The result of one reading, kept for the process along with its return code. lock guards all the
// other members.
struct CachedSettings {
  std::mutex lock;
  bool read = false;
  std::string fileName;
  APIRET rc = NO_ERROR;
  LinuxSettings settings;
};
CachedSettings cached;

}  // namespace

// An empty variable counts as unset. The root is taken as written, since this name appears in
// every problem shown to the user.
std::string SettingsFileName() {
  const char* file = std::getenv("OS2_LINUX_SETTINGS");
  if (file != nullptr && *file != '\0') return file;
  return LinuxRootAsWritten() + kSettingsFile;
}

// Must apply the same test as SettingsFileName: the default file is optional, but a file the user
// named has to exist.
bool SettingsFileMayBeMissing() {
  const char* named = std::getenv("OS2_LINUX_SETTINGS");
  return named == nullptr || *named == '\0';
}

// Findings are gathered first and turned into problems at the end, so one run reports every
// mistake it can. Problems are appended, never cleared. True means that *settings holds the file's
// values; false, that it holds the defaults.
bool ParseSettings(const std::string& fileName, const std::string& text, LinuxSettings* settings,
                   std::vector<Problem>* problems) {
  *settings = LinuxSettings();
  Reading r;
  r.text = &text;
  r.settings = settings;
  // An indented line is a line like any other, never the rest of the one
  // above: a key indented under its section means what it says.
  ini_allow_multiline = false;
  int syntax = ini_parse_stream(NextLine, &r, TakeKey, &r);
  // Runs even when the parse had errors, so mistakes between sections show up in the same run.
  JudgeDevices(&r);
  // libinih names the first line it could not read; ours are reported.
  if (syntax > 0 && std::find(r.blanked.begin(), r.blanked.end(), syntax) == r.blanked.end()) {
    // libinih returns only the number of the first line it refused, so at most one such line is
    // reported in a run.
    r.findings.push_back({syntax, kNotALine, true});
  } else if (syntax < 0) {
    r.findings.push_back({0, "cannot be parsed", true});
  }
  // JudgeDevices and the syntax check add findings out of order. A stable sort puts them in line
  // order and keeps the order of those on one line.
  std::stable_sort(r.findings.begin(), r.findings.end(),
                   [](const Finding& a, const Finding& b) { return a.line < b.line; });
  bool usable = true;
  for (const Finding& f : r.findings) {
    problems->push_back({fileName + ":" + std::to_string(f.line) + ": " + f.text, f.error});
    usable = usable && !f.error;
  }
  // Values that passed were already stored during the parse; they are dropped so that a faulty
  // file is never applied in part.
  if (!usable) *settings = LinuxSettings();
  return usable;
}

// Opens first and then judges the open descriptor with fstat, so the checks hold for the very file
// that is read, even if its name is given to another meanwhile. Each failure returns with the
// defaults in *settings and a problem that names the file.
APIRET ReadSettings(const std::string& fileName, bool missingIsDefault, LinuxSettings* settings,
                    std::vector<Problem>* problems) {
  *settings = LinuxSettings();
  // Not blocking: a FIFO put in its place must not hold the machine.
  int fd = host::open(fileName.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    // errno is saved before the message is built, as the string work may change it.
    int error = errno;
    // Only a file that is not there counts as missing; one that exists but cannot be opened is a
    // problem even under the default name.
    if (error == ENOENT && missingIsDefault) return NO_ERROR;
    problems->push_back({fileName + ": cannot be read: " + std::strerror(error)});
    return ErrnoToApiret(error);
  }
  // Closes the descriptor on every return below. It holds the address of fd, which is declared
  // earlier and so outlives it.
  std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { close(*f); });
  struct stat st;
  if (host::fstat(fd, &st) != 0) {
    int error = errno;
    problems->push_back({fileName + ": cannot be read: " + std::strerror(error)});
    return ErrnoToApiret(error);
  }
  if (!S_ISREG(st.st_mode)) {
    problems->push_back({fileName + ": is not a regular file"});
    return ERROR_INVALID_DATA;
  }
  // What says where the machine mounts, and with which options, must be
  // root's word alone.
  if (st.st_uid != 0 && st.st_uid != geteuid()) {
    problems->push_back({fileName + ": belongs to another user (uid " + std::to_string(st.st_uid) + ")"});
    return ERROR_ACCESS_DENIED;
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    problems->push_back({fileName + ": can be written by its group or by others"});
    return ERROR_ACCESS_DENIED;
  }
  // A quick refusal by the size fstat gave; exactly 65536 bytes still pass. The file may grow
  // after this, so the read below has its own limit.
  if (st.st_size > kLargestFile) {
    problems->push_back({fileName + ": larger than " + std::to_string(kLargestFile) + " bytes"});
    return ERROR_INVALID_DATA;
  }
  std::string text;
  int error = linux_volumes::ReadToEnd(fd, &text, static_cast<std::size_t>(kLargestFile));
  if (error != 0 && error != EFBIG) {
    problems->push_back({fileName + ": cannot be read: " + std::strerror(error)});
    return ErrnoToApiret(error);
  }
  if (error == EFBIG) {
    problems->push_back({fileName + ": larger than " + std::to_string(kLargestFile) + " bytes"});
    return ERROR_INVALID_DATA;
  }
  return ParseSettings(fileName, text, settings, problems) ? NO_ERROR : ERROR_INVALID_DATA;
}

// Reads the file at the first call and answers from memory afterwards, failures included: a bad
// file returns the same code each time, but its problems are written once. A later edit of the
// file goes unnoticed while its name stays the same.
APIRET MachineSettings(LinuxSettings* settings) {
  std::string fileName = SettingsFileName();
  // Held during the reading too, so threads that come at the same time wait for one result and do
  // not each read and report.
  std::lock_guard<std::mutex> guard(cached.lock);
  // The name is compared because the environment may change within a process; a new name brings a
  // fresh reading.
  if (!cached.read || cached.fileName != fileName) {
    std::vector<Problem> problems;
    cached.rc = ReadSettings(fileName, SettingsFileMayBeMissing(), &cached.settings, &problems);
    // Found once for the settings in force, by the rule that checked the file's group.
    gid_t gid = 0;
    // Group 0 stands in when the lookup fails, which includes a group removed between the two
    // lookups.
    cached.settings.mediaGroupId = FindGroup(cached.settings.mediaGroup, &gid) ? gid : 0;
    for (const Problem& p : problems) Diagnostic(p.text, p.error ? Priority::kError : Priority::kWarning);
    cached.fileName = fileName;
    cached.read = true;
  }
  *settings = cached.settings;
  return cached.rc;
}

// One matching fact is enough, unlike MatchingDevice, where all the given keys must agree. UUIDs
// and USB ids are compared without regard to case, labels and serials exactly.
bool Ignored(const LinuxSettings& settings, const std::string& uuid, const std::string& label,
             const std::string& vendorProduct, const std::string& serial) {
  auto has = [](const std::vector<std::string>& list, const std::string& fact) {
    // An unknown fact arrives empty and must match nothing.
    return !fact.empty() && std::find(list.begin(), list.end(), fact) != list.end();
  };
  std::string lowerUuid = Lower(uuid);
  bool uuidIgnored =
      !uuid.empty() && std::any_of(settings.ignoredUuids.begin(), settings.ignoredUuids.end(),
                                   [&](const std::string& u) { return Lower(u) == lowerUuid; });
  return uuidIgnored || has(settings.ignoredLabels, label) ||
         has(settings.ignoredUsb, Lower(vendorProduct)) || has(settings.ignoredSerials, serial);
}

// The first match in file order wins, so a narrow section has to stand above a broader one. With
// usb and serial both given, a stick of the right model but another serial is passed over. The
// pointer leads into settings.devices and is good only while that vector lives unchanged.
const DeviceSection* MatchingDevice(const LinuxSettings& settings, const std::string& uuid,
                                    const std::string& label, const std::string& vendorProduct,
                                    const std::string& serial) {
  // A key not given matches anything; one given, only that fact.
  auto matches = [](const std::string& wanted, const std::string& fact) {
    return wanted.empty() || wanted == fact;
  };
  for (const DeviceSection& d : settings.devices) {
    // Without any key, every comparison below would hold and the section would claim every device.
    if (d.uuid.empty() && d.label.empty() && d.usb.empty() && d.serial.empty()) continue;
    if (matches(Lower(d.uuid), Lower(uuid)) && matches(d.label, label) &&
        matches(d.usb, Lower(vendorProduct)) && matches(d.serial, serial))
      return &d;
  }
  return nullptr;
}

// The name is compared exactly, case included. As with MatchingDevice, the pointer belongs to
// settings and must not outlive it.
const DeviceSection* DeviceNamed(const LinuxSettings& settings, const std::string& name) {
  for (const DeviceSection& d : settings.devices) {
    if (d.name == name) return &d;
  }
  return nullptr;
}

// One bit a letter, A being bit 0: devices with D and F give 0x28 (bits 3 and 5). Letters are 0 or
// D to Z, so the shift stays at 25 or below.
std::uint32_t ReservedLetters(const LinuxSettings& settings) {
  std::uint32_t letters = 0;
  for (const DeviceSection& d : settings.devices) {
    if (d.letter != 0) letters |= 1u << (d.letter - 'A');
  }
  return letters;
}

bool TypeMounted(const LinuxSettings& settings, const std::string& type) {
  return std::find(settings.mountedTypes.begin(), settings.mountedTypes.end(), type) !=
         settings.mountedTypes.end();
}

// Returns what MachineSettings looked up and does no lookup itself; ParseSettings and ReadSettings
// do not fill this field from the group's name.
unsigned MediaGroupId(const LinuxSettings& settings) {
  return settings.mediaGroupId;
}

}  // namespace linux_settings
