// SPDX-License-Identifier: MIT
// The simulated machine behind the daemon's control socket, served by the
// same code as on the Linux machine (linux/control/): the socket lies at
// FOLDER/run/velmorand/control, for the daemon's own user and root; the
// drives are the volumes of the state that have a letter; an eject takes
// the USB device away as an unplug does, an unmount keeps the letter with
// the root unreadable until a mount. The drives' news reaches the
// monitors and the hooks (FOLDER/hooks.d, run as the daemon's user) from
// what the state shows after each pass, each detach and each eject.
#pragma once

#include <string>

// The machine of the process, once it is chosen: the letters in use now
// are those it has told of.
void SimControlFor(const std::string& folder);

// The hooks hear the news from now on (the daemon's passes and its events).
void SimHearHooks();

// The socket is served from the daemon's start, while it watches USB.
void SimStartControl();
void SimStopControl();

// Tells the news of what the state shows changed since the last look: each
// letter that came (announced, and mounted for a clean volume) and each
// that went (released).
void SimTellChanges();
