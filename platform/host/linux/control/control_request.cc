// SPDX-License-Identifier: MIT
// The control socket's request lines and the printable form of untrusted text.
#include "platform/host/linux/control/control_request.h"

#include "platform/host/kernel/drive_letter.h"

namespace linux_control {

namespace {

bool ParseLetter(std::string_view word, char* letter) {
  *letter = ParseDriveLetter(word);
  return *letter != '\0';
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
  // Overlong forms, surrogates, beyond U+10FFFF, and the C1 controls.
  if ((length == 3 && code < 0x800) || (length == 4 && code < 0x10000) || code > 0x10ffff ||
      (code >= 0xd800 && code <= 0xdfff) || (code >= 0x80 && code <= 0x9f)) {
    return 0;
  }
  return length;
}

}  // namespace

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
  if (words[0] == "list" || words[0] == "monitor") {
    request->verb = words[0] == "list" ? Verb::kList : Verb::kMonitor;
    request->json = count == 2 && words[1] == "--json";
    if (count != (request->json ? 2u : 1u)) {
      *refusal = "Usage: " + std::string(words[0]) + " [--json]";
      return false;
    }
    return true;
  }
  if (words[0] == "info") {
    request->verb = Verb::kInfo;
    request->json = count == 3 && words[2] == "--json";
    if (count != (request->json ? 3u : 2u) || !ParseLetter(words[1], &request->letter)) {
      *refusal = "Usage: info X: [--json]";
      return false;
    }
    return true;
  }
  if (words[0] == "tell") {
    request->verb = Verb::kTell;
    bool number = count == 4 && !words[3].empty() && words[3].size() <= 6 &&
                  words[3].find_first_not_of("0123456789") == std::string_view::npos;
    if (!number || !ParseLetter(words[2], &request->letter)) {
      *refusal = "Usage: tell EVENT X: CODE";
      return false;
    }
    request->event = words[1];
    for (char c : words[3]) request->code = request->code * 10 + (c - '0');
    return true;
  }
  // The verbs that take a letter, and whether --force may come before it.
  struct LetterVerb {
    std::string_view word;
    Verb verb;
    bool forced;
  };
  constexpr LetterVerb kLetterVerbs[] = {
      {"eject", Verb::kEject, true},
      {"unmount", Verb::kUnmount, true},
      {"mount", Verb::kMount, false},
  };
  for (const LetterVerb& v : kLetterVerbs) {
    if (words[0] != v.word) continue;
    request->verb = v.verb;
    std::size_t at = 1;
    if (v.forced && count == 3 && words[1] == "--force") {
      request->force = true;
      at = 2;
    }
    if (count != at + 1 || !ParseLetter(words[at], &request->letter)) {
      *refusal = "Usage: " + std::string(v.word) + (v.forced ? " [--force]" : "") + " X:";
      return false;
    }
    return true;
  }
  *refusal =
      "Unknown request; the requests are list, info X:, eject [--force] X:, unmount [--force] X:, mount X: "
      "and monitor.";
  return false;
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
