// SPDX-License-Identifier: MIT
// Host calls with their faults: each asks the instruments first, with the
// path it acts on where a test watches for one.
#include "platform/host/instruments/host_calls.h"

#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/fsuid.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/host/instruments/instruments.h"

namespace {

// Keeps errno as it was unless the call fails: working out the path may
// have changed it.
bool FaultedAt(const char* call, const std::string& path, int callersErrno) {
  // A result of 0 means no fault; anything else is the errno the wrapped call is to fail with.
  // This overload is where the others end up, so they all hand in a path that is already worked
  // out and the errno their caller had.
  int error = HostCallFault(call, path.c_str());
  // Written in both cases, since HostCallFault may itself change errno. The wrappers can then
  // return -1 or nullptr straight away, with errno already set as a failed call would leave it.
  errno = error == 0 ? callersErrno : error;
  return error != 0;
}

// A call that names no path.
bool Faulted(const char* call) {
  // The watch check comes first, so an unwatched run builds no string. Reading errno directly is
  // enough here because no path lookup comes between the caller and the read.
  return HostCallFaultsWatched() && FaultedAt(call, "", errno);
}

// The path of a descriptor, as the kernel names it; "" where it has none.
std::string PathOf(int fd) {
  // AT_FDCWD is a marker and not an open descriptor, so /proc/self/fd has no entry for it and the
  // current folder is asked for instead.
  if (fd == AT_FDCWD) {
    char folder[PATH_MAX];
    return ::getcwd(folder, sizeof folder) != nullptr ? folder : "";
  }
  char path[PATH_MAX];
  // The global readlink is needed, not host::readlink: that one would see "/proc/self/fd/5", call
  // PathOf(5) to name it, and so come back here without end.
  ssize_t length = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof path);
  // readlink adds no terminating zero and cuts a long path silently, so a result that fills the
  // buffer counts as no path. The text need not be a file's path: a pipe reads like
  // "pipe:[12345]", and a file already unlinked has " (deleted)" after its old path.
  return length > 0 && static_cast<size_t>(length) < sizeof path
             ? std::string(path, static_cast<size_t>(length))
             : "";
}

// A path call, found by its path; by the folder's own path where it names
// a held folder as /proc/self/fd/N.
bool Faulted(const char* call, const char* path) {
  if (!HostCallFaultsWatched()) return false;
  // Held in a local before PathOf runs, because its readlink may change errno and the order in
  // which arguments are evaluated is not fixed.
  int callersErrno = errno;
  const char* held = "/proc/self/fd/";
  const char* fd = std::strncmp(path, held, std::strlen(held)) == 0 ? path + std::strlen(held) : "";
  // "/proc/self/fd/7" leaves "7", all digits, and is looked up as descriptor 7.
  // "/proc/self/fd/7/sub" leaves "7/sub", where one digit is fewer than five characters, so the
  // path is used as written. The test for an empty rest is needed because zero digits would equal
  // zero length.
  bool number = fd[0] != '\0' && std::strspn(fd, "0123456789") == std::strlen(fd);
  return FaultedAt(call, number ? PathOf(std::atoi(fd)) : std::string(path), callersErrno);
}

// A call on a descriptor, found by the descriptor's path.
bool FaultedOn(const char* call, int fd) {
  if (!HostCallFaultsWatched()) return false;
  int callersErrno = errno;
  // A descriptor that is not open gives an empty path here and no error of its own; unless a fault
  // is set, the real call runs and reports EBADF itself.
  return FaultedAt(call, PathOf(fd), callersErrno);
}

// An *at call, found by the path it names below its folder.
bool FaultedAt(const char* call, int dir, const char* name) {
  if (!HostCallFaultsWatched()) return false;
  int callersErrno = errno;
  // As in the kernel, an absolute name ignores the folder. Otherwise the two are joined as plain
  // text: a folder at /srv/a and the name "b" give "/srv/a/b", an empty name gives "/srv/a/", and
  // ".." is not resolved.
  return FaultedAt(call, name[0] == '/' ? std::string(name) : PathOf(dir) + "/" + name, callersErrno);
}

}  // namespace

