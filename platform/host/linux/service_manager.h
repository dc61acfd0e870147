// SPDX-License-Identifier: MIT
// What the Linux machine tells systemd about the daemon it runs as a
// service (Type=notify): that it is ready, and that it is stopping. Outside
// systemd (no NOTIFY_SOCKET) nothing is sent.
#pragma once

#include <string>

namespace linux_service {

// READY=1: the settings are read, the control socket is served and the
// start message is written.
void TellReady();
// STOPPING=1: a stop request was taken.
void TellStopping();

// Sends state ("READY=1") as one datagram to the socket named by
// NOTIFY_SOCKET, as sd_notify(3) documents the protocol: a name that starts
// with "/" is a socket's path, one with "@" an abstract socket's name. True
// when it was sent; false, sending nothing, where the variable is unset, is
// of another form (vsock: is not spoken) or the send failed.
bool Notify(const std::string& state);

}  // namespace linux_service
