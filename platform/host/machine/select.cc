// OS2_MACHINE unset or empty: the real Linux machine; a folder: the
// simulated machine kept there.
#include "platform/host/machine/select.h"

#include <cstdlib>

#include "platform/host/linux/linux_machine.h"
#include "platform/host/sim/sim_machine.h"

const MachineOps* SelectMachine() {
  const char* folder = std::getenv("OS2_MACHINE");
  if (folder == nullptr || folder[0] == '\0') return LinuxMachine();
  return SimulatedMachine(folder);
}