namespace host {

int eventfd(unsigned int initial, int flags) {
  // The pattern of nearly all wrappers: on a fault the real call is not made at all, so it has no
  // side effect. The leading :: matters, since the plain name inside this namespace would call the
  // wrapper again.
  return Faulted("eventfd") ? -1 : ::eventfd(initial, flags);
}

int signalfd(int fd, const sigset_t* mask, int flags) {
  return Faulted("signalfd") ? -1 : ::signalfd(fd, mask, flags);
}

int timerfd_create(int clock, int flags) {
  return Faulted("timerfd_create") ? -1 : ::timerfd_create(clock, flags);
}

int timerfd_settime(int fd, int flags, const itimerspec* value, itimerspec* old) {
  return Faulted("timerfd_settime") ? -1 : ::timerfd_settime(fd, flags, value, old);
}

int open(const char* path, int flags, mode_t mode) {
  return Faulted("open", path) ? -1 : ::open(path, flags, mode);
}

int openat(int dir, const char* path, int flags, mode_t mode) {
  return FaultedAt("open", dir, path) ? -1 : ::openat(dir, path, flags, mode);
}

int memfd_create(const char* name, unsigned int flags) {
  // The name is only a label for the memory file, not a place in the file system, but it is
  // matched in the way a path is.
  return Faulted("memfd_create", name) ? -1 : ::memfd_create(name, flags);
}

int mkfifo(const char* path, mode_t mode) {
  return Faulted("mkfifo", path) ? -1 : ::mkfifo(path, mode);
}

pid_t fork() {
  // A fault is decided before there is a child, so only the parent sees the -1.
  return Faulted("fork") ? -1 : ::fork();
}

int pipe2(int fds[2], int flags) {
  return Faulted("pipe2") ? -1 : ::pipe2(fds, flags);
}

int fcntl(int fd, int command, int argument) {
  // The argument is an int, so commands that need a pointer, such as F_SETLK, do not fit through
  // here.
  return FaultedOn("fcntl", fd) ? -1 : ::fcntl(fd, command, argument);
}

ssize_t read(int fd, void* buffer, size_t count) {
  // A fault comes before any byte is taken, so a caller that tries again finds the same data
  // waiting.
  return FaultedOn("read", fd) ? -1 : ::read(fd, buffer, count);
}

ssize_t write(int fd, const void* buffer, size_t count) {
  return FaultedOn("write", fd) ? -1 : ::write(fd, buffer, count);
}

ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
  return FaultedOn("pread", fd) ? -1 : ::pread(fd, buffer, count, offset);
}

int ioctl(int fd, unsigned long request, long argument) {
  // The argument holds a plain number or a pointer cast to long, which on Linux is as wide as a
  // pointer.
  return FaultedOn("ioctl", fd) ? -1 : ::ioctl(fd, request, argument);
}

int poll(pollfd* fds, nfds_t count, int timeoutMs) {
  // Asked by name alone, as one poll may cover many descriptors. On a fault the revents fields
  // keep what they held before.
  return Faulted("poll") ? -1 : ::poll(fds, count, timeoutMs);
}

int syncfs(int fd) {
  return FaultedOn("syncfs", fd) ? -1 : ::syncfs(fd);
}

int flock(int fd, int operation) {
  return FaultedOn("flock", fd) ? -1 : ::flock(fd, operation);
}

int stat(const char* path, struct stat* st) {
  return Faulted("stat", path) ? -1 : ::stat(path, st);
}

int lstat(const char* path, struct stat* st) {
  // Shares the name "stat", and the path handed in is that of the link itself, not of its target.
  return Faulted("stat", path) ? -1 : ::lstat(path, st);
}

int fstat(int fd, struct stat* st) {
  return FaultedOn("stat", fd) ? -1 : ::fstat(fd, st);
}

int fstatat(int dir, const char* path, struct stat* st, int flags) {
  return FaultedAt("stat", dir, path) ? -1 : ::fstatat(dir, path, st, flags);
}

int statx(int dir, const char* path, int flags, unsigned int mask, struct statx* st) {
  return FaultedAt("stat", dir, path) ? -1 : ::statx(dir, path, flags, mask, st);
}

int statvfs(const char* path, struct statvfs* st) {
  return Faulted("statvfs", path) ? -1 : ::statvfs(path, st);
}

int access(const char* path, int mode) {
  return Faulted("access", path) ? -1 : ::access(path, mode);
}

ssize_t readlink(const char* path, char* buffer, size_t size) {
  return Faulted("readlink", path) ? -1 : ::readlink(path, buffer, size);
}

char* realpath(const char* path, char* resolved) {
  return Faulted("realpath", path) ? nullptr : ::realpath(path, resolved);
}

