// SPDX-License-Identifier: MIT
// POSIX errors as the platform's result codes, for the services and the
// machines alike. The Linux volume manager adds its own reading of the
// errors of mount(2) and of its folders (linux/volume_errors.h).
#pragma once

#include "platform/os2def.h"

APIRET ErrnoToApiret(int error);
