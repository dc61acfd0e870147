// The host's own calls behind the platform operations, reached through here
// so that a test can make the Nth use of one fail with a chosen errno (see
// instruments.h). Each behaves as the call of the same name.
#pragma once

#include <sys/types.h>

#include <csignal>

// The names a fault can be set for.
inline constexpr const char* kHostCallNames[] = {
    "eventfd", "signalfd", "timerfd_create", "open",  "mkfifo", "fork",  "pipe2", "socket",
    "pread",   "mount",    "umount2",        "flock", "rename", "mkdir", "rmdir", "unlink"};

namespace host {

int eventfd(unsigned int initial, int flags);
int signalfd(int fd, const sigset_t* mask, int flags);
int timerfd_create(int clock, int flags);
int open(const char* path, int flags, mode_t mode = 0);
int openat(int dir, const char* path, int flags, mode_t mode = 0);  // counted as "open"
int mkfifo(const char* path, mode_t mode);
pid_t fork();
int pipe2(int fds[2], int flags);
int socket(int domain, int type, int protocol);
ssize_t pread(int fd, void* buffer, size_t count, off_t offset);
int mount(const char* source, const char* target, const char* type, unsigned long flags, const void* data);
int umount2(const char* target, int flags);
int flock(int fd, int operation);
int rename(const char* from, const char* to);
int renameat(int fromDir, const char* from, int toDir, const char* to);  // counted as "rename"
int mkdir(const char* path, mode_t mode);
int mkdirat(int dir, const char* path, mode_t mode);  // counted as "mkdir"
int rmdir(const char* path);
// Counted as "rmdir" with AT_REMOVEDIR, else as "unlink".
int unlinkat(int dir, const char* path, int flags);

}  // namespace host
