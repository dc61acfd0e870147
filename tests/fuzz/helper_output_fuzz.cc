// SPDX-License-Identifier: MIT
// Fuzzes how a mount helper's output becomes our diagnostics. The input is
// what the helper wrote. Each line passed on must be non-empty, hold no
// byte that could steer a terminal, and the lines together no more than
// the output held.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host/linux/volumes/mount_helper.h"
#include "tests/fuzz/finding.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view output(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines = linux_volumes::HelperOutputLines(output);
  std::size_t total = 0;
  for (const std::string& line : lines) {
    if (line.empty()) Finding("an empty line passed on");
    for (char c : line) {
      unsigned char byte = static_cast<unsigned char>(c);
      if (byte < 0x20 || byte == 0x7f) Finding("a control byte passed on");
    }
    total += line.size();
  }
  std::size_t breaks = 0;
  for (char c : output) breaks += c == '\n';
  if (total + breaks > size) Finding("more passed on than was written");
  if (lines.size() > breaks + 1) Finding("more lines than the output has");
  return 0;
}
