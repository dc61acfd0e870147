// SPDX-License-Identifier: MIT
// The real Linux machine: libudev for the USB stack, libblkid and mount(2)
// for the volume manager, the PC speaker or the console for the tone.
#pragma once

#include "platform/host/machine/machine.h"

const MachineOps* LinuxMachine();

// The volume manager's snapshot told of the USB stack's block events, and
// the stack asked to read its sockets before each pass: done before the
// stack listens.
void LinuxWireBlockNews();
