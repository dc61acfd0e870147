// SPDX-License-Identifier: MIT
// Fuzzes the interpreter's command words. Its words are split and read in
// its main routine, which no test can call, so each input is run as its
// command line by the built interpreter itself ("CMD.EXE /c LINE", up to the
// first NUL byte), on a simulated machine of its own in a folder of its own.
// Whatever the words, it ends with one of its codes (0, 1 or 3), never with
// a sanitizer's finding or a signal, creates no file (">nul" is the null
// device, not a file), and leaves a machine state that still reads.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/host/sim/sim_state.h"
#include "tests/fuzz/finding.h"

namespace {

namespace fs = std::filesystem;

constexpr int kSanitizerCode = 86;

std::string root;
std::string machine;
std::string files;  // the interpreter's current directory

SimState Baseline() {
  SimState state = SimFreshState();
  state.devices.push_back("stick");
  state.volumes.push_back({.letter = 'D', .dirty = true, .mounted = true, .device = "stick"});
  state.volumes.push_back({.letter = 'E', .mounted = true, .device = "stick"});
  return state;
}

int Run(const std::string& line) {
  pid_t child = fork();
  if (child < 0) Finding("cannot fork");
  if (child == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    if (chdir(files.c_str()) != 0) _exit(120);
    setenv("OS2_MACHINE", machine.c_str(), 1);
    std::string options = "exitcode=" + std::to_string(kSanitizerCode) + ":halt_on_error=1";
    setenv("ASAN_OPTIONS", options.c_str(), 1);
    setenv("UBSAN_OPTIONS", options.c_str(), 1);
    execl(INTERPRETER_BINARY, "CMD.EXE", "/c", line.c_str(), static_cast<char*>(nullptr));
    _exit(121);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
  }
  if (WIFSIGNALED(status)) Finding("the interpreter ended by signal " + std::to_string(WTERMSIG(status)));
  return WEXITSTATUS(status);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  char pattern[] = "/tmp/velmorand-words-XXXXXX";
  if (mkdtemp(pattern) == nullptr) Finding("no temporary folder");
  root = pattern;
  machine = root + "/machine";
  files = root + "/files";
  fs::create_directories(files);
  if (!SimPrepareFolder(machine).empty()) Finding("cannot prepare the machine");
  std::atexit([] { fs::remove_all(root); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string line(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
  if (!SimSave(machine, Baseline()).empty()) Finding("cannot write the machine state");
  int code = Run(line);
  if (code == kSanitizerCode) Finding("the interpreter hit a sanitizer's finding on \"" + line + "\"");
  if (code != 0 && code != 1 && code != 3) Finding("the interpreter ended with " + std::to_string(code));
  if (!fs::is_empty(files)) Finding("the words \"" + line + "\" created a file");
  SimState state;
  std::string error = SimLoad(machine, &state);
  if (!error.empty()) Finding("the machine state no longer reads: " + error);
  return 0;
}
