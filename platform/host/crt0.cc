// Process start-up and end: take the signals, run the main routine, flush
// the text streams on a normal end.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/host/host.h"
#include "platform/host/machines.h"
#include "platform/process.h"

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
  OpenMissingStandardHandles();
  HostStartProcess();
  UseMachine(SelectMachine());
  int exitCode = VelmorandMain(argc, argv);
  FlushStandardStreams();
  return exitCode;
}
