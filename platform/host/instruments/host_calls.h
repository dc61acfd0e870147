// SPDX-License-Identifier: MIT
// The host's own calls behind the platform operations, reached through here
// so that a test can make a use of one fail with a chosen errno (see
// instruments.h), found by its count or by the path it names. Each behaves
// as the call of the same name. The Linux machine and the kernel services
// under both machines make every system call of their own through here
// (tests/lint/host_calls.sh checks it), but for those that only give back
// what they hold (close, closedir, readdir) or ask about the process itself
// (getpid, geteuid, pthread_sigmask, prctl, capget). A new call is one line
// in each file and a name below.
#pragma once

#include <dirent.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/timerfd.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <csignal>

// The names a fault can be set for.
inline constexpr const char* kHostCallNames[] = {
    "eventfd", "signalfd", "timerfd_create", "open", "mkfifo", "fork", "pipe2", "socket", "pread", "mount",
    "umount2", "flock", "rename", "mkdir", "rmdir", "unlink", "stat", "statvfs", "readlink", "realpath",
    "access", "opendir", "read", "write", "ioctl", "chmod", "chown", "bind", "listen", "accept", "send",
    "recv", "getsockopt", "poll", "fcntl", "memfd_create", "inotify", "epoll", "timerfd_settime", "syncfs",
    "connect", "shutdown", "setfsgid", "waitpid", "dup2", "execve", "setsockopt", "getcwd", "kill", "waitid",
    "setsid", "setpgid", "setgroups", "setgid", "setuid", "pidfd_open",
    // libcryptsetup's load and calls, which the Linux machine's crypt room
    // asks LibraryFault about.
    "dlopen", "crypt_init", "crypt_load", "crypt_activate", "crypt_deactivate"};

namespace host {

int eventfd(unsigned int initial, int flags);
int signalfd(int fd, const sigset_t* mask, int flags);
int timerfd_create(int clock, int flags);
int timerfd_settime(int fd, int flags, const itimerspec* value, itimerspec* old);
int open(const char* path, int flags, mode_t mode = 0);
int openat(int dir, const char* path, int flags, mode_t mode = 0);  // counted as "open"
int memfd_create(const char* name, unsigned int flags);
int mkfifo(const char* path, mode_t mode);
pid_t fork();
int pipe2(int fds[2], int flags);
int fcntl(int fd, int command, int argument);
ssize_t read(int fd, void* buffer, size_t count);
ssize_t write(int fd, const void* buffer, size_t count);
ssize_t pread(int fd, void* buffer, size_t count, off_t offset);
int ioctl(int fd, unsigned long request, long argument = 0);
int poll(pollfd* fds, nfds_t count, int timeoutMs);
int syncfs(int fd);
int flock(int fd, int operation);

// The paths: "stat" for every kind of stat, "opendir" for both ways of
// opening a folder.
int stat(const char* path, struct stat* st);
int lstat(const char* path, struct stat* st);
int fstat(int fd, struct stat* st);
int fstatat(int dir, const char* path, struct stat* st, int flags);
int statx(int dir, const char* path, int flags, unsigned int mask, struct statx* st);
int statvfs(const char* path, struct statvfs* st);
int access(const char* path, int mode);
ssize_t readlink(const char* path, char* buffer, size_t size);
char* realpath(const char* path, char* resolved);
char* getcwd(char* buffer, size_t size);
DIR* opendir(const char* path);
DIR* fdopendir(int fd);
int mount(const char* source, const char* target, const char* type, unsigned long flags, const void* data);
int umount2(const char* target, int flags);
int rename(const char* from, const char* to);
int renameat(int fromDir, const char* from, int toDir, const char* to);  // counted as "rename"
int mkdir(const char* path, mode_t mode);
int mkdirat(int dir, const char* path, mode_t mode);  // counted as "mkdir"
int rmdir(const char* path);
int unlink(const char* path);
// Counted as "rmdir" with AT_REMOVEDIR, else as "unlink".
int unlinkat(int dir, const char* path, int flags);
// All three counted as "chmod".
int chmod(const char* path, mode_t mode);
int fchmod(int fd, mode_t mode);
int fchmodat(int dir, const char* path, mode_t mode, int flags);
int chown(const char* path, uid_t owner, gid_t group);

int socket(int domain, int type, int protocol);
int bind(int fd, const sockaddr* address, socklen_t length);
int listen(int fd, int backlog);
int accept4(int fd, sockaddr* address, socklen_t* length, int flags);  // counted as "accept"
ssize_t send(int fd, const void* buffer, size_t count, int flags);
ssize_t recv(int fd, void* buffer, size_t count, int flags);
ssize_t sendmsg(int fd, const msghdr* message, int flags);  // counted as "send"
ssize_t recvmsg(int fd, msghdr* message, int flags);        // counted as "recv"
int getsockopt(int fd, int level, int name, void* value, socklen_t* length);
int setsockopt(int fd, int level, int name, const void* value, socklen_t length);
int connect(int fd, const sockaddr* address, socklen_t length);
int shutdown(int fd, int how);

// The process's own: setfsgid fails as the kernel's does, by changing
// nothing and giving back the group it keeps. dup2, execve and those from
// setsid on are made in a child between fork and exec: a test's fault
// function must be safe there (tests/host_call_faults.h keeps its lock
// across a fork).
int setfsgid(gid_t group);
pid_t waitpid(pid_t child, int* status, int options);
int waitid(idtype_t type, id_t id, siginfo_t* info, int options);
int kill(pid_t process, int signal);
int pidfd_open(pid_t process, unsigned int flags);  // ENOSYS before Linux 5.3
int dup2(int fd, int to);
int execve(const char* path, char* const argv[], char* const envp[]);
pid_t setsid();
int setpgid(pid_t process, pid_t group);
int setgroups(size_t count, const gid_t* groups);
int setgid(gid_t group);
int setuid(uid_t user);

// "inotify" for the three, "epoll" for both.
int inotify_init1(int flags);
int inotify_add_watch(int fd, const char* path, uint32_t mask);
int inotify_rm_watch(int fd, int watch);
int epoll_create1(int flags);
int epoll_ctl(int epoll, int operation, int fd, epoll_event* event);

// A library's call (libcryptsetup's crypt_load...) asks here before it is
// made, as the calls above do: the errno a test set for the call's name
// and path, else 0 (and errno as it was). The library itself is linked
// or loaded only where it is called.
int LibraryFault(const char* call, const char* path);

}  // namespace host
