// SPDX-License-Identifier: MIT
// Choosing the machine: OS2_MACHINE unset or empty means the real Linux
// machine, a folder means the simulated machine kept in that folder.
#pragma once

#include "platform/host/machine/machine.h"

const MachineOps* SelectMachine();
