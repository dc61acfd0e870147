// SPDX-License-Identifier: MIT
// The Linux machine's disk check: chkdsk X: of the command interpreter.
#pragma once

// The system's checker for the volume's type (the filesystem table), then
// the mount. 0 when clean or repaired, else the checker's verdict; 3 for a
// letter not in use, 8 for what is not a check's verdict.
int LinuxCheckDisk(char letter, bool fix);
