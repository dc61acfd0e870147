// SPDX-License-Identifier: MIT
// OS2_MACHINE unset or empty: the real Linux machine; a folder: the
// simulated machine kept there.
#include "platform/host/select_machine.h"

#include <string>

#include "platform/host/linux/linux_machine.h"
#include "platform/host/sim/sim_machine.h"
#include "platform/host/sim/sim_state.h"

const MachineOps* SelectMachine() {
  std::string folder = ChosenMachineFolder();
  if (folder.empty()) return LinuxMachine();
  return SimulatedMachine(folder);
}