char* getcwd(char* buffer, size_t size) {
  return Faulted("getcwd") ? nullptr : ::getcwd(buffer, size);
}

DIR* opendir(const char* path) {
  return Faulted("opendir", path) ? nullptr : ::opendir(path);
}

DIR* fdopendir(int fd) {
  // On success the stream owns the descriptor and closedir closes it. After a fault, as after a
  // real failure, the caller still owns it and has to close it.
  return FaultedOn("opendir", fd) ? nullptr : ::fdopendir(fd);
}

int mount(const char* source, const char* target, const char* type, unsigned long flags, const void* data) {
  // Matched by the mount point, not by the source, so the same path finds both this call and
  // umount2.
  return Faulted("mount", target) ? -1 : ::mount(source, target, type, flags, data);
}

int LibraryFault(const char* call, const char* path) {
  // Faulted has just put the chosen error in errno, so it can be read back as the result. The path
  // must not be null while faults are watched, because it is compared as a string.
  return Faulted(call, path) ? errno : 0;
}

int umount2(const char* target, int flags) {
  return Faulted("umount2", target) ? -1 : ::umount2(target, flags);
}

int rename(const char* from, const char* to) {
  // Only the old path is looked at; a fault set for the new path does not match. renameat keeps to
  // the same rule.
  return Faulted("rename", from) ? -1 : ::rename(from, to);
}

int renameat(int fromDir, const char* from, int toDir, const char* to) {
  return FaultedAt("rename", fromDir, from) ? -1 : ::renameat(fromDir, from, toDir, to);
}

int mkdir(const char* path, mode_t mode) {
  return Faulted("mkdir", path) ? -1 : ::mkdir(path, mode);
}

int mkdirat(int dir, const char* path, mode_t mode) {
  return FaultedAt("mkdir", dir, path) ? -1 : ::mkdirat(dir, path, mode);
}

int rmdir(const char* path) {
  return Faulted("rmdir", path) ? -1 : ::rmdir(path);
}

int unlink(const char* path) {
  return Faulted("unlink", path) ? -1 : ::unlink(path);
}

int unlinkat(int dir, const char* path, int flags) {
  // The flag decides which operation this is, so removing a folder asks for "rmdir" and removing a
  // file for "unlink", as the plain calls do.
  return FaultedAt((flags & AT_REMOVEDIR) != 0 ? "rmdir" : "unlink", dir, path)
             ? -1
             : ::unlinkat(dir, path, flags);
}

int chmod(const char* path, mode_t mode) {
  return Faulted("chmod", path) ? -1 : ::chmod(path, mode);
}

int fchmod(int fd, mode_t mode) {
  return FaultedOn("chmod", fd) ? -1 : ::fchmod(fd, mode);
}

int fchmodat(int dir, const char* path, mode_t mode, int flags) {
  return FaultedAt("chmod", dir, path) ? -1 : ::fchmodat(dir, path, mode, flags);
}

int chown(const char* path, uid_t owner, gid_t group) {
  return Faulted("chown", path) ? -1 : ::chown(path, owner, group);
}

int socket(int domain, int type, int protocol) {
  return Faulted("socket") ? -1 : ::socket(domain, type, protocol);
}

// Found by the socket's name where it has one.
int bind(int fd, const sockaddr* address, socklen_t length) {
  if (HostCallFaultsWatched()) {
    std::string path;
    if (address->sa_family == AF_UNIX) {
      const char* name = reinterpret_cast<const sockaddr_un*>(address)->sun_path;
      // A socket name may fill sun_path with no terminating zero, so the length is bounded by the
      // field. An abstract name begins with a zero byte and gives an empty path, as do the other
      // address families.
      path.assign(name, ::strnlen(name, sizeof(sockaddr_un::sun_path)));
    }
    if (FaultedAt("bind", path, errno)) return -1;
  }
  return ::bind(fd, address, length);
}

int listen(int fd, int backlog) {
  return FaultedOn("listen", fd) ? -1 : ::listen(fd, backlog);
}

int accept4(int fd, sockaddr* address, socklen_t* length, int flags) {
  // Matched on the listening socket. A fault leaves the waiting connection in the queue for the
  // next accept.
  return FaultedOn("accept", fd) ? -1 : ::accept4(fd, address, length, flags);
}

ssize_t send(int fd, const void* buffer, size_t count, int flags) {
  return FaultedOn("send", fd) ? -1 : ::send(fd, buffer, count, flags);
}

