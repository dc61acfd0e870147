// SPDX-License-Identifier: MIT
// Process start-up calls the program's main routine once the process holds
// the signal focus, and flushes its text streams when that routine returns.
#pragma once

int VelmorandMain(int argc, char** argv);
