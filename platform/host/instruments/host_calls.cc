// Host calls with their faults: each asks the instruments first.
#include "platform/host/instruments/host_calls.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>

#include "platform/host/instruments/instruments.h"

namespace {

bool Faulted(const char* call) {
  int error = HostCallFault(call);
  if (error == 0) return false;
  errno = error;
  return true;
}

}  // namespace

namespace host {

int eventfd(unsigned int initial, int flags) {
  return Faulted("eventfd") ? -1 : ::eventfd(initial, flags);
}

int signalfd(int fd, const sigset_t* mask, int flags) {
  return Faulted("signalfd") ? -1 : ::signalfd(fd, mask, flags);
}

int timerfd_create(int clock, int flags) {
  return Faulted("timerfd_create") ? -1 : ::timerfd_create(clock, flags);
}

int open(const char* path, int flags, mode_t mode) {
  return Faulted("open") ? -1 : ::open(path, flags, mode);
}

int openat(int dir, const char* path, int flags, mode_t mode) {
  return Faulted("open") ? -1 : ::openat(dir, path, flags, mode);
}

int mkfifo(const char* path, mode_t mode) {
  return Faulted("mkfifo") ? -1 : ::mkfifo(path, mode);
}

pid_t fork() {
  return Faulted("fork") ? -1 : ::fork();
}

int pipe2(int fds[2], int flags) {
  return Faulted("pipe2") ? -1 : ::pipe2(fds, flags);
}

int socket(int domain, int type, int protocol) {
  return Faulted("socket") ? -1 : ::socket(domain, type, protocol);
}

}  // namespace host
