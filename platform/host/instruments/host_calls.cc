// Host calls with their faults: each asks the instruments first.
#include "platform/host/instruments/host_calls.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/host/instruments/instruments.h"

namespace {

// Makes a fault look like a failed call: errno holds the chosen error and the wrapper returns -1.
// When HostCallFault("open") gives EMFILE, host::open returns -1 with errno EMFILE and the kernel
// is not asked. Without a fault errno keeps its value.
bool Faulted(const char* call) {
  int error = HostCallFault(call);
  if (error == 0) return false;
  errno = error;
  return true;
}

}  // namespace

namespace host {

int eventfd(unsigned int initial, int flags) {
  // The leading :: is needed: inside this namespace the plain name would find this function again
  // and recurse without end.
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
  // The question is put before the process splits, so it is asked once, in the parent, and a fault
  // leaves no child to wait for.
  return Faulted("fork") ? -1 : ::fork();
}

int pipe2(int fds[2], int flags) {
  // On a fault fds stays unwritten, so the caller must not read or close what it holds.
  return Faulted("pipe2") ? -1 : ::pipe2(fds, flags);
}

int socket(int domain, int type, int protocol) {
  return Faulted("socket") ? -1 : ::socket(domain, type, protocol);
}

ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
  return Faulted("pread") ? -1 : ::pread(fd, buffer, count, offset);
}

int mount(const char* source, const char* target, const char* type, unsigned long flags, const void* data) {
  return Faulted("mount") ? -1 : ::mount(source, target, type, flags, data);
}

int umount2(const char* target, int flags) {
  return Faulted("umount2") ? -1 : ::umount2(target, flags);
}

int flock(int fd, int operation) {
  // Unlocking passes through here too: a fault on LOCK_UN leaves the lock held.
  return Faulted("flock") ? -1 : ::flock(fd, operation);
}

int rename(const char* from, const char* to) {
  return Faulted("rename") ? -1 : ::rename(from, to);
}

int renameat(int fromDir, const char* from, int toDir, const char* to) {
  return Faulted("rename") ? -1 : ::renameat(fromDir, from, toDir, to);
}

int mkdir(const char* path, mode_t mode) {
  return Faulted("mkdir") ? -1 : ::mkdir(path, mode);
}

int mkdirat(int dir, const char* path, mode_t mode) {
  return Faulted("mkdir") ? -1 : ::mkdirat(dir, path, mode);
}

int rmdir(const char* path) {
  return Faulted("rmdir") ? -1 : ::rmdir(path);
}

int unlinkat(int dir, const char* path, int flags) {
  // The flag picks the name, so a fault set for "rmdir" reaches folder removals through this call
  // as well as through rmdir; flags of 0 ask for "unlink".
  return Faulted((flags & AT_REMOVEDIR) != 0 ? "rmdir" : "unlink") ? -1 : ::unlinkat(dir, path, flags);
}

}  // namespace host
