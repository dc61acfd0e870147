// SPDX-License-Identifier: MIT
// CMD.EXE: runs "/c COMMAND" for the one command the daemon gives it,
// chkdsk, which checks and repairs a volume of the machine the daemon runs
// on, chosen as the daemon chooses it. Redirections ">nul" and "2>nul" send
// its output to the null device.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/host/kernel/diagnostics.h"
#include "platform/host/select_machine.h"

namespace {

void ToNull(int handle) {
  int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) {
    dup2(null, handle);
    close(null);
  }
}

std::vector<std::string> WordsOf(const std::string& line) {
  std::vector<std::string> words;
  std::size_t at = 0;
  while ((at = line.find_first_not_of(" \t", at)) != std::string::npos) {
    std::size_t end = line.find_first_of(" \t", at);
    words.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
    at = end;
  }
  return words;
}

int Chkdsk(const std::vector<std::string>& words) {
  if (words.size() < 2 || words[1].size() != 2 || words[1][1] != ':') {
    CheckMessage("drive not given.");
    return 1;
  }
  char letter = words[1][0];
  if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
  if (letter < 'A' || letter > 'Z') {
    CheckMessage("drive not given.");
    return 1;
  }
  bool fix = false;
  for (std::size_t i = 2; i < words.size(); i++) fix = fix || words[i] == "/f" || words[i] == "/F";
  return SelectMachine()->checkDisk(letter, fix);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::string(argv[1]) != "/c") {
    std::fprintf(stderr, "usage: CMD.EXE /c COMMAND\n");
    return 1;
  }
  std::vector<std::string> words;
  for (const std::string& word : WordsOf(argv[2])) {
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
