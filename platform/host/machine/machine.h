// SPDX-License-Identifier: MIT
// The machine behind the platform: what a machine must provide. The
// platform does everything around it (signals, waiting, the trace, posting
// the semaphores); a machine only answers these questions and never calls
// back into a platform operation.
//
// Two machines exist: the real Linux machine (platform/host/linux/) and the
// simulated machine (platform/host/sim/). One of them is chosen at process
// start (platform/host/select_machine.h) and stays for the whole run.
#pragma once

#include <string>

#include "platform/os2def.h"

// What the machine's event descriptor had waiting: counts, not single events,
// since the semaphores do not count posts either.
struct UsbEvents {
  unsigned attached = 0;
  unsigned detached = 0;
};

struct MachineOps {
  const char* name;

  // The USB stack.
  APIRET (*usbDeviceCount)(ULONG* count);
  // Opens the machine's stream of attach and detach events as one descriptor
  // that is readable while events wait. Each call opens a stream of its own.
  APIRET (*usbOpenEvents)(int* eventFd);
  // Takes what waits on the descriptor without blocking (called on the
  // platform's notification thread). False when the stream has ended.
  bool (*usbReadEvents)(int eventFd, UsbEvents* events);
  void (*usbCloseEvents)(int eventFd);

  // The volume manager: brings the letters of newly found removable media
  // into use; returns its error code, 0 for success.
  ULONG (*rediscover)();
  // Bit n - 1 set when drive number n (1 = A:) is in use.
  ULONG (*driveMap)();
  // The root directory of drive letter 'A'..'Z': NO_ERROR when it can be read.
  APIRET (*queryRoot)(char letter);
  // chkdsk X: of the command interpreter, /f given as fix: checks (and with
  // fix repairs) the volume behind letter 'A'..'Z' and returns chkdsk's exit
  // code, 0 when the volume is clean or repaired. Its messages go out
  // through CheckMessage.
  int (*checkDisk)(char letter, bool fix);

  // The speaker: a tone that sounds until it is stopped. The platform times it.
  APIRET (*toneStart)(ULONG frequencyHz);
  void (*toneStop)();

  // The folder below which "\PIPE\name" is the file "name".
  std::string (*pipeFolder)();

  // The command interpreter the system names when COMSPEC is unset, as OS/2
  // sets COMSPEC for every process; empty when it names none.
  std::string (*defaultInterpreter)();

  // What the machine may tell whoever started the process (a service
  // manager): the daemon has started and waits for its first event; it has
  // taken a stop request. Each is told once; either may be null.
  void (*started)();
  void (*stopping)();
};

// The machine of this process; UseMachine is called once, before any
// operation runs.
void UseMachine(const MachineOps* machine);
const MachineOps& Machine();

// The platform tells the machine, once each: the daemon's first wait without
// a time limit (its event loop, reached after the start message) and the
// first signal a handler took.
void TellMachineStarted();
void TellMachineStopping();
