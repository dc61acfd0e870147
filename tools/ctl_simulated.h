// SPDX-License-Identifier: MIT
// velmorandctl on a simulated machine: the control requests answered from
// the machine's state, as the daemon's socket answers them on the real one,
// so that the tool can be tried beside a simulated daemon without root or a
// stick.
#pragma once

#include <string>

#include "platform/host/linux/control/control_request.h"

// What the tool says where a request needs what only the real machine keeps:
// the drive records (list --json, info, monitor) or mounts (unmount, mount).
inline constexpr const char kSimulatedNoRecords[] =
    "velmorandctl: the simulated machine keeps no drive records: list --json, info and monitor need the "
    "daemon "
    "on the real machine\n";
inline constexpr const char kSimulatedNoMounts[] =
    "velmorandctl: the simulated machine mounts nothing: its volumes are only letters in use, which eject "
    "and "
    "os2sim unplug take away\n";

// The reply as the socket sends it: its status line, then its text. False
// with the reason when no daemon runs on the machine or its state cannot be
// used.
bool SimulatedAnswer(const std::string& folder, const linux_control::Request& request, std::string* reply,
                     std::string* problem);
