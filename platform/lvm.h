// SPDX-License-Identifier: MIT
// The logical volume manager engine.
#pragma once

#include "platform/os2def.h"

// Rediscovers partitioned removable media; the letters given to newly found
// volumes are in use once it returns. *errorCode is 0 on success.
void Rediscover_PRMs(ULONG* errorCode);
