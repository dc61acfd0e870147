// SPDX-License-Identifier: MIT
// The real Linux machine: libudev for the USB stack, libblkid and mount(2)
// for the volume manager, the PC speaker or the console for the tone.
#pragma once

#include "platform/host/machine/machine.h"

const MachineOps* LinuxMachine();
