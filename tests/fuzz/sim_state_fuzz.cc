// SPDX-License-Identifier: MIT
// Fuzzes the simulated machine's state file over arbitrary text: what it
// accepts is written back in a form that reads back to the same state.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/host/sim/sim_state.h"
#include "tests/fuzz/finding.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  SimState state;
  if (!SimParse(text, &state).empty()) return 0;
  for (const SimVolume& v : state.volumes) {
    if (v.letter != '*' && (v.letter < 'A' || v.letter > 'Z')) Finding("a volume letter out of range");
    if (v.mounted && v.letter == '*') Finding("a mounted volume without a letter");
  }
  (void)DriveMapOfState(state);
  std::string written = SimFormat(state);
  SimState back;
  std::string error = SimParse(written, &back);
  if (!error.empty()) Finding("a written state does not read back: " + error);
  if (SimFormat(back) != written) Finding("a written state reads back another state");
  return 0;
}
