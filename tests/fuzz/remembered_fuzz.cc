// SPDX-License-Identifier: MIT
// Fuzzes the remembered letters' reader over arbitrary text: at most 64
// memories, each identity once on each device, each with a letter from D: to
// Z:, read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/host/linux/volumes/volume_rules.h"
#include "tests/fuzz/finding.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<linux_volumes::RememberedLetter> remembered;
  if (!linux_volumes::ParseRemembered(text, &remembered)) {
    // Refused text must leave nothing behind, even if some of its memories were well formed.
    if (!remembered.empty()) Finding("a refused memory left letters");
    return 0;
  }
  if (remembered.size() > linux_volumes::kRememberedMax) Finding("more than the memory keeps");
  std::set<std::pair<std::string, std::string>> identities;
  for (const auto& r : remembered) {
    if (r.letter < linux_volumes::kFirstLetter || r.letter > linux_volumes::kLastLetter)
      Finding("a letter outside D: to Z:");
    if (r.identity.empty()) Finding("an empty identity");
    // An empty device is accepted: such a memory has an identity and a letter but is tied to no
    // device.
    if (!r.device.empty() && !r.device.starts_with("SERIAL=") && !r.device.starts_with("PORT="))
      Finding("a device that is neither a serial nor a port");
    // The key is the pair, so one identity may stand under "SERIAL=1" and again under "PORT=2",
    // but not twice under either. An empty device counts as a device of its own here. Two
    // identities may share a letter, which is not checked.
    if (!identities.insert({r.identity, r.device}).second)
      Finding("an identity remembered twice on a device");
  }
  std::vector<linux_volumes::RememberedLetter> back;
  // The second parse fills a fresh list, so what is compared below comes from the written text
  // alone.
  if (!linux_volumes::ParseRemembered(linux_volumes::FormatRemembered(remembered), &back))
    Finding("a written memory does not read back");
  if (back.size() != remembered.size()) Finding("a written memory reads back another size");
  for (std::size_t i = 0; i < back.size(); i++) {
    // Compares by position, so the written form must keep the order of the memories as well as
    // their contents.
    if (back[i].identity != remembered[i].identity || back[i].device != remembered[i].device ||
        back[i].letter != remembered[i].letter)
      Finding("a written memory reads back other letters");
  }
  return 0;
}
