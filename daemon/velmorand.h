// SPDX-License-Identifier: MIT
// Process-wide state of the daemon: the run settings, filled once from the
// command line, and the stop request set by the break handler.
#pragma once

#include <cstdint>

#include "platform/exceptions.h"

constexpr std::int32_t kDefaultWaitMs = 600;

struct Settings {
  int noBeep = 0;
  int refreshAtStartup = 0;
  int checkDirty = 0;
  const char* logName = nullptr;  // the -l argument's own text, or none
  std::int32_t waitMs = kDefaultWaitMs;
};

constexpr int kExitStopped = 0;
constexpr int kExitStartFailed = 1;
// A script or a service manager must see a command line that was refused.
constexpr int kExitBadCommandLine = 1;

extern Settings settings;
extern volatile std::int32_t stopRequested;

ULONG BreakHandler(EXCEPTIONREPORTRECORD* report, EXCEPTIONREGISTRATIONRECORD* registration,
                   CONTEXTRECORD* context, void* reserved);
