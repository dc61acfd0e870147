// SPDX-License-Identifier: MIT
// All that the daemon tells of a drive, in one record: the monitor's lines,
// `list`, `info` and the hooks' environment are each made from its one table
// of fields, so that no two of them can name or give a field differently.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host/linux/control/control_request.h"
#include "platform/host/linux/volumes/volume_manager.h"

namespace linux_control {

struct DriveRecord {
  // Of an event only.
  std::string time;   // UTC, 2027-01-02T03:04:05.678Z
  std::string event;  // announced, checked, mounted, failed, released, ejected, elsewhere
  int code = 0;       // failed: the error code; checked: chkdsk's exit code
  // Of every drive; all text printable (control_request.h's Printable).
  std::string letter;  // E:
  std::string device;  // /dev/sdb1
  std::string type;
  std::string label;
  std::string uuid;
  std::string mountPoint;  // empty unless mounted (or, for a release, it was)
  std::string state;       // mounted, dirty, failed, unmounted, elsewhere
  std::uint64_t size = 0;  // bytes
  bool sizeKnown = true;   // not for a drive of no device the kernel has (the simulated machine's)
  std::string name;        // of its [device NAME] section; empty for none
};

// A drive in the table as it is now; label and UUID from its device, else
// from its identity, else as last seen.
DriveRecord DescribeDrive(const linux_volumes::DriveEntry& entry);
DriveRecord DescribeNews(const linux_volumes::DriveNews& news);

// One field of the record, by the name every form uses.
struct RecordField {
  std::string name;  // the JSON key; the hooks' variable is VELMORAND_ and it in capitals
  std::string value;
  bool number = false;  // a number in JSON; empty: null, not known
};
// The fields of a drive (list, info) or of an event (monitor, hooks), in order.
std::vector<RecordField> DriveFields(const DriveRecord& record);
std::vector<RecordField> EventFields(const DriveRecord& record);

// The list's columns, in order, one tab-separated line a drive: the field
// each one shows, its heading in the table a terminal is shown, and whether
// it aligns to the right there. velmorandctl reads the lines by these rows.
struct ListColumn {
  std::string_view field;
  std::string_view heading;
  bool alignRight;
};
inline constexpr ListColumn kListColumns[] = {
    {"letter", "Drive", false},          {"device", "Device", false}, {"type", "Type", false},
    {"label", "Label", false},           {"size", "Size", true},      {"state", "State", false},
    {"mountpoint", "Mounted on", false},
};
inline constexpr std::size_t kListFields = std::size(kListColumns);

// The column that shows field; kListFields for none.
constexpr std::size_t ListColumnOf(std::string_view field) {
  for (std::size_t i = 0; i < kListFields; i++) {
    if (kListColumns[i].field == field) return i;
  }
  return kListFields;
}

// The text of list: one tab-separated line a drive, the columns above, or
// with json one JSON array of the drives' records.
std::string ListText(const std::vector<linux_volumes::DriveEntry>& drives, bool json);
// info's reply for the drive of letter among drives: its record as
// "name: value" lines, or one JSON object; or that the letter is not in use.
Reply InfoReply(const std::vector<linux_volumes::DriveEntry>& drives, char letter, bool json);

// The forms: a JSON object on one line; "name: value" lines; the values
// joined by tabs; NAME=value for a hook's environment.
std::string FieldsJson(const std::vector<RecordField>& fields);
std::string FieldsJsonArray(const std::vector<std::vector<RecordField>>& rows);
std::string FieldsLines(const std::vector<RecordField>& fields);
std::string FieldsTabbed(const std::vector<RecordField>& fields);
std::vector<std::string> FieldsEnvironment(const std::vector<RecordField>& fields);

}  // namespace linux_control
