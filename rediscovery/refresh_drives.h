// SPDX-License-Identifier: MIT
// One drive rediscovery pass, and what is done with each new drive.
#pragma once

void RefreshDrives();
void CheckNewDrive(char driveLetter, const char* rootPath);

// The pass's message buffer, which the disk check shares.
extern char messageBuffer[200];
