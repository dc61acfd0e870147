// SPDX-License-Identifier: MIT
// The one way the platform runs a child, in the manner of FreeBSD devd's
// my_system(): SIGCHLD held around fork and wait so that nothing reaps our
// child, the signal state reset in the child before exec, stray descriptors
// closed, and a failed exec reported through a close-on-exec pipe.
#include "platform/host/kernel/run_child.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>

#include "platform/host/instruments/host_calls.h"

namespace {

// In the child, between fork and exec: only async-signal-safe calls.
void DropPrivileges() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
  // The bounding set first, while CAP_SETPCAP is still held.
  for (int cap = 0; cap <= 63; cap++) (void)prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);
  (void)prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  (void)syscall(SYS_capset, &header, none);
  (void)prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
}

void ResetSignals() {
  for (int sig = 1; sig < NSIG; sig++) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    std::signal(sig, SIG_DFL);
  }
  std::signal(SIGINT, SIG_IGN);
  std::signal(SIGQUIT, SIG_IGN);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Closes every descriptor past standard error but the two kept (-1: none).
void CloseStrayDescriptors(int keep, int alsoKeep) {
  int kept[2] = {keep < alsoKeep ? keep : alsoKeep, keep < alsoKeep ? alsoKeep : keep};
  unsigned from = 3;
  for (int fd : kept) {
    if (fd < static_cast<int>(from)) continue;
    if (fd > static_cast<int>(from)) (void)syscall(SYS_close_range, from, static_cast<unsigned>(fd - 1), 0u);
    from = static_cast<unsigned>(fd) + 1;
  }
  // close_range(2) where the kernel has it, else one by one.
  if (syscall(SYS_close_range, from, ~0u, 0u) == 0) return;
  long last = sysconf(_SC_OPEN_MAX);
  for (long fd = from; fd < last && fd < 65536; fd++) close(static_cast<int>(fd));
}

// Waits up to limit for child to end; false once the time is up. A kernel
// without pidfds (before 5.3) gives no limit.
bool EndsWithin(pid_t child, std::chrono::milliseconds limit) {
  int pidfd = host::pidfd_open(child, 0);
  if (pidfd < 0) return true;
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  long long deadline = now.tv_sec * 1000LL + now.tv_nsec / 1000000 + limit.count();
  bool ended = false;
  for (;;) {
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long left = deadline - (now.tv_sec * 1000LL + now.tv_nsec / 1000000);
    if (left <= 0) break;
    pollfd p{pidfd, POLLIN, 0};
    int ready = host::poll(&p, 1, static_cast<int>(left < 60000 ? left : 60000));
    if (ready > 0) {
      ended = true;
      break;
    }
    if (ready < 0 && errno != EINTR) {
      ended = true;  // cannot tell: wait as without a limit
      break;
    }
  }
  close(pidfd);
  return ended;
}

}  // namespace

ChildResult RunChild(const std::string& program, const std::vector<std::string>& argv,
                     const ChildOptions& options) {
  ChildResult result;
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> environment;
  if (options.environment != nullptr) {
    for (const std::string& e : *options.environment) environment.push_back(const_cast<char*>(e.c_str()));
    environment.push_back(nullptr);
  }

  int report[2];
  if (host::pipe2(report, O_CLOEXEC) != 0) {
    result.code = errno;
    return result;
  }
  sigset_t childSignal;
  sigemptyset(&childSignal);
  sigaddset(&childSignal, SIGCHLD);
  sigset_t before;
  sigprocmask(SIG_BLOCK, &childSignal, &before);

  pid_t child = host::fork();
  if (child < 0) {
    result.code = errno;
    close(report[0]);
    close(report[1]);
    sigprocmask(SIG_SETMASK, &before, nullptr);
    return result;
  }
  if (child == 0) {
    close(report[0]);
    int error = 0;
    if (options.ownSession) {
      (void)host::setsid();
      int null = host::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (null < 0 || host::dup2(null, STDIN_FILENO) < 0) error = errno;
    } else if (options.timeLimit.count() > 0) {
      (void)host::setpgid(0, 0);
    }
    ResetSignals();
    if (options.output >= 0) {
      (void)host::dup2(options.output, STDOUT_FILENO);
      (void)host::dup2(options.output, STDERR_FILENO);
    }
    if (options.inherit > STDERR_FILENO) (void)host::fcntl(options.inherit, F_SETFD, 0);
    CloseStrayDescriptors(report[1], options.inherit);
    if (error == 0 && options.uid != static_cast<uid_t>(-1) &&
        (host::setgroups(options.groups.size(), options.groups.data()) != 0 ||
         host::setgid(options.gid) != 0 || host::setuid(options.uid) != 0)) {
      error = errno;
    }
    if (options.withoutPrivileges) DropPrivileges();
    if (error == 0)
      host::execve(program.c_str(), args.data(),
                   options.environment != nullptr ? environment.data() : environ);
    if (error == 0) error = errno;
    (void)!host::write(report[1], &error, sizeof error);
    _exit(127);
  }
  close(report[1]);
  int execError = 0;
  ssize_t got;
  do {
    got = host::read(report[0], &execError, sizeof execError);
  } while (got < 0 && errno == EINTR);
  close(report[0]);

  bool timedOut = false;
  if (options.timeLimit.count() > 0 && got != static_cast<ssize_t>(sizeof execError) &&
      !EndsWithin(child, options.timeLimit)) {
    timedOut = true;
    (void)host::kill(-child, SIGKILL);
    (void)host::kill(child, SIGKILL);
  } else if (options.endGroup && (options.ownSession || options.timeLimit.count() > 0)) {
    // Ended, but not reaped: while it is a zombie its pid names its group
    // and nothing else.
    siginfo_t info{};
    while (host::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    (void)host::kill(-child, SIGKILL);
  }
  int status = 0;
  pid_t waited;
  do {
    waited = host::waitpid(child, &status, 0);
  } while (waited < 0 && errno == EINTR);
  sigprocmask(SIG_SETMASK, &before, nullptr);
  if (waited < 0) {
    result.code = errno;
    return result;
  }
  if (got == static_cast<ssize_t>(sizeof execError)) {
    result.code = execError;
  } else if (timedOut) {
    result.outcome = ChildResult::Outcome::kTimedOut;
    result.code = SIGKILL;
  } else if (WIFEXITED(status)) {
    result.outcome = ChildResult::Outcome::kExited;
    result.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.outcome = ChildResult::Outcome::kSignaled;
    result.code = WTERMSIG(status);
  }
  return result;
}
