// SPDX-License-Identifier: MIT
// Process start-up and end: take the signals, run the main routine, flush
// the text streams on a normal end.
#include "platform/process.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/host/kernel/crossing.h"
#include "platform/host/kernel/process_end.h"
#include "platform/host/select_machine.h"
#include "velmorand_version.h"

namespace {

// A standard handle that the parent left closed would be taken by the first
// log the daemon opens, and standard output would then write into the log.
void OpenMissingStandardHandles() {
  for (int handle = 0; handle <= 2; handle++) {
    if (fcntl(handle, F_GETFD) != -1 || errno != EBADF) continue;
    int null = open("/dev/null", O_RDWR);
    if (null >= 0 && null != handle) {
      dup2(null, handle);
      close(null);
    }
  }
}

// The Linux program's own two options, asked for as its first argument only:
// any other argument, and these anywhere else, are the daemon's to scan.
constexpr char kHelp[] =
    "Usage: velmorand [-n] [-s] [-c] [-l LOG] [-t MSEC]\n"
    "       velmorand --help | --version\n"
    "Makes USB storage usable the moment it is plugged in: each volume gets a\n"
    "drive letter (D:, E:, ...) and, on the real machine, a mount at\n"
    "/media/velmorand/X.\n"
    "\n"
    "  -n        no tone when a device is added\n"
    "  -s        a pass at start, for what was plugged in before\n"
    "  -l LOG    the messages also to LOG: a file, or \\PIPE\\NAME\n"
    "  -t MSEC   the wait after a device is plugged in (default 600)\n"
    "  -c        check a volume left dirty (chkdsk X: /f) and mount it\n"
    "  -?        the daemon's own usage text\n"
    "Each switch may begin with / as well (/n). Ctrl+C or SIGTERM stops it.\n"
    "\n"
    "OS2_MACHINE unset or empty: the real Linux machine, run as root; it reads\n"
    "/etc/velmorand/machine.conf (velmorand.conf(5)) and serves the control\n"
    "socket /run/velmorand/control to velmorandctl(1).\n"
    "OS2_MACHINE=FOLDER: the simulated machine kept in FOLDER (os2sim(1)).\n";

// True when the first argument was one of them, answered.
bool AnsweredOwnOption(int argc, char** argv) {
  if (argc < 2) return false;
  if (std::strcmp(argv[1], "--help") == 0) {
    std::fputs(kHelp, stdout);
    return true;
  }
  if (std::strcmp(argv[1], "--version") == 0) {
    std::puts("velmorand (VELMORAND) " VELMORAND_VERSION);
    return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (AnsweredOwnOption(argc, argv)) return 0;
  // One malloc arena for the whole process. The notification thread takes a
  // few small allocations per device event; its own arena would reserve
  // 64 MiB of address space at the first event and keep a heap of its own
  // that the main thread's frees cannot reuse, for no contention to spare.
  (void)mallopt(M_ARENA_MAX, 1);
  OpenMissingStandardHandles();
  HostStartProcess();
  UseMachine(SelectMachine());
  int exitCode = VelmorandMain(argc, argv);
  FlushStandardStreams();
  return exitCode;
}
