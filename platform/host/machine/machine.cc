// SPDX-License-Identifier: MIT
// The machine of this process, set once at process start.
#include "platform/host/machine/machine.h"

#include <cstdlib>

#include "platform/host/kernel/diagnostics.h"

namespace {

// Holds the caller's pointer, not a copy, so the table must outlive every later use.
const MachineOps* current = nullptr;
bool toldStarted = false;
bool toldStopping = false;

}  // namespace

void UseMachine(const MachineOps* machine) {
  current = machine;
}

const MachineOps& Machine() {
  // A reference cannot express "none", so a call before UseMachine ends the process.
  if (current == nullptr) {
    Diagnostic("no machine chosen");
    std::abort();
  }
  return *current;
}

void TellMachineStarted() {
  if (toldStarted) return;
  // Set before the null checks: a call made with no machine chosen still uses up the one
  // notification.
  toldStarted = true;
  if (current != nullptr && current->started != nullptr) current->started();
}

void TellMachineStopping() {
  if (toldStopping) return;
  toldStopping = true;
  if (current != nullptr && current->stopping != nullptr) current->stopping();
}
