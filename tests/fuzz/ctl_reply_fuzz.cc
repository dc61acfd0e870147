// SPDX-License-Identifier: MIT
// Fuzzes how velmorandctl reads what came back over the control socket. The
// input is the reply: its status line, then a list or a monitor's stream.
// Every row must have its seven fields; the table a line for each row under
// the heading, each as wide as the heading up to the last column; a name
// (the status line, a drive's device, label or mount point) letters A-Z,
// each once, its own drive's among them; and each line of a stream one of
// the kinds, with the text after its prefix.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host/kernel/drive_letter.h"
#include "platform/host/linux/control/control_request.h"
#include "tests/fuzz/finding.h"
#include "tools/ctl_reply.h"

namespace {

// The letters a name stands for: each A-Z, and each once.
std::string CheckedLetters(const std::vector<std::vector<std::string>>& rows, const std::string& name,
                           const std::string& path) {
  std::string found = ctl_reply::LettersNamed(rows, ctl_reply::ParseDriveName(name), path);
  for (std::size_t i = 0; i < found.size(); i++) {
    if (found[i] < 'A' || found[i] > 'Z') Finding("a letter found that is not A-Z");
    if (found.find(found[i]) != i) Finding("a letter found twice");
  }
  return found;
}

// The rows as the table shows them: the size in its units, '-' for nothing.
std::vector<std::vector<std::string>> Shown(std::vector<std::vector<std::string>> rows) {
  for (std::vector<std::string>& fields : rows) {
    std::size_t size = linux_control::ListColumnOf("size");
    fields[size] = ctl_reply::HumanSize(fields[size]);
    for (std::string& f : fields) {
      if (f.empty()) f = "-";
    }
  }
  return rows;
}

void CheckTable(std::string_view text, const std::vector<std::vector<std::string>>& rows) {
  std::string table = ctl_reply::Table(text);
  if (rows.empty()) {
    if (table != "No drive has a letter.\n") Finding("no rows, yet a table");
    return;
  }
  if (table.empty() || table.back() != '\n') Finding("the table's last line is not ended");
  std::vector<std::string> lines =
      ctl_reply::Split(std::string_view(table).substr(0, table.size() - 1), '\n');
  if (lines.size() != rows.size() + 1) Finding("not one line for each row and the heading");
  const std::string heading = "Mounted on";
  if (!lines[0].starts_with("Drive") || !lines[0].ends_with(heading))
    Finding("the heading is not the heading");
  std::size_t lastColumn = ctl_reply::Width(lines[0]) - heading.size();
  std::vector<std::vector<std::string>> shown = Shown(rows);
  for (std::size_t r = 0; r < shown.size(); r++) {
    const std::string& line = lines[r + 1];
    const std::string& last = shown[r][ctl_reply::kListFields - 1];
    if (!line.ends_with(last)) Finding("a line does not end with its mount point");
    if (ctl_reply::Width(std::string_view(line).substr(0, line.size() - last.size())) != lastColumn)
      Finding("a line's last column does not start under its heading");
    if (!line.starts_with(shown[r][0])) Finding("a line does not start with its drive");
  }
}

void CheckMonitorLine(std::string_view line) {
  ctl_reply::MonitorLine read = ctl_reply::ClassifyMonitorLine(line);
  switch (read.kind) {
    case ctl_reply::MonitorKind::kEvent:
      if (std::string(linux_control::kMonitorEvent) + read.text != line)
        Finding("an event's text is not its line's");
      return;
    case ctl_reply::MonitorKind::kStopped:
      if (line != linux_control::kMonitorStopped || !read.text.empty())
        Finding("stopped, yet not the stop line");
      return;
    case ctl_reply::MonitorKind::kDropped:
      if (std::string(linux_control::kMonitorDropped) + read.text != line)
        Finding("why dropped is not its line's");
      return;
    case ctl_reply::MonitorKind::kOther:
      if (line.starts_with(linux_control::kMonitorEvent) ||
          line.starts_with(linux_control::kMonitorDropped) || line == linux_control::kMonitorStopped ||
          !read.text.empty())
        Finding("a line of a kind passed over");
      return;
  }
  Finding("a monitor line of no kind");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view reply(reinterpret_cast<const char*>(data), size);
  ctl_reply::Answer answer;
  if (!ctl_reply::SplitReply(reply, &answer)) {
    if (reply.find('\n') != std::string_view::npos) Finding("a whole line, yet no status");
    return 0;
  }
  if (answer.status.find('\n') != std::string::npos) Finding("a status of more than one line");
  if (answer.status + "\n" + answer.text != reply) Finding("status and text are not the reply");

  std::vector<std::vector<std::string>> rows = ctl_reply::Rows(answer.text);
  for (const std::vector<std::string>& fields : rows) {
    if (fields.size() != ctl_reply::kListFields) Finding("a row without its seven fields");
    for (const std::string& f : fields) {
      if (f.find('\n') != std::string::npos || f.find('\t') != std::string::npos)
        Finding("a field holds a separator");
    }
  }
  CheckTable(answer.text, rows);

  (void)CheckedLetters(rows, answer.status, answer.status);
  // A drive is found by its device, label or mount point when its letter is
  // one. Each lookup passes over all the rows: the first few rows' names are
  // enough, and keep a long list from taking the square of its time.
  for (std::size_t r = 0; r < rows.size() && r < 4; r++) {
    const std::vector<std::string>& fields = rows[r];
    using linux_control::ListColumnOf;
    char letter = ctl_reply::LetterOf(fields[ListColumnOf("letter")]);
    // Each by the form that reaches it: a device or mount point that is a
    // path as itself, a label as label=TEXT. (A device named by a word is
    // the simulated machine's; "label=..." as a device names a label.)
    const std::string& device = fields[ListColumnOf("device")];
    const std::string& label = fields[ListColumnOf("label")];
    const std::string& mountPoint = fields[ListColumnOf("mountpoint")];
    const std::pair<std::string, bool> names[] = {{device, device.starts_with('/')},
                                                  {"label=" + label, !label.empty()},
                                                  {mountPoint, mountPoint.starts_with('/')}};
    for (const auto& [name, reachable] : names) {
      std::string found = CheckedLetters(rows, name, "");
      if (letter != 0 && reachable && found.find(letter) == std::string::npos)
        Finding("a drive not found by its own name");
    }
    // A letter form never reaches a drive by its label.
    if (ctl_reply::LetterOf(label) != 0 && !CheckedLetters(rows, label, "").empty())
      Finding("a label that looks like a letter named a drive");
  }

  for (const std::string& line : ctl_reply::Split(answer.text, '\n')) CheckMonitorLine(line);
  return 0;
}
