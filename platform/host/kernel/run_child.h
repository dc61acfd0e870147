// SPDX-License-Identifier: MIT
// Running a child program for the whole platform: the command interpreter
// and the disk checkers. No shell stands between us and the program, so no
// byte of an argument can start another one.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

// What came of a child: its exit code, or how it failed to run or end.
struct ChildResult {
  enum class Outcome { kExited, kSignaled, kTimedOut, kNotStarted } outcome = Outcome::kNotStarted;
  int code = 0;  // the exit code, the signal, or the errno that kept it from starting
};

struct ChildOptions {
  // Drop every capability and set no_new_privs in the child before exec:
  // for a program that reads what a stranger's device holds.
  bool withoutPrivileges = false;
  // Where the child's standard output and error go, when not -1.
  int output = -1;
  // A descriptor the child keeps, by the same number, when not -1: every
  // other one past standard error is closed.
  int inherit = -1;
  // When not zero: the child runs in a process group of its own, and the
  // whole group is killed once the child has run this long (kTimedOut).
  std::chrono::milliseconds timeLimit{0};
  // With a group of its own (timeLimit or ownSession): the group is killed
  // as soon as the child ends, with whatever it left running there. What
  // it put in a session of its own lives on.
  bool endGroup = false;
  // A session of its own, with standard input from /dev/null: the child
  // never gets the terminal, and cannot read it or stop with it.
  bool ownSession = false;
  // When set: the child's whole environment, NAME=value each.
  const std::vector<std::string>* environment = nullptr;
  // When uid is not -1: the child runs as that user, with gid and groups.
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = 0;
  std::vector<gid_t> groups = {};
};

// Runs program (a path, never searched for) with argv, the environment of
// the process, and waits for it. The child gets the default signal mask and
// dispositions, but SIGINT and SIGQUIT ignored: a break typed at the console
// is the daemon's to take, after the child. Descriptors beyond standard
// input, output and error are closed in the child.
ChildResult RunChild(const std::string& program, const std::vector<std::string>& argv,
                     const ChildOptions& options = {});
