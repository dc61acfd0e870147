// The root probe of a new drive.
#include "rediscovery/refresh_drives.h"

void CheckNewDrive(char /*driveLetter*/, const char* /*rootPath*/) {}
