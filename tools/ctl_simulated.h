// SPDX-License-Identifier: MIT
// velmorandctl on a simulated machine: the control requests answered from
// the machine's state, as the daemon's socket answers them on the real one,
// so that the tool can be tried beside a simulated daemon without root or a
// stick.
#pragma once

#include <string>

#include "platform/host/linux/control/control_request.h"

// The reply as the socket sends it: its status line, then its text. False
// with the reason when no daemon runs on the machine or its state cannot be
// used.
bool SimulatedAnswer(const std::string& folder, const linux_control::Request& request, std::string* reply,
                     std::string* problem);
