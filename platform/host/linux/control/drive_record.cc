// SPDX-License-Identifier: MIT
#include "platform/host/linux/control/drive_record.h"

#include <cctype>
#include <ctime>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/host/linux/control/control_request.h"
#include "platform/host/linux/sysfs.h"
#include "platform/host/linux/volumes/volume_manager.h"

namespace linux_control {

namespace {

using linux_volumes::DriveEntry;
using linux_volumes::VolumeState;

struct Probed {
  std::string label;
  std::string uuid;
};

// The names the pass kept in the table: the label it probed, the UUID in
// the identity (a table written before the label was kept has it only in
// an identity without a UUID). No device is probed: a list or a monitor
// line costs no read of a stick.
Probed KeptNames(const DriveEntry& entry) {
  // The table's own label wins; the identity is searched for one only where that label is empty.
  Probed names{entry.label, ""};
  if (entry.identity.starts_with("UUID=")) {
    names.uuid = entry.identity.substr(5);
  } else if (entry.identity.starts_with("LABEL=") && names.label.empty()) {
    // The last ",SIZE=" is the cut, since a label may contain that text itself:
    // "LABEL=STICK,SIZE=1000" has it at 11, so 11 - 6 = 5 characters, "STICK", are taken. Without
    // a size the rest of the identity is the label.
    std::size_t size = entry.identity.rfind(",SIZE=");
    names.label = entry.identity.substr(6, size == std::string::npos ? std::string::npos : size - 6);
  }
  return names;
}

// The names last seen for each identity, for a drive that has gone by the
// time it is told of: a release, an eject. A few are enough.
std::mutex seenGuard;
std::deque<std::pair<std::string, Probed>> seen;
constexpr std::size_t kSeenMax = 64;

Probed NamesOf(const DriveEntry& entry) {
  Probed probed = KeptNames(entry);
  // Held over both the search and the append; the names returned from the loop are copied out
  // before it is let go.
  std::lock_guard<std::mutex> hold(seenGuard);
  for (const auto& [identity, names] : seen) {
    // Only an entry without a label takes remembered names, so a label in the table is never
    // replaced by an older one.
    if (identity == entry.identity && probed.label.empty() && probed.uuid == names.uuid) return names;
  }
  if (!probed.label.empty()) {
    // Entries without a label are not remembered, as they would have nothing to give back. The
    // 65th entry pushes out the oldest.
    seen.emplace_back(entry.identity, probed);
    if (seen.size() > kSeenMax) seen.pop_front();
  }
  return probed;
}

std::string UtcTime(std::int64_t ms) {
  std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[40];
  std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  // Written over strftime's terminating null, which n does not count: 1500 ms gives
  // "1970-01-01T00:00:01" and then ".500Z".
  std::snprintf(text + n, sizeof text - n, ".%03dZ", static_cast<int>(ms % 1000));
  return text;
}

// A text field stays a string in JSON even when it is all digits, such as a label "1234".
RecordField Text(const char* name, const std::string& value) {
  return RecordField{name, value, false};
}

}  // namespace

DriveRecord DescribeDrive(const DriveEntry& entry) {
  DriveRecord record;
  Probed names = NamesOf(entry);
  // Letter 0 is a drive without a letter; it gives an empty field, not a lone colon.
  record.letter = entry.letter == 0 ? "" : std::string(1, entry.letter) + ":";
  record.device = Printable(entry.node);
  record.type = Printable(entry.type);
  record.label = Printable(names.label);
  record.uuid = Printable(names.uuid);
  record.state = linux_volumes::StateName(entry.state);
  bool mounted = entry.state == VolumeState::kMounted || entry.state == VolumeState::kElsewhere;
  record.mountPoint = mounted ? Printable(entry.mountPoint) : "";
  // Without a syspath there is no size to read: it is marked unknown, so that DriveFields gives an
  // empty value and not a size of 0.
  record.sizeKnown = !entry.syspath.empty();
  record.size = record.sizeKnown ? linux_sysfs::SizeBytes(entry.syspath) : 0;
  record.name = Printable(entry.name);
  return record;
}

// Works from the entry the news carries, not from the table, so a drive already taken out of the
// table can still be described.
DriveRecord DescribeNews(const linux_volumes::DriveNews& news) {
  DriveRecord record = DescribeDrive(news.entry);
  record.time = UtcTime(news.timeMs);
  record.event = linux_volumes::DriveEventName(news.event);
  record.code = news.code;
  return record;
}

namespace {

// The list's line of old: the record's fields but the UUID, the size
// before the state.
std::string ListLine(const std::vector<RecordField>& fields) {
  // A name that no field has gives an empty value, so the line keeps its number of columns.
  auto value = [&fields](std::string_view name) {
    for (const RecordField& f : fields) {
      if (f.name == name) return f.value;
    }
    return std::string();
  };
  std::string line;
  for (const ListColumn& column : kListColumns) {
    // The first column is told by its address, not by an empty line: a drive without a letter must
    // still start with a tab, or its device would be read as its letter. Each line has seven
    // columns and six tabs.
    if (&column != &kListColumns[0]) line += '\t';  // the letter may be empty
    line += value(column.field);
  }
  return line + "\n";
}

}  // namespace

// With no drives the text is empty, while the JSON is still an array, "[]".
std::string ListText(const std::vector<DriveEntry>& drives, bool json) {
  std::vector<std::vector<RecordField>> rows;
  for (const DriveEntry& e : drives) rows.push_back(DriveFields(DescribeDrive(e)));
  if (json) return FieldsJsonArray(rows);
  std::string text;
  for (const auto& fields : rows) text += ListLine(fields);
  return text;
}

Reply InfoReply(const std::vector<DriveEntry>& drives, char letter, bool json) {
  Reply reply;
  for (const DriveEntry& e : drives) {
    if (e.letter != letter) continue;
    std::vector<RecordField> fields = DriveFields(DescribeDrive(e));
    reply.text = json ? FieldsJson(fields) : FieldsLines(fields);
    reply.done = true;
    return reply;
  }
  reply.text = std::string("Drive ") + letter + ": is not in use.\n";
  return reply;
}

// The names here must match those in kListColumns, which ListLine looks up; a renamed field would
// leave its column empty. The order is that of info's lines and of the JSON keys.
std::vector<RecordField> DriveFields(const DriveRecord& r) {
  return {Text("letter", r.letter), Text("device", r.device),
          Text("type", r.type),     Text("label", r.label),
          Text("uuid", r.uuid),     {"size", r.sizeKnown ? std::to_string(r.size) : "", true},
          Text("state", r.state),   Text("mountpoint", r.mountPoint),
          Text("name", r.name)};
}

// FieldsTabbed gives these values without their names, so there a reader can tell them apart only
// by this order.
std::vector<RecordField> EventFields(const DriveRecord& r) {
  return {Text("time", r.time),
          Text("event", r.event),
          Text("letter", r.letter),
          Text("device", r.device),
          Text("type", r.type),
          Text("label", r.label),
          Text("uuid", r.uuid),
          Text("mountpoint", r.mountPoint),
          {"code", std::to_string(r.code), true},
          Text("name", r.name)};
}

namespace {

// ordered_json keeps the keys in the order of the fields, where the plain json type would sort
// them.
nlohmann::ordered_json JsonOf(const std::vector<RecordField>& fields) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  for (const RecordField& f : fields) {
    // Tested before the conversion, since strtoull turns an empty text into 0 and an unknown size
    // would look like a real one.
    if (f.number && f.value.empty()) {
      object[f.name] = nullptr;
    } else if (f.number) {
      object[f.name] = std::strtoull(f.value.c_str(), nullptr, 10);
    } else {
      object[f.name] = f.value;
    }
  }
  return object;
}

// The indent of -1 keeps the JSON on one line, and line breaks inside strings are escaped, so the
// newline the callers add is the only one. The default error handler would throw on invalid UTF-8.
std::string Dump(const nlohmann::ordered_json& json) {
  // The text is printable UTF-8 already; replace is only the last guard.
  return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

std::string FieldsJson(const std::vector<RecordField>& fields) {
  return Dump(JsonOf(fields)) + "\n";
}

std::string FieldsJsonArray(const std::vector<std::vector<RecordField>>& rows) {
  // Made an array from the start, as a default value would be written as "null" when there are no
  // rows.
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const auto& fields : rows) array.push_back(JsonOf(fields));
  return Dump(array) + "\n";
}

std::string FieldsLines(const std::vector<RecordField>& fields) {
  std::string text;
  for (const RecordField& f : fields) text += f.name + ": " + f.value + "\n";
  return text;
}

std::string FieldsTabbed(const std::vector<RecordField>& fields) {
  std::string text;
  // The tab goes by position, so an empty value still keeps its place.
  for (std::size_t i = 0; i < fields.size(); i++) text += (i == 0 ? "" : "\t") + fields[i].value;
  return text + "\n";
}

// A field "mountpoint" with the value /media/a becomes "VELMORAND_MOUNTPOINT=/media/a". An empty
// value still gives its variable, set to nothing.
std::vector<std::string> FieldsEnvironment(const std::vector<RecordField>& fields) {
  std::vector<std::string> environment;
  for (const RecordField& f : fields) {
    std::string name = "VELMORAND_";
    // toupper is undefined for a negative char, hence the cast to unsigned char first.
    for (char c : f.name) name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    environment.push_back(name + "=" + f.value);
  }
  return environment;
}

}  // namespace linux_control
