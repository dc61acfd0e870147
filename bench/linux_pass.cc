// SPDX-License-Identifier: MIT
// The daemon's own pass (RefreshDrives) run in this process on demand, so
// that a benchmark can time it on the real Linux machine, where no USB
// device can post the attach that starts a pass in the daemon. The machine
// is chosen as the daemon chooses it (OS2_MACHINE), with -n in effect.
//
// Commands, one a line on standard input; a reply line for each on the
// descriptor named by the first argument (standard output carries the
// pass's own messages):
//   pass          one pass: "pass CPU_NS NEW ANSWERING", the processor time
//                 of the pass (all threads, kernel time included, and its
//                 children's), the drives that it brought into use and how
//                 many of their roots answer
//   gone SYSPATH  what the Linux machine does when a device goes away: "ok"
//   sysfs DIR     reads sysfs in DIR from now on (a recorded tree; "" for
//                 /sys again): "ok"
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <string>

#include "daemon/velmorand.h"
#include "platform/drives.h"
#include "platform/host/kernel/crossing.h"
#include "platform/host/kernel/process_end.h"
#include "platform/host/linux/sysfs.h"
#include "platform/host/linux/volumes/volumes.h"
#include "platform/host/select_machine.h"
#include "rediscovery/refresh_drives.h"

namespace {

long long Nanoseconds(const timespec& t) {
  return t.tv_sec * 1'000'000'000LL + t.tv_nsec;
}

long long Nanoseconds(const timeval& t) {
  return t.tv_sec * 1'000'000'000LL + t.tv_usec * 1000LL;
}

long long ProcessCpu() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  rusage children{};
  getrusage(RUSAGE_CHILDREN, &children);
  return Nanoseconds(now) + Nanoseconds(children.ru_utime) + Nanoseconds(children.ru_stime);
}

ULONG DriveMap() {
  ULONG map = 0;
  (void)DosQueryCurrentDisk(nullptr, &map);
  return map;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: linux_pass REPLY_FD\n");
    return 2;
  }
  int reply = std::atoi(argv[1]);
  HostStartProcess();
  UseMachine(SelectMachine());
  settings.noBeep = 1;

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "pass") {
      ULONG before = DriveMap();
      long long started = ProcessCpu();
      RefreshDrives();
      long long cost = ProcessCpu() - started;
      FlushStandardStreams();
      ULONG added = DriveMap() & ~before;
      int count = 0;
      int answering = 0;
      for (char letter = 'C'; letter <= 'Z'; letter++) {
        if ((added & (1u << (letter - 'A'))) == 0) continue;
        count++;
        char root[4] = {letter, ':', '\\', '\0'};
        FILESTATUS3 info;
        if (DosQueryPathInfo(root, FIL_STANDARD, &info, sizeof info) == NO_ERROR) answering++;
      }
      dprintf(reply, "pass %lld %d %d\n", cost, count, answering);
    } else if (line.starts_with("gone ")) {
      LinuxReleaseGone(line.substr(5));
      dprintf(reply, "ok\n");
    } else if (line.starts_with("sysfs ")) {
      (void)linux_sysfs::SetRoot(line.substr(6));
      dprintf(reply, "ok\n");
    } else if (line == "quit") {
      break;
    } else {
      dprintf(reply, "unknown %s\n", line.c_str());
    }
  }
  FlushStandardStreams();
  return 0;
}
