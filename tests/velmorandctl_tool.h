// SPDX-License-Identifier: MIT
// velmorandctl as the tests run it: in the foreground with its output in
// files, or in the background as another user.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/harness.h"

inline const std::string kTool = std::filesystem::path(VELMORAND_BINARY).parent_path() / "velmorandctl";

// A client's connection to the socket at path; -1 when there is none.
inline int Connect(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  close(fd);
  return -1;
}

// A monitor of the socket at path, as any client may ask for one: its
// connection once the daemon has said "done" (the news comes after it), -1
// without one.
inline int MonitorOf(const std::string& path) {
  int fd = Connect(path);
  std::string first;
  char c;
  if (fd >= 0 && send(fd, "monitor\n", 8, MSG_NOSIGNAL) == 8) {
    while (first.size() < 8 && read(fd, &c, 1) == 1 && c != '\n') first += c;
  }
  if (first == "done") return fd;
  if (fd >= 0) close(fd);
  return -1;
}

struct ToolRun {
  int code = -1;
  std::string out;
  std::string err;
};

// The tool with its output in files; prefix runs it as another user.
inline ToolRun Tool(const std::string& folder, const std::string& args, const std::string& prefix = "") {
  RequireStartable(kTool);
  ToolRun run;
  std::string out = folder + "/tool.out";
  std::string err = folder + "/tool.err";
  int rc =
      std::system((prefix + " " + kTool + " " + args + " >" + out + " 2>" + err + " </dev/null").c_str());
  run.code = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  run.out = ReadFile(out);
  run.err = ReadFile(err);
  return run;
}

// A run of the tool as a row: its arguments and what it must give.
struct ToolCase {
  std::string args;
  int code;
  std::string out;
  std::string err;
};

template <std::size_t N>
void ExpectTool(const std::string& folder, const ToolCase (&cases)[N]) {
  for (const ToolCase& c : cases) {
    ToolRun run = Tool(folder, c.args);
    EXPECT_EQ(run.code, c.code) << c.args << ": " << run.err;
    EXPECT_EQ(run.out, c.out) << c.args;
    EXPECT_EQ(run.err, c.err) << c.args;
  }
}

// A velmorandctl of its own, as another user, its output in files; Finish
// waits for it (at most a minute) and gives its exit code.
struct Background {
  pid_t pid = -1;
  std::string out;
  std::string err;
  int Finish() {
    int status = 0;
    for (int i = 0; i < 6000; i++) {
      if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
};

// The tool started through the shell (as a user): a tool that cannot start
// (another machine's build) is said at once, not after the wait for it.
inline Background StartTool(const std::string& folder, const std::string& name, const std::string& command) {
  RequireStartable(kTool);
  Background run{-1, folder + "/" + name + ".out", folder + "/" + name + ".err"};
  std::fflush(nullptr);
  run.pid = fork();
  if (run.pid == 0) {
    std::string line = "exec " + command + " >" + run.out + " 2>" + run.err + " </dev/null";
    execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return run;
}

// A client or server of the test's own on the socket at argv[1], written in
// python3 (its modules socket, select, sys and time at hand) and run as the
// user that as names: the shape of a client the tool cannot be made to be.
inline Background StartPython(const std::string& folder, const std::string& name, const std::string& program,
                              const std::string& args, const std::string& as = "") {
  std::string script = folder + "/" + name + ".py";
  std::ofstream(script) << "import select, socket, sys, time\n" << program;
  return StartTool(folder, name, as + " /usr/bin/python3 " + script + " " + args);
}
