// SPDX-License-Identifier: MIT
// chkdsk on the simulated machine kept in a folder: a dirty volume is
// repaired with /f, its state written back; the "chkdsk" fault of the state
// file stands for a volume that cannot be repaired.
#pragma once

#include <string>

int SimCheckDisk(const std::string& folder, char letter, bool fix);
