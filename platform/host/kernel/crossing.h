// SPDX-License-Identifier: MIT
// The crossing between the daemon and the host: where the signals that the
// process holds blocked are handed to the registered exception handlers.
// Only the services call these; a machine never does (it answers questions
// and must not run a handler in the middle of an answer). Defined with the
// exception handlers, in exceptions.cc.
#pragma once

// Process start-up: the break, interrupt and terminate signals stay blocked
// for the whole run and are read from a signal descriptor, so that they are
// taken only where the platform chooses and none is lost.
void HostStartProcess();

// Runs the registered exception handlers for every signal that has arrived.
// Only on the main thread and never nested; returns true when a handler took
// a signal and let execution go on.
bool DeliverPendingSignals();
// The descriptor the signals wait in, on the main thread; -1 elsewhere.
int SignalDescriptor();

// Placed at the top of every operation: signals that arrive while the
// operation runs are taken right after it, never inside it.
struct Crossing {
  Crossing() = default;
  Crossing(const Crossing&) = delete;
  Crossing& operator=(const Crossing&) = delete;
  ~Crossing() { (void)DeliverPendingSignals(); }
};