ssize_t recv(int fd, void* buffer, size_t count, int flags) {
  return FaultedOn("recv", fd) ? -1 : ::recv(fd, buffer, count, flags);
}

ssize_t sendmsg(int fd, const msghdr* message, int flags) {
  return FaultedOn("send", fd) ? -1 : ::sendmsg(fd, message, flags);
}

ssize_t recvmsg(int fd, msghdr* message, int flags) {
  return FaultedOn("recv", fd) ? -1 : ::recvmsg(fd, message, flags);
}

int getsockopt(int fd, int level, int name, void* value, socklen_t* length) {
  return FaultedOn("getsockopt", fd) ? -1 : ::getsockopt(fd, level, name, value, length);
}

int setsockopt(int fd, int level, int name, const void* value, socklen_t length) {
  return FaultedOn("setsockopt", fd) ? -1 : ::setsockopt(fd, level, name, value, length);
}

int connect(int fd, const sockaddr* address, socklen_t length) {
  // The path comes from the descriptor, not from the address being connected to.
  return FaultedOn("connect", fd) ? -1 : ::connect(fd, address, length);
}

int shutdown(int fd, int how) {
  return FaultedOn("shutdown", fd) ? -1 : ::shutdown(fd, how);
}

int setfsgid(gid_t group) {
  // The kernel's setfsgid reports no error: it returns the previous group either way. Passing -1,
  // which is no valid group, changes nothing: with group 100 in force and 200 asked for, a fault
  // returns 100 and 100 stays. A caller has to ask again and compare to notice it.
  return ::setfsgid(Faulted("setfsgid") ? static_cast<gid_t>(-1) : group);
}

pid_t waitpid(pid_t child, int* status, int options) {
  // A fault leaves the child unreaped and the status unwritten, so a later wait can still collect
  // it.
  return Faulted("waitpid") ? -1 : ::waitpid(child, status, options);
}

int waitid(idtype_t type, id_t id, siginfo_t* info, int options) {
  return Faulted("waitid") ? -1 : ::waitid(type, id, info, options);
}

int kill(pid_t process, int signal) {
  return Faulted("kill") ? -1 : ::kill(process, signal);
}

int pidfd_open(pid_t process, unsigned int flags) {
  // Made by number through syscall, which needs no wrapper in the C library and still sets errno
  // and returns -1 on failure.
  return Faulted("pidfd_open") ? -1 : static_cast<int>(::syscall(SYS_pidfd_open, process, flags));
}

int dup2(int fd, int to) {
  return Faulted("dup2") ? -1 : ::dup2(fd, to);
}

int execve(const char* path, char* const argv[], char* const envp[]) {
  // The real call returns only when it fails, so the code after it handles a fault and a true
  // failure alike.
  return Faulted("execve", path) ? -1 : ::execve(path, argv, envp);
}

pid_t setsid() {
  return Faulted("setsid") ? -1 : ::setsid();
}

int setpgid(pid_t process, pid_t group) {
  return Faulted("setpgid") ? -1 : ::setpgid(process, group);
}

int setgroups(size_t count, const gid_t* groups) {
  return Faulted("setgroups") ? -1 : ::setgroups(count, groups);
}

int setgid(gid_t group) {
  return Faulted("setgid") ? -1 : ::setgid(group);
}

int setuid(uid_t user) {
  // After a failure the process still has its old user, so the result must be checked before
  // anything is run as the new one.
  return Faulted("setuid") ? -1 : ::setuid(user);
}

int inotify_init1(int flags) {
  return Faulted("inotify") ? -1 : ::inotify_init1(flags);
}

int inotify_add_watch(int fd, const char* path, uint32_t mask) {
  // Of the three inotify calls only this one has a path to match, that of the watched file; the
  // other two hand in an empty one.
  return Faulted("inotify", path) ? -1 : ::inotify_add_watch(fd, path, mask);
}

int inotify_rm_watch(int fd, int watch) {
  return Faulted("inotify") ? -1 : ::inotify_rm_watch(fd, watch);
}

int epoll_create1(int flags) {
  return Faulted("epoll") ? -1 : ::epoll_create1(flags);
}

int epoll_ctl(int epoll, int operation, int fd, epoll_event* event) {
  // Matched on the descriptor being added, changed or removed, not on the epoll descriptor.
  return FaultedOn("epoll", fd) ? -1 : ::epoll_ctl(epoll, operation, fd, event);
}

}  // namespace host
