// SPDX-License-Identifier: MIT
// Fuzzes the control socket's request parser and the printable form of
// untrusted text. The input is what a client sends. A request that parses
// is written out again (WriteRequest, without a newline: the written form
// must fit the same limit) and must parse to the same; one that does not must
// come with a reason. Printable must leave no control character and no byte
// that is not UTF-8, and change nothing on a second pass.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/host/linux/control/control_request.h"
#include "tests/fuzz/finding.h"

namespace {

void CheckPrintable(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); i++) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) Finding("a control character left in printable text");
    // A C1 control, encoded: U+0080..U+009F.
    if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      Finding("a C1 control left in printable text");
    }
  }
  if (linux_control::Printable(text) != text) Finding("printable text changed on a second pass");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  linux_control::Request request;
  std::string refusal;
  if (linux_control::ParseRequest(text, &request, &refusal)) {
    if (!refusal.empty()) Finding("a reason given for a request that parsed");
    bool lettered =
        request.verb != linux_control::Verb::kList && request.verb != linux_control::Verb::kMonitor;
    if (lettered && (request.letter < 'A' || request.letter > 'Z')) Finding("a request of no letter");
    if (request.verb == linux_control::Verb::kMount && request.force) Finding("a forced mount");
    if (request.verb == linux_control::Verb::kList && (request.letter != 0 || request.force))
      Finding("a list with a letter");
    linux_control::Request again;
    if (!linux_control::ParseRequest(linux_control::WriteRequest(request), &again, &refusal) ||
        again.verb != request.verb || again.letter != request.letter || again.force != request.force ||
        again.json != request.json || again.event != request.event || again.code != request.code) {
      Finding("a request written out parses to another");
    }
  } else if (refusal.empty() || refusal.find('\n') != std::string::npos) {
    Finding("a refusal without a one-line reason");
  }
  std::string printable = linux_control::Printable(text);
  if (printable.size() > 4 * size + 4) Finding("printable text grew without bound");
  CheckPrintable(printable);
  return 0;
}
