// SPDX-License-Identifier: MIT
// The daemon's replies as velmorandctl reads them, apart from the socket:
// the status line and the text, the list's rows, the table a terminal is
// shown, the drive a name stands for, and the lines of a monitor's stream.
// Whatever holds the socket's name may have sent these bytes. No I/O here.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host/linux/control/drive_record.h"

namespace ctl_reply {

// The pieces of text between the separators: one more than it holds.
std::vector<std::string> Split(std::string_view text, char separator);

struct Answer {
  std::string status;
  std::string text;
};

// The reply's first line as its status, the rest as its text. False when
// no whole line came.
bool SplitReply(std::string_view reply, Answer* answer);

using linux_control::kListFields;

// The list's rows, each cut or filled to its fields (drive_record.h's
// columns); blank lines are no rows.
std::vector<std::vector<std::string>> Rows(std::string_view text);

// A number of bytes as "512B", "8.0M" or "16G"; empty for empty.
std::string HumanSize(const std::string& bytes);

// Characters, not bytes: a label may be UTF-8.
std::size_t Width(std::string_view text);

// The list as aligned columns under their headings, each line ended, an
// empty field as '-' and the sizes in human units; a line that says so when
// no drive has a letter.
std::string Table(std::string_view text);

// A letter form, "E", "e", "E:", "e:", "E:\" or "e:\", as 'E'; 0 for anything else.
char LetterOf(std::string_view text);

// A drive's name on the command line, its kind ranked so that no label can
// stand for another drive's name: a letter form (LetterOf) is always that
// letter; a name beginning with '/' is always a path (a device node, a link
// to one, a mount point); "label=TEXT" is the label TEXT alone; any other
// word is a device named by a word (as the simulated machine names them),
// else a label. A label that looks like a letter or a path is named as
// label=TEXT.
struct DriveName {
  char letter = 0;     // a letter form
  bool path = false;   // text is a path
  bool label = false;  // text is a label alone (label=TEXT)
  std::string text;
};
DriveName ParseDriveName(std::string_view name);

// The letters of the rows (as Rows gives them) that a name other than a
// letter stands for, each once, in the rows' order: a path is a row's
// device or mount point, as given or as resolved (its links followed;
// empty where it is none); a word the same, and where no row's is, a
// row's label; label=TEXT a row's label.
std::string LettersNamed(const std::vector<std::vector<std::string>>& rows, const DriveName& name,
                         const std::string& resolved);

enum class MonitorKind { kEvent, kStopped, kDropped, kOther };

struct MonitorLine {
  MonitorKind kind = MonitorKind::kOther;
  std::string text;  // an event's line, or why the monitor was dropped
};

// One line of a monitor's stream, its newline taken off. Any other line is
// passed over.
MonitorLine ClassifyMonitorLine(std::string_view line);

}  // namespace ctl_reply
