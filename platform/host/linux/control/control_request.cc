// SPDX-License-Identifier: MIT
// The control socket's request lines and the printable form of untrusted text.
#include "platform/host/linux/control/control_request.h"

#include <cstdint>
#include <vector>

#include "platform/host/kernel/drive_letter.h"

namespace linux_control {

namespace {

constexpr std::string_view kForce = "--force";
constexpr std::string_view kJson = "--json";

using std::chrono::seconds;

// An eject or an unmount writes out what the stick's cache holds, which a
// slow stick takes long for.
constexpr VerbRow kVerbs[] = {
    {"list", Verb::kList, VerbShape::kAlone, kJson, seconds(10), true},
    {"info", Verb::kInfo, VerbShape::kDrive, kJson, seconds(10), true},
    {"eject", Verb::kEject, VerbShape::kDrive, kForce, seconds(120), true},
    {"unmount", Verb::kUnmount, VerbShape::kDrive, kForce, seconds(120), true},
    {"mount", Verb::kMount, VerbShape::kDrive, "", seconds(10), true},
    {"monitor", Verb::kMonitor, VerbShape::kAlone, kJson, seconds(10), true},
    // Root's alone: a disk check in another process tells what it did.
    {"tell", Verb::kTell, VerbShape::kTell, "", seconds(10), false},
};

// The characters that steer how text is shown rather than being shown: the
// Unicode format characters (category Cf: the bidirectional embeddings,
// overrides and isolates such as U+202E, the zero-width ones U+200B..U+200F,
// U+FEFF, the tags), and the line and paragraph separators U+2028, U+2029.
// Each would let a label reorder or hide what a line says. Sorted ranges.
constexpr std::uint32_t kFormat[][2] = {
    {0x00ad, 0x00ad},   {0x0600, 0x0605},   {0x061c, 0x061c},   {0x06dd, 0x06dd},   {0x070f, 0x070f},
    {0x0890, 0x0891},   {0x08e2, 0x08e2},   {0x180e, 0x180e},   {0x200b, 0x200f},   {0x2028, 0x202e},
    {0x2060, 0x2064},   {0x2066, 0x206f},   {0xfeff, 0xfeff},   {0xfff9, 0xfffb},   {0x110bd, 0x110bd},
    {0x110cd, 0x110cd}, {0x13430, 0x1343f}, {0x1bca0, 0x1bca3}, {0x1d173, 0x1d17a}, {0xe0001, 0xe0001},
    {0xe0020, 0xe007f},
};

bool IsFormat(std::uint32_t code) {
  for (const auto& range : kFormat) {
    if (code < range[0]) return false;
    if (code <= range[1]) return true;
  }
  return false;
}

// The length of the UTF-8 sequence at text[i] that stands for a printable
// character, or 0.
std::size_t PrintableSequence(std::string_view text, std::size_t i) {
  auto byte = [&text](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  if (lead >= 0x20 && lead < 0x7f) return 1;
  std::size_t length = 0;
  std::uint32_t code = 0;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
    code = lead & 0x1fu;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    code = lead & 0x0fu;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    code = lead & 0x07u;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; k++) {
    if ((byte(i + k) & 0xc0) != 0x80) return 0;
    code = (code << 6) | (byte(i + k) & 0x3fu);
  }
  // Overlong forms, surrogates, beyond U+10FFFF, the C1 controls and the
  // format characters.
  if ((length == 3 && code < 0x800) || (length == 4 && code < 0x10000) || code > 0x10ffff ||
      (code >= 0xd800 && code <= 0xdfff) || (code >= 0x80 && code <= 0x9f) || IsFormat(code)) {
    return 0;
  }
  return length;
}

}  // namespace

std::span<const VerbRow> Verbs() {
  return kVerbs;
}

const VerbRow& RowOf(Verb verb) {
  for (const VerbRow& row : kVerbs) {
    if (row.verb == verb) return row;
  }
  return kVerbs[0];
}

std::string VerbUsage(const VerbRow& row) {
  std::string form(row.word);
  if (row.option == kForce) form += " [--force]";
  if (row.shape == VerbShape::kTell) form += " EVENT";
  if (row.shape != VerbShape::kAlone) form += " X:";
  if (row.shape == VerbShape::kTell) form += " CODE";
  if (row.option == kJson) form += " [--json]";
  return form;
}

bool ParseRequest(std::string_view text, Request* request, std::string* refusal) {
  *request = Request{};
  if (text.size() > kRequestMax) {
    *refusal = "The request is too long.";
    return false;
  }
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  if (text.empty()) {
    *refusal = "The request is empty.";
    return false;
  }
  std::string_view words[4];
  std::size_t count = 0;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(' ', start);
    if (end == std::string_view::npos) end = text.size();
    if (count == 4) {
      *refusal = "The request has too many words.";
      return false;
    }
    words[count++] = text.substr(start, end - start);
    start = end + 1;
  }
  for (std::size_t i = 0; i < count; i++) {
    if (words[i].empty()) {
      *refusal = "The request's words are separated by one space.";
      return false;
    }
    for (char c : words[i]) {
      if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7e) {
        *refusal = "The request holds a character that is not printable ASCII.";
        return false;
      }
    }
  }
  const VerbRow* row = nullptr;
  for (const VerbRow& r : Verbs()) {
    if (words[0] == r.word) row = &r;
  }
  if (row == nullptr) {
    std::string named;
    std::vector<std::string> forms;
    for (const VerbRow& r : Verbs()) {
      if (!r.named) continue;
      // The short form: an option after everything is left out.
      std::string form(r.word);
      if (r.option == kForce) form += " [--force]";
      if (r.shape == VerbShape::kDrive) form += " X:";
      forms.push_back(form);
    }
    for (std::size_t i = 0; i < forms.size(); i++)
      named += (i == 0 ? "" : i + 1 == forms.size() ? " and " : ", ") + forms[i];
    *refusal = "Unknown request; the requests are " + named + ".";
    return false;
  }
  request->verb = row->verb;
  std::size_t at = 1;
  if (row->option == kForce && count > at && words[at] == kForce) {
    request->force = true;
    at++;
  }
  if (row->shape == VerbShape::kTell && count > at) request->event = words[at++];
  bool lettered = row->shape == VerbShape::kAlone ||
                  (count > at && (request->letter = ParseDriveLetter(words[at++])) != '\0');
  if (row->shape == VerbShape::kTell) {
    bool number = count > at && !words[at].empty() && words[at].size() <= 6 &&
                  words[at].find_first_not_of("0123456789") == std::string_view::npos;
    if (number) {
      for (char c : words[at]) request->code = request->code * 10 + (c - '0');
      at++;
    }
    lettered = lettered && number;
  }
  if (row->option == kJson && count == at + 1 && words[at] == kJson) {
    request->json = true;
    at++;
  }
  if (!lettered || count != at) {
    *request = Request{};
    *refusal = "Usage: " + VerbUsage(*row);
    return false;
  }
  return true;
}

std::string WriteRequest(const Request& request) {
  const VerbRow& row = RowOf(request.verb);
  std::string line(row.word);
  if (request.force && row.option == kForce) line += " --force";
  // Appended piece by piece: GCC 12's O3 build warns falsely of an overlap
  // where a temporary string is added.
  if (row.shape == VerbShape::kTell) line.append(" ").append(request.event);
  if (row.shape != VerbShape::kAlone) line.append(" ").append(1, request.letter).append(":");
  if (row.shape == VerbShape::kTell)
    line.append(" ").append(std::to_string(request.code < 0 ? 0 : request.code));
  if (request.json && row.option == kJson) line += " --json";
  return line;
}

std::string Printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = PrintableSequence(text, i);
    if (length == 0) {
      out += '?';
      i++;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  return out;
}

}  // namespace linux_control
