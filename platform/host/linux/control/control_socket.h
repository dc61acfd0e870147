// SPDX-License-Identifier: MIT
// The daemon's control socket: one request a connection
// (control_request.h), served on a thread of its own, by the same code on
// both machines. The machine says where the socket lies, who may use it and
// what each request does there (ControlMachine); the connection rules, the
// monitors and the replies' forms are the socket's.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "platform/host/linux/control/control_request.h"
#include "platform/host/linux/volumes/volume_manager.h"

namespace linux_control {

struct ControlMachine {
  // The socket's path, with its folder made and the lock that keeps a
  // second daemon from serving taken (*lock, closed when the socket stops);
  // false with the reason said on standard error where the machine says it.
  bool (*claim)(std::string* path, int* lock);
  // The group and mode the socket is made with.
  unsigned (*socketGroup)();
  mode_t socketMode;
  // Whether a peer with these credentials (its groups as it connected) is
  // served, and what one that is not is told.
  bool (*peerAllowed)(unsigned uid, unsigned gid, const unsigned* groups, std::size_t groupCount);
  const char* peerRefusal;
  // What the requests do on the machine.
  Reply (*list)(bool json);
  Reply (*info)(char letter, bool json);
  Reply (*eject)(char letter, bool force);
  Reply (*unmount)(char letter, bool force);
  Reply (*mount)(char letter);
  // The drive of the letter now, for the tell of the machine's disk check,
  // which runs in another process; null where that check tells nothing
  // (no key is made, and every tell is refused).
  bool (*entryOf)(char letter, linux_volumes::DriveEntry* entry);
};

// The Linux machine's: ROOT/run/velmorand/control, served by the root
// daemon to root and the members of the media group (linux_served.cc).
const ControlMachine& LinuxControlMachine();

// Each stream of USB events that opens calls Start, each that closes Stop:
// the socket is served while one is open, by one daemon at a time.
void StartControlSocket(const ControlMachine& machine);
void StopControlSocket();

// The Linux machine's socket, where the daemon's disk check tells it.
std::string ControlSocketPath();

// The descriptor the daemon's command interpreter inherits, to pass with
// each tell (the one request that only the daemon's own disk check may
// make); -1 while the socket is not served.
int InterpreterKey();

// A DriveNewsListener for a process that is not the daemon (its disk
// check's interpreter): tells the daemon the news through its socket, so
// that the daemon's monitors and hooks hear of it, with the key that the
// daemon gave it (VELMORAND_TELL names its descriptor; told nothing
// without one). Waits at most 2 s.
void TellTheDaemon(const linux_volumes::DriveNews& news);

// All of text to a client within 2 s, or false; never blocks past the
// time, nor once stop is readable (-1: no stop). *sent, if given, counts
// the bytes that went, however it ends.
bool SendWithin(int fd, int stop, const std::string& text, std::size_t* sent = nullptr);

// All of text within 2 s, with the descriptor passing passed along
// (SCM_RIGHTS), as the disk check's interpreter passes its key; or false.
bool SendPassing(int fd, const std::string& text, int passing);

// What of text fits now, with no wait: a refusal at the door, or a
// monitor's last line, which a client that reads nothing may never get.
void SendAtOnce(int fd, const std::string& text);

// Connections at a time, monitors included: each uid but root may have 8,
// and all of them together 64; root has 16 of its own beside those.
constexpr int kConnectionsPerUser = 8;
constexpr int kConnectionsMax = 64;
constexpr int kRootConnections = 16;

// Why a new connection of uid is refused, with ofUser of its own and
// ofMembers of every uid but root's open; null when it is served.
const char* ConnectionRefusal(unsigned uid, int ofUser, int ofMembers);

// Whether a peer with these credentials may use the socket.
bool PeerAllowed(unsigned uid, unsigned gid, const unsigned* groups, std::size_t groupCount,
                 unsigned mediaGroup);

}  // namespace linux_control
