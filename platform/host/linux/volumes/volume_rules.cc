// SPDX-License-Identifier: MIT
// The volume manager's decisions: pure functions over recorded properties.
#include "platform/host/linux/volumes/volume_rules.h"

#include <sys/sysmacros.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace linux_volumes {

namespace {

// Turns what is known of devices and mounts into letters, keys and table text, keeping no state
// between calls. A volume's identity and device key are the strings Remember files a letter under
// and AssignLetters looks up, walking the list from its newest end. Both tables share one line
// format: the formatters escape what the parsers split and unescape, so the two sides must change
// together. LetterOfMountPoint ties a mount path to its letter, both when the drive table is
// parsed and when StackOf sorts the mount table around one entry.
constexpr const char* kDriveTableHeader = "velmorand-drives 1";
constexpr const char* kRememberedHeader = "velmorand-letters 1";

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Fields are separated by single spaces; bytes that would break a line or a
// field, and '%' itself, are written as %XX.
std::string Escape(const std::string& field) {
  std::string out;
  // Read as unsigned char, so that bytes from 0x80 up, as in UTF-8 names, don't compare as
  // negative and are kept as they are. "MY DISK" becomes "MY%20DISK".
  for (unsigned char c : field) {
    if (c <= ' ' || c == '%' || c == 0x7f) {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Takes upper case alone, which is what Escape writes: "%2f" is refused, "%2F" is read.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// False on a cut or malformed escape and also on an empty result, so a required field can't be
// blank. After a failure out may hold the part read so far.
bool Unescape(const std::string& field, std::string* out) {
  out->clear();
  for (std::size_t i = 0; i < field.size(); i++) {
    if (field[i] != '%') {
      *out += field[i];
      continue;
    }
    if (i + 2 >= field.size()) return false;
    int high = HexDigit(field[i + 1]);
    int low = HexDigit(field[i + 2]);
    if (high < 0 || low < 0) return false;
    *out += static_cast<char>(high * 16 + low);
    // With the loop's own step this passes all three characters of the escape.
    i += 2;
  }
  return !out->empty();
}

// A final newline adds no empty line, and a last line without one is still returned. Blank lines
// in between come back as empty strings.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Gives at least one field and keeps empty ones: "a  b" gives "a", "" and "b". A doubled or
// trailing space thus reaches the parsers as an empty field, which they refuse.
std::vector<std::string> SplitFields(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  while (true) {
    std::size_t end = line.find(' ', start);
    fields.push_back(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return fields;
    start = end + 1;
  }
}

// Compares with StateName's own words, so reading and writing can't drift apart. kElsewhere is not
// among the states tried, so a table line with "elsewhere" is refused.
bool ParseState(const std::string& name, VolumeState* state) {
  for (VolumeState s :
       {VolumeState::kMounted, VolumeState::kDirty, VolumeState::kFailed, VolumeState::kUnmounted}) {
    if (name == StateName(s)) {
      *state = s;
      return true;
    }
  }
  return false;
}

bool IsDriveLetter(const std::string& field) {
  return field.size() == 1 && field[0] >= kFirstLetter && field[0] <= kLastLetter;
}

}  // namespace

const char* StateName(VolumeState state) {
  switch (state) {
    case VolumeState::kMounted: return "mounted";
    case VolumeState::kDirty: return "dirty";
    case VolumeState::kFailed: return "failed";
    case VolumeState::kUnmounted: return "unmounted";
    case VolumeState::kElsewhere: return "elsewhere";
  }
  return "failed";
}

// Compares run by run, and the first pair of runs that differs decides. For sdb10 and sdb2 the run
// "sdb" is equal, then "10" is longer than "2", so sdb2 comes first.
bool DeviceNameLess(const std::string& a, const std::string& b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    bool digits = IsDigit(a[i]);
    // Can decide only at the first character, since after equal runs both names go on with the
    // other kind. That sdb1 comes before sdba follows from the run lengths below, 3 against 4.
    if (digits != IsDigit(b[j])) return digits;  // a number before letters, as sdb < sdb1 < sdba
    std::size_t endA = i;
    std::size_t endB = j;
    while (endA < a.size() && IsDigit(a[endA]) == digits) endA++;
    while (endB < b.size() && IsDigit(b[endB]) == digits) endB++;
    std::string runA = a.substr(i, endA - i);
    std::string runB = b.substr(j, endB - j);
    // The digits are never converted, so a long number can't overflow. A run of zeros alone
    // becomes empty and sorts before every other number.
    if (digits) {
      // Numbers without their leading zeros compare by length, then digits.
      runA.erase(0, std::min(runA.find_first_not_of('0'), runA.size()));
      runB.erase(0, std::min(runB.find_first_not_of('0'), runB.size()));
    }
    if (runA.size() != runB.size()) return runA.size() < runB.size();
    if (runA != runB) return runA < runB;
    i = endA;
    j = endB;
  }
  // One name has ended and the other may go on: sdb has 0 characters left, sdb1 has 1, so sdb
  // comes first.
  if ((a.size() - i) != (b.size() - j)) return a.size() - i < b.size() - j;
  return a < b;  // equal in natural order (sdb01, sdb1): still a strict order
}

// Without a UUID, two filesystems of the same label and size get the same identity, such as
// "LABEL=STICK,SIZE=1024".
std::string VolumeIdentity(const std::string& uuid, const std::string& label, std::uint64_t sizeBytes) {
  if (!uuid.empty()) return "UUID=" + uuid;
  return "LABEL=" + label + ",SIZE=" + std::to_string(sizeBytes);
}

// ParseRemembered accepts a device only with one of these two prefixes, so a new kind of key must
// be added there too.
std::string DeviceKey(const std::string& serial, const std::string& portPath) {
  if (!serial.empty()) return "SERIAL=" + serial;
  if (!portPath.empty()) return "PORT=" + portPath;
  return "";
}

// The result runs parallel to identities. All remembered letters are settled before any free one
// is handed out, so an unknown volume can't take a letter that a later one remembers: with D
// remembered for the second of two volumes and nothing taken, the second gets D and the first E.
// taken is a copy, so the caller's mask doesn't change.
std::vector<char> AssignLetters(const std::vector<std::string>& identities, std::uint32_t taken,
                                const std::vector<RememberedLetter>& remembered,
                                const std::vector<std::string>& devices, char firstLetter) {
  std::vector<char> letters(identities.size(), '\0');
  firstLetter = std::max(firstLetter, kFirstLetter);
  auto isFree = [&taken, firstLetter](char letter) {
    // The range is tested before the shift, which keeps the shift count between 3 and 25 whatever
    // letter an entry holds.
    return letter >= firstLetter && letter <= kLastLetter && ((taken >> (letter - 'A')) & 1) == 0;
  };
  auto take = [&taken](char letter) { taken |= 1u << (letter - 'A'); };
  auto deviceOf = [&devices](std::size_t i) { return i < devices.size() ? devices[i] : std::string(); };
  // The newest memory of a volume on its own device counts; then, for a
  // volume on a device with a key, an entry of its identity without one.
  for (bool ownDevice : {true, false}) {
    for (std::size_t i = 0; i < identities.size(); i++) {
      if (letters[i] != '\0') continue;
      std::string device = ownDevice ? deviceOf(i) : std::string();
      // A volume without a key was already matched against entries without a device in the first
      // round.
      if (!ownDevice && deviceOf(i).empty()) continue;
      for (auto it = remembered.rbegin(); it != remembered.rend(); ++it) {
        if (it->identity != identities[i] || it->device != device) continue;
        if (isFree(it->letter)) {
          letters[i] = it->letter;
          take(it->letter);
        }
        // The newest match ends the search even when its letter is in use; older letters of the
        // same volume are not tried.
        break;
      }
    }
  }
  for (std::size_t i = 0; i < identities.size(); i++) {
    if (letters[i] != '\0') continue;
    for (char letter = firstLetter; letter <= kLastLetter; letter++) {
      if (isFree(letter)) {
        letters[i] = letter;
        take(letter);
        break;
      }
    }
  }
  return letters;
}

// With an empty device, entries of the same identity that have a device stay. identity and device
// must not refer into the list itself, because the erase moves or destroys its elements before
// they are used again.
void Remember(std::vector<RememberedLetter>* remembered, const std::string& identity, char letter,
              const std::string& device) {
  std::erase_if(*remembered, [&identity, &device](const RememberedLetter& r) {
    return r.identity == identity && (r.device == device || r.device.empty());
  });
  remembered->push_back({identity, letter, device});
  // The list's order is its age, so the surplus is cut from the front.
  if (remembered->size() > kRememberedMax) {
    remembered->erase(remembered->begin(),
                      remembered->begin() + static_cast<long>(remembered->size() - kRememberedMax));
  }
}

std::string FormatDriveTable(const std::vector<DriveEntry>& entries) {
  std::string text = std::string(kDriveTableHeader) + "\n";
  for (const DriveEntry& e : entries) {
    // The letter is made a string first: a char plus a literal would be pointer arithmetic, not
    // text.
    text += std::string(1, e.letter) + " " + Escape(e.node) + " " + Escape(e.type) + " " +
            Escape(e.identity) + " " + Escape(e.mountPoint) + " " + StateName(e.state) + " " +
            Escape(e.syspath) + (e.label.empty() ? "" : " label=" + Escape(e.label)) +
            (e.name.empty() ? "" : " name=" + Escape(e.name)) +
            (e.container.empty() ? "" : " in=" + Escape(e.container)) + "\n";
  }
  return text;
}

// All or nothing: on failure entries is empty and error holds the reason. A header line alone is a
// valid table with no entries.
bool ParseDriveTable(const std::string& text, const std::string& mediaFolder,
                     std::vector<DriveEntry>* entries, std::string* error) {
  entries->clear();
  // A text cut off in its last line could still parse, with "label=MY" left of "label=MYDISK", so
  // the closing newline is required.
  if (text.empty() || text.back() != '\n') {
    *error = "does not end with a whole line";
    return false;
  }
  std::vector<std::string> lines = SplitLines(text);
  if (lines.empty() || lines[0] != kDriveTableHeader) {
    *error = "has no header line \"" + std::string(kDriveTableHeader) + "\"";
    return false;
  }
  std::uint32_t letters = 0;
  for (std::size_t n = 1; n < lines.size(); n++) {
    std::vector<std::string> f = SplitFields(lines[n]);
    DriveEntry e;
    // The field count comes first in the chain, since the tests after it index up to f[6]. Ten is
    // the seven fixed fields plus the three optional ones.
    bool ok = f.size() >= 7 && f.size() <= 10 && IsDriveLetter(f[0]) && Unescape(f[1], &e.node) &&
              Unescape(f[2], &e.type) && Unescape(f[3], &e.identity) && Unescape(f[4], &e.mountPoint) &&
              ParseState(f[5], &e.state) && Unescape(f[6], &e.syspath);
    // Then, each where it has one and in this order: the label as the pass
    // probed it, its section's name, the device of the LUKS volume it lies
    // in. A table written before they were kept has seven fields.
    std::size_t next = 7;
    if (ok && next < f.size() && f[next].starts_with("label=")) ok = Unescape(f[next++].substr(6), &e.label);
    if (ok && next < f.size() && f[next].starts_with("name=")) ok = Unescape(f[next++].substr(5), &e.name);
    if (ok && next < f.size() && f[next].starts_with("in="))
      ok = Unescape(f[next++].substr(3), &e.container) && e.container.starts_with("/sys/");
    // A field that is unknown, repeated or out of order was not stepped over, so next falls short
    // of the end and the line is refused.
    ok = ok && next == f.size();
    if (ok) e.letter = f[0][0];
    ok = ok && e.node.starts_with("/dev/") && e.syspath.starts_with("/sys/") &&
         LetterOfMountPoint(mediaFolder, e.mountPoint) == e.letter;
    if (!ok || e.letter < kFirstLetter) {
      *error = "line " + std::to_string(n + 1) + " is not an entry";
      entries->clear();
      return false;
    }
    // One bit per letter, as in AssignLetters' mask; D is bit 3.
    if (((letters >> (e.letter - 'A')) & 1) != 0) {
      *error = "gives " + std::string(1, e.letter) + ": twice";
      entries->clear();
      return false;
    }
    letters |= 1u << (e.letter - 'A');
    entries->push_back(e);
  }
  return true;
}

std::string FormatRemembered(const std::vector<RememberedLetter>& remembered) {
  std::string text = std::string(kRememberedHeader) + "\n";
  for (const RememberedLetter& r : remembered) {
    // Appended piece by piece: GCC 12 at -O3 warns (-Wrestrict) of nothing
    // real on a literal put before a temporary string.
    text += r.letter;
    text += ' ';
    text += Escape(r.identity);
    if (!r.device.empty()) {
      text += ' ';
      text += Escape(r.device);
    }
    text += '\n';
  }
  return text;
}

// Unlike the drive table, a last line without its newline is accepted. One bad line empties the
// whole list.
bool ParseRemembered(const std::string& text, std::vector<RememberedLetter>* remembered) {
  remembered->clear();
  std::vector<std::string> lines = SplitLines(text);
  if (lines.empty() || lines[0] != kRememberedHeader) return false;
  for (std::size_t n = 1; n < lines.size(); n++) {
    std::vector<std::string> f = SplitFields(lines[n]);
    RememberedLetter r;
    // "D UUID=..." as before devices were told apart, or "D UUID=... SERIAL=...".
    bool ok = (f.size() == 2 || f.size() == 3) && IsDriveLetter(f[0]) && Unescape(f[1], &r.identity);
    if (ok && f.size() == 3) {
      ok = Unescape(f[2], &r.device) && (r.device.starts_with("SERIAL=") || r.device.starts_with("PORT="));
    }
    if (!ok) {
      remembered->clear();
      return false;
    }
    // Replaying the lines through Remember, oldest first, keeps their order and applies its rules:
    // "D UUID=1" followed by "E UUID=1 SERIAL=9" leaves just the second.
    Remember(remembered, r.identity, f[0][0], r.device);
  }
  return true;
}

// The path must be the folder, a slash and one letter from D to Z: under "/m", "/m/E" gives E,
// while "/m/e" and "/m/E/sub" give '\0'. The length is checked first so that the index after it is
// in range. mediaFolder has no trailing slash.
char LetterOfMountPoint(const std::string& mediaFolder, const std::string& path) {
  if (path.size() != mediaFolder.size() + 2 || !path.starts_with(mediaFolder) ||
      path[mediaFolder.size()] != '/') {
    return '\0';
  }
  std::string letter = path.substr(mediaFolder.size() + 1);
  return IsDriveLetter(letter) ? letter[0] : '\0';
}

// An empty gone would otherwise match every absolute path. The slash added to base keeps a device
// 1-2 from claiming one named 1-20.
bool LiesOnDevice(const std::string& syspath, const std::string& gone) {
  if (gone.empty()) return false;
  std::string base = gone.back() == '/' ? gone.substr(0, gone.size() - 1) : gone;
  return syspath == base || syspath.starts_with(base + "/");
}

namespace {

bool AtOrBelow(const std::string& path, const std::string& point) {
  return path == point ||
         (path.size() > point.size() && path.starts_with(point) && path[point.size()] == '/');
}

dev_t NumberOf(const MountRecord& m) {
  return makedev(m.major, m.minor);
}

}  // namespace

// Looks for own from the oldest end, then sorts the other mounts from the newest end. The place is
// tested before the device, so a foreign mount at or below the mount point counts as stacked.
MountStack StackOf(const std::vector<MountRecord>& mounts, const DriveEntry& entry, dev_t device) {
  MountStack stack;
  std::string media = entry.mountPoint.substr(0, entry.mountPoint.rfind('/'));
  auto ofDevice = [&](const MountRecord& m) {
    // Device 0 means there is no number to compare, which leaves the source text as the one test.
    return (device != 0 && NumberOf(m) == device) || (!entry.node.empty() && m.source == entry.node);
  };
  // mounts.size() stands for not found; it also ends the search at the first match.
  std::size_t own = mounts.size();
  for (std::size_t i = 0; i < mounts.size() && own == mounts.size(); i++) {
    if (mounts[i].mountPoint == entry.mountPoint && ofDevice(mounts[i])) own = i;
  }
  if (own < mounts.size()) {
    stack.mounted = true;
    stack.own = mounts[own];
  }
  for (std::size_t i = mounts.size(); i-- > 0;) {
    const MountRecord& m = mounts[i];
    if (i == own) continue;
    // With an empty mount point AtOrBelow would hold for every absolute path.
    if (!entry.mountPoint.empty() && AtOrBelow(m.mountPoint, entry.mountPoint)) {
      stack.stacked.push_back(m);
    } else if (LetterOfMountPoint(media, m.mountPoint) != '\0') {
      continue;  // another letter's volume, which may have the node of one gone
    } else if (ofDevice(m) || (stack.mounted && NumberOf(m) == NumberOf(stack.own))) {
      // Put in front because the walk runs backwards, so elsewhere ends up in the mount table's
      // order.
      stack.elsewhere.insert(stack.elsewhere.begin(), m);
    }
  }
  return stack;
}

std::string MountName(const MountRecord& mount) {
  return mount.mountPoint + " (" + mount.type + " from " + mount.source + ")";
}

}  // namespace linux_volumes
