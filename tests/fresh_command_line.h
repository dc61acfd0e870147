// SPDX-License-Identifier: MIT
// The state a process starts with, for tests that run the command-line step
// more than once: the step itself never resets it.
#pragma once

#include "daemon/command_line.h"
#include "daemon/velmorand.h"

inline void ResetScannerState() {
  scanner::optind = 1;
  scanner::optpos = 1;
  scanner::opterr = 1;
  scanner::optarg = nullptr;
  scanner::optopt = 0;
}

inline void FreshCommandLineState() {
  ResetScannerState();
  settings = Settings{};
}
