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

// The letters of the rows (as Rows gives them) whose device, mount point or
// label is the name, each once, in the rows' order. path is the name with its links resolved
// (empty when it is no path): a device or mount point may be that too.
std::string LettersNamed(const std::vector<std::vector<std::string>>& rows, const std::string& name,
                         const std::string& path);

enum class MonitorKind { kEvent, kStopped, kDropped, kOther };

struct MonitorLine {
  MonitorKind kind = MonitorKind::kOther;
  std::string text;  // an event's line, or why the monitor was dropped
};

// One line of a monitor's stream, its newline taken off. Any other line is
// passed over.
MonitorLine ClassifyMonitorLine(std::string_view line);

}  // namespace ctl_reply
