// One drive rediscovery pass, and what is done with each new drive.
#pragma once

void RefreshDrives();
void CheckNewDrive(char driveLetter, const char* rootPath);
