// SPDX-License-Identifier: MIT
// Test instruments: the trace of platform calls, injected faults and hold
// points. They are a facility of their own, not part of any machine: each
// does nothing until a machine installs it (only the simulated one does).
#pragma once

#include <string>

#include "platform/os2def.h"

struct Instruments {
  void (*trace)(const std::string& line);
  // The code that this call of an operation with no host call behind it
  // (the USB and volume manager operations, the signal acknowledgement)
  // fails with, or NO_ERROR.
  APIRET (*operationFault)(const char* operation);
  // The errno that this use of a host call (see host_calls.h) fails with, or
  // 0. path is the one the call names, or that of the descriptor it acts on
  // (the folder's and the name joined for the *at calls); "" for neither.
  int (*hostCallFault)(const char* call, const char* path);
  // Stops the calling operation while a test has it held. Takes no signal.
  void (*holdPoint)(const char* operation);
};

void InstallInstruments(const Instruments* instruments);

bool Tracing();
void Trace(const std::string& line);
APIRET OperationFault(const char* operation);
// Whether a fault can be set for the host calls: only then is a call's path
// worked out for it.
bool HostCallFaultsWatched();
int HostCallFault(const char* call, const char* path);
void HoldPoint(const char* operation);

// "CE" for a map with C: and E: in use, "-" for an empty one.
std::string DriveLetters(ULONG map);
