// SPDX-License-Identifier: MIT
// Fuzzes the pipe-name rule and the log path over arbitrary log names.
//
// Everything happens below one temporary folder: the machine (and with it
// the pipe folder) and a folder for files, which is the current directory.
// A file name that would leave it (absolute, or with a ".." part) is not
// tried. Pipe names are tried whatever they hold: they must never create
// anything, anywhere, and must never write to what is not a pipe.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "messages/log_message.h"
#include "platform/host/sim/sim_machine.h"
#include "tests/fuzz/finding.h"

namespace {

namespace fs = std::filesystem;

const char kMessage[] = "Refreshing LVM.\n";
const char kLogged[] = "Refreshing LVM.\r\n";

std::string root;
std::string files;    // the current directory
std::string pipes;    // the machine's pipe folder
int fifoReader = -1;  // a listening reader of pipes/fifo

std::string Contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// What the pipe folder and the machine folder hold besides the pipe
// folder: nothing a pipe name may ever change.
std::string Snapshot() {
  std::string listing;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    std::string path = entry.path().string();
    if (path.rfind(files, 0) == 0 || entry.path().filename() == "trace") continue;
    listing += path + "\n";
    if (entry.is_regular_file() && !entry.is_symlink()) listing += Contents(entry.path());
  }
  return listing;
}

std::string before;

void SetUp() {
  char pattern[] = "/tmp/velmorand-fuzz-XXXXXX";
  if (mkdtemp(pattern) == nullptr) Finding("no temporary folder");
  root = pattern;
  files = root + "/files";
  pipes = root + "/machine/pipes";
  fs::create_directories(files);
  fs::create_directories(pipes + "/sub");
  fs::create_directories(root + "/elsewhere");
  UseMachine(SimulatedMachine(root + "/machine"));
  std::ofstream(pipes + "/regular") << "kept\r\n";
  std::ofstream(root + "/outside") << "kept\r\n";
  fs::create_symlink(root + "/outside", pipes + "/link");
  fs::create_directory_symlink(root + "/elsewhere", pipes + "/linked");
  mkfifo((pipes + "/fifo").c_str(), 0600);
  mkfifo((pipes + "/noreader").c_str(), 0600);
  mkfifo((root + "/elsewhere/fifo").c_str(), 0600);
  fifoReader = open((pipes + "/fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (chdir(files.c_str()) != 0) Finding("cannot enter the files folder");
  std::signal(SIGPIPE, SIG_IGN);  // as the daemon's process start-up does
  // The machine prepares its folder on first use; only what follows counts.
  LogMessage(kMessage, "\\PIPE\\absent");
  before = Snapshot();
  std::atexit([] { fs::remove_all(root); });
}

// The reference rule: "\PIPE\" with A to Z matched in either case only.
bool ReferencePipeName(const char* name) {
  const char prefix[] = "\\PIPE\\";
  for (int i = 0; i < 6; i++) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 'a' + 'A');
    if (c != static_cast<unsigned char>(prefix[i])) return false;
  }
  return true;
}

bool LeavesTheFilesFolder(const std::string& name) {
  if (!name.empty() && name[0] == '/') return true;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = name.find('/', start);
    if (name.substr(start, slash == std::string::npos ? std::string::npos : slash - start) == "..")
      return true;
    if (slash == std::string::npos) return false;
    start = slash + 1;
  }
}

std::string DrainReader() {
  std::string bytes;
  char chunk[4096];
  for (ssize_t n; (n = read(fifoReader, chunk, sizeof chunk)) > 0;)
    bytes.append(chunk, static_cast<std::size_t>(n));
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  SetUp();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The name in a block of its exact size, so that a read past its NUL is caught.
  std::size_t length = strnlen(reinterpret_cast<const char*>(data), size);
  std::unique_ptr<char[]> name(new char[length + 1]);
  std::memcpy(name.get(), data, length);
  name[length] = '\0';

  bool pipe = IsPipeName(name.get());
  if (pipe != ReferencePipeName(name.get()))
    Finding("the pipe-name rule disagrees for \"" + std::string(name.get()) + "\"");
  if (!pipe && LeavesTheFilesFolder(name.get())) return 0;

  LogMessage(kMessage, name.get());

  if (pipe) {
    if (!fs::is_empty(files)) Finding("a pipe name created a file");
    if (Snapshot() != before) Finding("a pipe name changed the machine folder");
    std::string got = DrainReader();
    if (!got.empty() && got != kLogged) Finding("the pipe reader got a broken message");
    return 0;
  }
  // A file name: at most one file, directly in the files folder, holding
  // exactly the message; it is removed for the next run.
  int made = 0;
  for (const auto& entry : fs::directory_iterator(files)) {
    made++;
    if (!entry.is_regular_file() || Contents(entry.path()) != kLogged)
      Finding("a log file that is not the message");
    fs::remove(entry.path());
  }
  if (made > 1) Finding("one message made more than one file");
  if (Snapshot() != before) Finding("a file name changed the machine folder");
  return 0;
}
