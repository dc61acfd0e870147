// SPDX-License-Identifier: MIT
// The simulated machine kept in a folder (see sim_state.h), driven by
// os2sim. It also installs the test instruments: the trace, injected faults
// and hold points.
#pragma once

#include <string>

#include "platform/host/machine/machine.h"

const MachineOps* SimulatedMachine(const std::string& folder);
