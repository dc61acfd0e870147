// SPDX-License-Identifier: MIT
// The daemon's control socket, ROOT/run/velmorand/control: one request a
// connection (control_request.h), served on a thread of its own by the root
// daemon to root and the members of the media group.
#pragma once

#include <string>

#include "platform/host/linux/volumes/volume_manager.h"

namespace linux_control {

// Each stream of USB events that opens calls Start, each that closes Stop:
// the socket is served while one is open. Only root serves, and only one
// daemon at a time.
void StartControlSocket();
void StopControlSocket();

std::string ControlSocketPath();

// A DriveNewsListener for a process that is not the daemon (its disk
// check's interpreter): tells the daemon the news through its socket, so
// that the daemon's monitors and hooks hear of it. Waits at most 2 s.
void TellTheDaemon(const linux_volumes::DriveNews& news);

// Whether a peer with these credentials may use the socket.
bool PeerAllowed(unsigned uid, unsigned gid, const unsigned* groups, std::size_t groupCount,
                 unsigned mediaGroup);

}  // namespace linux_control
