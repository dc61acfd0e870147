// SPDX-License-Identifier: MIT
// Process start-up and end: take the signals, run the main routine, flush
// the text streams on a normal end.
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cerrno>

#include "platform/host/machine/select.h"
#include "platform/process.h"
#include "platform/host/kernel/crossing.h"
#include "platform/host/kernel/process_end.h"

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

}  // namespace

int main(int argc, char** argv) {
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
