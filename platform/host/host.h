// What the host implementation files share: the main thread's signal
// delivery, waiting with signals taken, the one errno translation.
#pragma once

#include <cstdint>
#include <string>

#include "platform/os2def.h"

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

enum class WaitResult { kReady, kTimedOut, kInterrupted };

// Waits until fd is readable (fd < 0: never) or the monotonic deadline in ns
// has passed (deadlineNs < 0: never), taking signals as they arrive. With
// stopOnSignal a signal taken ends the wait with kInterrupted.
WaitResult WaitReadable(int fd, std::int64_t deadlineNs, bool stopOnSignal);
std::int64_t DeadlineAfterMs(std::uint32_t milliseconds);

APIRET ErrnoToApiret(int error);

// Stops a tone that is sounding; for a process that ends by a signal.
void SilenceSpeaker();

// Writes out what standard output and standard error still hold.
void FlushStandardStreams();

// The pipe that a "\PIPE\name" names: its path below the pipe folder, made
// only of plain components. False when the name would leave the folder.
bool PipePathOf(const char* pipeName, std::string* relativePath);
