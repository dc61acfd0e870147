// SPDX-License-Identifier: MIT
// The instruments' entry points: no-ops until a machine installs them.
#include "platform/host/instruments/instruments.h"

namespace {

// Forwards each probe to the one table of function pointers that InstallInstruments set last, and
// answers with a neutral value while the table or the entry asked for is null. The table is kept
// by pointer, not copied, so it must outlive its use here; installing null turns the probes off
// again.
const Instruments* installed = nullptr;

}  // namespace

void InstallInstruments(const Instruments* instruments) {
  installed = instruments;
}

bool Tracing() {
  return installed != nullptr && installed->trace != nullptr;
}

void Trace(const std::string& line) {
  if (Tracing()) installed->trace(line);
}

APIRET OperationFault(const char* operation) {
  return installed != nullptr && installed->operationFault != nullptr ? installed->operationFault(operation)
                                                                      : NO_ERROR;
}

bool HostCallFaultsWatched() {
  return installed != nullptr && installed->hostCallFault != nullptr;
}

int HostCallFault(const char* call, const char* path) {
  const Instruments* now = installed;  // once: a test may take them away meanwhile
  return now != nullptr && now->hostCallFault != nullptr ? now->hostCallFault(call, path) : 0;
}

void HoldPoint(const char* operation) {
  if (installed != nullptr && installed->holdPoint != nullptr) installed->holdPoint(operation);
}

std::string DriveLetters(ULONG map) {
  std::string letters;
  // Bit 0 is A and bit 25 is Z, so 0x14 (bits 2 and 4) gives "CE"; higher bits are ignored.
  for (int bit = 0; bit < 26; bit++) {
    if ((map >> bit) & 1) letters += static_cast<char>('A' + bit);
  }
  return letters.empty() ? "-" : letters;
}
