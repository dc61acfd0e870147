// Process start-up and end: take the signals, run the main routine, flush
// the text streams on a normal end.
#include "platform/host/host.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  HostStartProcess();
  int exitCode = VelmorandMain(argc, argv);
  FlushStandardStreams();
  return exitCode;
}
