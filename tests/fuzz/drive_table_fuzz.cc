// SPDX-License-Identifier: MIT
// Fuzzes the drive table's reader over arbitrary text: it accepts only what
// its writer could have written, and what it accepts reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/host/linux/volumes/volume_rules.h"
#include "tests/fuzz/finding.h"

namespace {

using linux_volumes::DriveEntry;

// Both parses get this folder, and an accepted entry must mount at it plus a slash and its letter:
// E: gives "/media/velmorand/E".
const std::string kMedia = "/media/velmorand";

// Compares field by field, so a field added to DriveEntry must be added here too, or its loss in
// the round trip goes unseen.
bool Same(const DriveEntry& a, const DriveEntry& b) {
  return a.letter == b.letter && a.node == b.node && a.type == b.type && a.identity == b.identity &&
         a.mountPoint == b.mountPoint && a.state == b.state && a.syspath == b.syspath;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<DriveEntry> entries;
  std::string error;
  if (!linux_volumes::ParseDriveTable(text, kMedia, &entries, &error)) {
    // A refusal must be all or nothing: entries read before the bad part may not stay in the list.
    if (!entries.empty()) Finding("a refused table left entries");
    if (error.empty()) Finding("a refused table gave no reason");
    return 0;
  }
  if (entries.size() > 23) Finding("more entries than letters from D: to Z:");
  std::uint32_t letters = 0;
  for (const DriveEntry& e : entries) {
    if (e.letter < 'D' || e.letter > 'Z') Finding("a letter outside D: to Z:");
    // One bit for each letter, counted from A: D: is bit 3 and Z: bit 25, so 32 bits are enough.
    // The range check must come first, since it ends the run before a letter below A could make
    // the shift negative.
    if ((letters >> (e.letter - 'A')) & 1) Finding("a letter given twice");
    letters |= 1u << (e.letter - 'A');
    if (e.mountPoint != kMedia + "/" + e.letter) Finding("a mount point outside the media folder");
    if (!e.node.starts_with("/dev/") || !e.syspath.starts_with("/sys/"))
      Finding("a device outside /dev or /sys");
  }
  std::vector<DriveEntry> back;
  if (!linux_volumes::ParseDriveTable(linux_volumes::FormatDriveTable(entries), kMedia, &back, &error))
    Finding("a written table does not read back");
  // Equal sizes are settled before the loop, which indexes entries by the size of back.
  if (back.size() != entries.size()) Finding("a written table reads back another size");
  for (std::size_t i = 0; i < back.size(); i++) {
    if (!Same(back[i], entries[i])) Finding("a written table reads back other entries");
  }
  return 0;
}
