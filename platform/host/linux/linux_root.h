// SPDX-License-Identifier: MIT
// The Linux machine's root folder: OS2_LINUX_ROOT, a host setting that lets
// a test point the whole machine at a folder of its own. Read here alone.
#pragma once

#include <string>

// Empty for the real root; else the folder by its real path where it
// exists (the kernel names mount points so), without a trailing slash.
// Read afresh at each call.
std::string LinuxRoot();

// The same as written, links not resolved, without a trailing slash: for
// the names a user reads (the settings file's in its problems) or reaches
// the daemon by (its control socket).
std::string LinuxRootAsWritten();
