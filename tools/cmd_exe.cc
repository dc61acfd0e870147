// CMD.EXE: runs "/c COMMAND" for the one command the daemon gives it,
// chkdsk, which checks and repairs a volume of the machine the daemon runs
// on: the Linux machine when OS2_MACHINE is unset or empty, else the
// simulated machine in that folder. Redirections ">nul" and "2>nul" send
// its output to the null device.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "platform/host/linux/check_disk.h"
#include "platform/host/sim/sim_state.h"

namespace {

void ToNull(int handle) {
  int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) {
    dup2(null, handle);
    close(null);
  }
}

int Chkdsk(const std::vector<std::string>& words) {
  if (words.size() < 2 || words[1].size() != 2 || words[1][1] != ':') {
    std::printf("CHKDSK: drive not given.\n");
    return 1;
  }
  char letter = words[1][0];
  if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
  bool fix = false;
  for (std::size_t i = 2; i < words.size(); i++) fix = fix || words[i] == "/f" || words[i] == "/F";
  const char* machine = std::getenv("OS2_MACHINE");
  if (machine == nullptr || *machine == '\0') return LinuxCheckDisk(letter, fix);

  std::string folder = SimMachineFolder();
  SimLock lock(folder);
  SimState state;
  std::string error = lock.ok() ? SimLoad(folder, &state) : "cannot lock " + folder;
  if (!error.empty()) {
    std::fprintf(stderr, "CHKDSK: %s\n", error.c_str());
    return 1;
  }
  auto fault = state.faults.find("chkdsk");
  if (fault != state.faults.end() && fault->second.code != 0) {
    std::printf("CHKDSK: the volume cannot be repaired.\n");
    return static_cast<int>(fault->second.code & 0xFF);
  }
  for (SimVolume& v : state.volumes) {
    if (!v.mounted || v.letter != letter) continue;
    if (v.dirty && fix) {
      v.dirty = false;
      error = SimSave(folder, state);
      if (!error.empty()) return 1;
      std::printf("CHKDSK: %c: repaired.\n", letter);
    } else {
      std::printf("CHKDSK: %c: %s.\n", letter, v.dirty ? "has errors; use /f to fix them" : "is clean");
    }
    return 0;
  }
  std::printf("CHKDSK: drive %c: is not in use.\n", letter);
  return 3;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::string(argv[1]) != "/c") {
    std::fprintf(stderr, "usage: CMD.EXE /c COMMAND\n");
    return 1;
  }
  std::istringstream line(argv[2]);
  std::vector<std::string> words;
  for (std::string word; line >> word;) {
    if (word == ">nul" || word == "1>nul") {
      ToNull(1);
    } else if (word == "2>nul") {
      ToNull(2);
    } else {
      words.push_back(word);
    }
  }
  if (words.empty()) return 0;
  std::string command = words[0];
  for (char& c : command) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (command == "chkdsk") return Chkdsk(words);
  std::fprintf(stderr, "%s: bad command or file name\n", words[0].c_str());
  return 1;
}
