// SPDX-License-Identifier: MIT
// What the Linux machine tells systemd about the daemon it runs as a
// service (Type=notify): that it is ready, and that it is stopping. Outside
// systemd (no NOTIFY_SOCKET) nothing is sent.
#pragma once

namespace linux_service {

// READY=1: the settings are read, the control socket is served and the
// start message is written.
void TellReady();
// STOPPING=1: a stop request was taken.
void TellStopping();

}  // namespace linux_service
