// SPDX-License-Identifier: MIT
// The daemon's replies read and set out for velmorandctl (see ctl_reply.h).
#include "tools/ctl_reply.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "platform/host/kernel/drive_letter.h"
#include "platform/host/linux/control/control_request.h"

namespace ctl_reply {

// Turns the bytes of a daemon's reply into what velmorandctl prints or acts on. SplitReply parts
// the status from the text, Rows cuts that text into fields through Split, and Table or
// LettersNamed works on the rows. ParseDriveName must come before LettersNamed, which relies on
// its ranking of names. Monitor lines take a path of their own through ClassifyMonitorLine.
// Nothing is kept between calls.
std::vector<std::string> Split(std::string_view text, char separator) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find(separator, start);
    pieces.emplace_back(
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    // The last piece is added before this return, so empty text gives one empty piece and "a\t"
    // gives "a" and "".
    if (end == std::string_view::npos) return pieces;
    start = end + 1;
  }
}

bool SplitReply(std::string_view reply, Answer* answer) {
  std::size_t newline = reply.find('\n');
  // A reply cut off before its first newline is refused and leaves the answer untouched; "done\n"
  // is whole, with empty text.
  if (newline == std::string_view::npos) return false;
  answer->status = reply.substr(0, newline);
  answer->text = reply.substr(newline + 1);
  return true;
}

std::vector<std::vector<std::string>> Rows(std::string_view text) {
  std::vector<std::vector<std::string>> rows;
  for (const std::string& line : Split(text, '\n')) {
    if (line.empty()) continue;
    rows.push_back(Split(line, '\t'));
    // The sender decides how many tabs a line has. Fixing the count here lets Table and
    // LettersNamed index any column without a check.
    rows.back().resize(kListFields);
  }
  return rows;
}

std::string HumanSize(const std::string& bytes) {
  if (bytes.empty()) return "";
  double size = std::strtod(bytes.c_str(), nullptr);
  const char* units = "BKMGTPE";
  int unit = 0;
  // 8388608 is divided twice, to 8 at unit 2, and prints as "8.0M". The limit of 6 keeps the index
  // on the last letter, E.
  while (size >= 1024 && unit < 6) {
    size /= 1024;
    unit++;
  }
  char text[32];
  if (unit == 0 || size >= 10) {
    std::snprintf(text, sizeof text, "%.0f%c", size, units[unit]);
  } else {
    std::snprintf(text, sizeof text, "%.1f%c", size, units[unit]);
  }
  return text;
}

std::size_t Width(std::string_view text) {
  std::size_t width = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are not counted: "é" is 0xC3 0xA9, and
  // only 0xC3 adds one.
  for (char c : text) width += (static_cast<unsigned char>(c) & 0xc0) != 0x80;
  return width;
}

std::string Table(std::string_view text) {
  using linux_control::kListColumns;
  // Row 0 holds the headings, so they take part in the widths, and a table of one row means that
  // no drive was listed.
  std::vector<std::vector<std::string>> rows(1);
  for (const linux_control::ListColumn& column : kListColumns) rows[0].emplace_back(column.heading);
  std::size_t size = linux_control::ListColumnOf("size");
  for (std::vector<std::string>& fields : Rows(text)) {
    fields[size] = HumanSize(fields[size]);
    for (std::string& f : fields) {
      if (f.empty()) f.assign(1, '-');
    }
    rows.push_back(fields);
  }
  if (rows.size() == 1) return "No drive has a letter.\n";
  std::vector<std::size_t> widths(kListFields, 0);
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < kListFields; i++) widths[i] = std::max(widths[i], Width(row[i]));
  }
  std::string table;
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < kListFields; i++) {
      // Cannot wrap below zero, since widths[i] is the largest width in this column. Padding is
      // added by hand because a printf width would count bytes.
      std::size_t pad = widths[i] - Width(row[i]);
      if (kListColumns[i].alignRight) table.append(pad, ' ');
      table += row[i];
      if (i == kListFields - 1) break;  // the last column is not padded
      if (!kListColumns[i].alignRight) table.append(pad, ' ');
      table += "  ";
    }
    table += '\n';
  }
  return table;
}

char LetterOf(std::string_view text) {
  // "E:\\" is E:'s root, the form in which the daemon announces E:.
  if (text.ends_with(":\\")) text.remove_suffix(1);
  return ParseDriveLetter(text, DriveColon::kOptional);
}

DriveName ParseDriveName(std::string_view name) {
  DriveName named;
  constexpr std::string_view kLabel = "label=";
  // Tested before the letter form, so "label=E" is the label E and not drive E:.
  if (name.starts_with(kLabel)) {
    named.label = true;
    named.text = name.substr(kLabel.size());
  } else if ((named.letter = LetterOf(name)) == 0) {
    named.path = name.starts_with('/');
    named.text = name;
  }
  return named;
}

std::string LettersNamed(const std::vector<std::vector<std::string>>& rows, const DriveName& name,
                         const std::string& resolved) {
  using linux_control::ListColumnOf;
  // A letter needs no lookup, so the empty result here does not mean that the drive is missing;
  // the caller has to use name.letter itself.
  if (name.letter != 0) return "";
  // Rows may have empty fields and resolved may be empty too; without the first test those would
  // match each other.
  auto is = [&name, &resolved](const std::string& field) {
    return !field.empty() && (field == name.text || field == resolved);
  };
  // The device or mount point first (a path, or a device the simulated
  // machine names by a word), and a label only where none is that.
  auto found = [&rows](const std::function<bool(const std::vector<std::string>& row)>& named) {
    std::string letters;
    for (const std::vector<std::string>& row : rows) {
      char letter = LetterOf(row[ListColumnOf("letter")]);
      // Several rows can match, such as two volumes of one device; a repeated or unreadable letter
      // is passed over.
      if (named(row) && letter != 0 && letters.find(letter) == std::string::npos) letters += letter;
    }
    return letters;
  };
  std::string letters;
  if (!name.label) {
    letters = found([&is](const auto& row) {
      return is(row[ListColumnOf("device")]) || is(row[ListColumnOf("mountpoint")]);
    });
  }
  // A path that matches no row ends with no letters, even if some volume's label is spelled the
  // same.
  if (letters.empty() && !name.path) {
    letters = found([&name](const auto& row) {
      const std::string& label = row[ListColumnOf("label")];
      return !label.empty() && label == name.text;
    });
  }
  return letters;
}

MonitorLine ClassifyMonitorLine(std::string_view line) {
  using linux_control::kMonitorDropped;
  using linux_control::kMonitorEvent;
  if (line.starts_with(kMonitorEvent)) {
    return {MonitorKind::kEvent, std::string(line.substr(kMonitorEvent.size()))};
  }
  // This must be the whole line, while the event and dropped forms are prefixes with their text
  // behind them.
  if (line == linux_control::kMonitorStopped) return {MonitorKind::kStopped, ""};
  if (line.starts_with(kMonitorDropped)) {
    return {MonitorKind::kDropped, std::string(line.substr(kMonitorDropped.size()))};
  }
  return {};
}

}  // namespace ctl_reply
