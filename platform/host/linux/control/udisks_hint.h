// SPDX-License-Identifier: MIT
// The hint to udisks2: while the root daemon watches USB and its settings
// say [udisks] hint = yes, the file run/velmorand/udisks-hint is there,
// which the package's udev rule tests before it marks a USB disk
// UDISKS_AUTO=0. Gone again when the daemon stops.
#pragma once

namespace linux_control {

void StartUdisksHint();
void StopUdisksHint();

}  // namespace linux_control
