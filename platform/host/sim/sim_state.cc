// SPDX-License-Identifier: MIT
// The simulated machine's state file: one record a line, written whole
// through a temporary file and a rename, so a reader never sees half of it.
#include "platform/host/sim/sim_state.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/host/kernel/drive_letter.h"

namespace {

// Keeps the simulated machine as text in its folder and turns it into a SimState and back. A
// change runs in one order: take SimLock, SimLoad, alter the SimState, SimSave, let the lock go.
// SimLoad and SimSave take no lock themselves, so the caller holds it across the whole sequence or
// loses another process's change. Folder, load and save functions return an empty string on
// success, otherwise the reason. Daemons are told of events apart from the state, through the
// FIFOs in notify/.
constexpr char kHeader[] = "velmorand-machine 1";

std::string ErrorText(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// The blank-separated words of a line. Done by hand: the string streams
// would bring the C++ locale machinery into every daemon's memory.
std::vector<std::string> WordsOf(const std::string& line) {
  std::vector<std::string> words;
  std::size_t at = 0;
  for (;;) {
    at = line.find_first_not_of(" \t\r\v\f", at);
    if (at == std::string::npos) return words;
    std::size_t end = line.find_first_of(" \t\r\v\f", at);
    words.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) return words;
    at = end;
  }
}

// Digits only, since strtoul alone would also take a sign or leading blanks. Ten digits are enough
// for 4294967295, the largest value accepted; 4294967296 has ten as well and falls to the last
// comparison.
bool ParseNumber(const std::string& text, unsigned long* value) {
  if (text.empty() || text.size() > 10) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  *value = std::strtoul(text.c_str(), nullptr, 10);
  return *value <= 0xFFFFFFFFul;
}

}  // namespace

// Folders 0755: the machine is for every user to look at.
std::string SimMakeFolder(const std::string& path) {
  if (mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) {
    // stat follows links, so a link to a folder is accepted as the folder.
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) return ErrorText("cannot reach " + path);
    return S_ISDIR(info.st_mode) ? "" : path + " is not a folder";
  }
  // Only a gap or a non-folder higher up leads to the parent. For /a/b/c with just /a there, the
  // call for /a/b makes it and then c is tried again.
  if (errno != ENOENT && errno != ENOTDIR) return ErrorText("cannot make " + path);
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return ErrorText("cannot make " + path);
  std::string above = path.substr(0, slash);
  struct stat info {};
  // Looked at before the recursion, which may make the parent: afterwards a parent that was there
  // all along could not be told from a new one.
  bool aboveThere = stat(above.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
  if (std::string problem = SimMakeFolder(above); !problem.empty()) return problem;
  if (mkdir(path.c_str(), 0755) == 0) return "";
  // A folder that is there and takes no new folder: /proc, /sys.
  if (errno == ENOENT && aboveThere) return "cannot make " + path + ": " + above + " takes no new folders";
  return ErrorText("cannot make " + path);
}

std::string ChosenMachineFolder() {
  const char* folder = std::getenv("OS2_MACHINE");
  return folder != nullptr ? folder : "";
}

// The lock lies on a file of its own because SimSave replaces the state file, and a lock on the
// replaced one would no longer keep others out. flock belongs to the open file, so a second
// SimLock on the same folder waits even within one process: taking one while holding another
// blocks for good.
SimLock::SimLock(const std::string& folder) {
  fd_ = open((folder + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ >= 0 && flock(fd_, LOCK_EX) != 0) {
    close(fd_);
    fd_ = -1;
  }
}

SimLock::~SimLock() {
  if (fd_ >= 0) close(fd_);
}

// The system's device is not listed in devices, so a fresh machine has drive C but counts no USB
// device.
SimState SimFreshState() {
  SimState state;
  SimVolume system;
  system.letter = 'C';
  system.mounted = true;
  system.device = kSystemDevice;
  state.volumes.push_back(system);
  return state;
}

std::string SimPrepareFolder(const std::string& folder) {
  for (const std::string& path : {folder, folder + "/pipes", folder + "/notify"}) {
    if (std::string problem = SimMakeFolder(path); !problem.empty())
      return "cannot use machine folder " + folder + ": " + problem;
  }
  return "";
}

// Clears *state first and fills it line by line, so after an error it holds only the records
// before the bad line and must not be used. Blank lines are skipped but still counted in the line
// number reported.
std::string SimParse(const std::string& text, SimState* state) {
  *state = SimState{};
  int number = 0;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    number++;
    std::vector<std::string> w = WordsOf(line);
    std::string where = "state line " + std::to_string(number);
    if (number == 1) {
      // Compared whole, unlike the records below, whose extra blanks or trailing carriage return
      // WordsOf drops.
      if (line != kHeader) return where + ": not a machine state";
      continue;
    }
    if (w.empty()) continue;
    unsigned long a = 0;
    unsigned long b = 0;
    if (w[0] == "device" && w.size() == 2 && SimValidDeviceName(w[1])) {
      state->devices.push_back(w[1]);
    } else if (w[0] == "volume" && w.size() == 5 && w[1].size() == 1 &&
               (w[1][0] == '*' || (w[1][0] >= 'A' && w[1][0] <= 'Z')) &&
               (w[2] == kSystemDevice || SimValidDeviceName(w[2])) &&
               (w[3] == "mounted" || w[3] == "unmounted" || w[3] == "pending") &&
               (w[4] == "clean" || w[4] == "dirty")) {
      SimVolume volume;
      volume.letter = w[1][0];
      volume.device = w[2];
      // mounted means that the volume has a letter. An "unmounted" volume therefore sets both
      // flags: it keeps its letter while its root cannot be read.
      volume.mounted = w[3] != "pending";
      volume.unmounted = w[3] == "unmounted";
      volume.dirty = w[4] == "dirty";
      if (volume.mounted && volume.letter == '*') return where + ": mounted volume without letter";
      state->volumes.push_back(volume);
    } else if (w[0] == "fail" && w.size() == 4 && ParseNumber(w[2], &a) && ParseNumber(w[3], &b)) {
      // The code, then the calls let through first: with "5 2" the first two calls succeed and the
      // third and later ones fail with 5. A repeated name keeps its last line.
      state->faults[w[1]] = SimFault{a, b};
    } else if (w[0] == "hold" && w.size() == 2) {
      state->held.push_back(w[1]);
    } else {
      return where + ": cannot read \"" + line + "\"";
    }
  }
  if (number == 0) return "state line 1: not a machine state";
  return "";
}

// Must write just what SimParse reads, or the next load fails. mounted is tested first, so a
// volume without a letter is pending whatever its unmounted flag says.
std::string SimFormat(const SimState& state) {
  std::string text = std::string(kHeader) + "\n";
  for (const std::string& device : state.devices) text += "device " + device + "\n";
  for (const SimVolume& v : state.volumes) {
    text += std::string("volume ") + v.letter + " " + v.device +
            (!v.mounted    ? " pending"
             : v.unmounted ? " unmounted"
                           : " mounted") +
            (v.dirty ? " dirty\n" : " clean\n");
  }
  for (const auto& [operation, fault] : state.faults) {
    text += "fail " + operation + " " + std::to_string(fault.code) + " " + std::to_string(fault.skip) + "\n";
  }
  for (const std::string& operation : state.held) text += "hold " + operation + "\n";
  return text;
}

std::string SimLoad(const std::string& folder, SimState* state) {
  // Non-blocking, so that a FIFO in place of the state cannot hold us in open.
  int fd = open((folder + "/state").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) return ErrorText("cannot read " + folder + "/state");
    *state = SimFreshState();
    return "";
  }
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    return folder + "/state: not a regular file";
  }
  std::string text;
  char chunk[4096];
  for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(n));
  close(fd);
  std::string error = SimParse(text, state);
  return error.empty() ? "" : folder + "/state: " + error;
}

// The temporary name is fixed, so two savers without the lock would write into the same file.
// fsync comes before the rename so that the new name does not stand for data not yet on disk. The
// rename is also what wakes a held operation, which watches the folder for the name "state".
std::string SimSave(const std::string& folder, const SimState& state) {
  std::string temporary = folder + "/state.new";
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return ErrorText("cannot write " + temporary);
  std::string text = SimFormat(state);
  bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  written = fsync(fd) == 0 && written;
  close(fd);
  if (!written || rename(temporary.c_str(), (folder + "/state").c_str()) != 0) {
    return ErrorText("cannot write " + folder + "/state");
  }
  return "";
}

// Bit 0 is A: drives C and E give 4 + 16 = 20. Unmounted volumes count, as their letters stay in
// use. A mounted volume must have a real letter, since '*' would make the shift negative; SimParse
// refuses such a record.
unsigned long DriveMapOfState(const SimState& state) {
  unsigned long map = 0;
  for (const SimVolume& v : state.volumes) {
    if (v.mounted) map |= 1ul << (v.letter - 'A');
  }
  return map;
}

// Blanks are refused because a name must stay one word of a state line, and the system's name so
// that no USB device can pass for it.
bool SimValidDeviceName(const std::string& name) {
  if (name.empty() || name.size() > 64 || name == kSystemDevice) return false;
  for (char c : name) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                 c == '_' || c == '-';
    if (!plain) return false;
  }
  return true;
}

// "E" is a clean volume wanting E, "E!" a dirty one, and "*" leaves the letter to SimRediscover.
// Only letter and dirty are set, and nothing on failure.
bool SimParseVolume(const std::string& text, SimVolume* volume) {
  if (text.empty() || text.size() > 2) return false;
  char letter = text[0] == '*' ? '*' : DriveLetter(text[0]);
  if (letter == '\0') return false;
  if (text.size() == 2 && text[1] != '!') return false;
  volume->letter = letter;
  volume->dirty = text.size() == 2;
  return true;
}

// Starts at C, so A and B go only to a volume that names them. Returns 0 when C to Z are taken.
static char FirstFreeLetter(unsigned long map) {
  for (char letter = 'C'; letter <= 'Z'; letter++) {
    if ((map & (1ul << (letter - 'A'))) == 0) return letter;
  }
  return 0;
}

void SimRediscover(SimState* state) {
  for (SimVolume& v : state->volumes) {
    if (v.mounted) continue;
    // Worked out anew for each volume, so that letters just given count as taken. With C in use,
    // pending volumes E, * and E get E, D and F in turn.
    unsigned long map = DriveMapOfState(*state);
    char letter = v.letter;
    // A letter already taken goes to the next free one, as the volume
    // manager would give it.
    if (letter == '*' || (map & (1ul << (letter - 'A'))) != 0) letter = FirstFreeLetter(map);
    // With no letter left the volume stays pending and is tried again at the next call.
    if (letter == 0) continue;
    v.letter = letter;
    v.mounted = true;
  }
}

// Meant to follow the saving of the change, since a daemon woken by the byte looks at the state.
// Without a notify folder there is nobody to tell, which is no error.
void SimNotify(const std::string& folder, char event) {
  std::string notify = folder + "/notify";
  DIR* dir = opendir(notify.c_str());
  if (dir == nullptr) return;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::string path = notify + "/" + entry->d_name;
    int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENXIO) unlink(path.c_str());  // its daemon is gone
      continue;
    }
    (void)!write(fd, &event, 1);  // a full FIFO already holds a wake-up
    close(fd);
  }
  closedir(dir);
}

bool SimDaemonRunning(const std::string& folder) {
  std::string notify = folder + "/notify";
  DIR* dir = opendir(notify.c_str());
  if (dir == nullptr) return false;
  bool running = false;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    // Opening a FIFO for writing without blocking succeeds only while it has a reader.
    int fd = open((notify + "/" + entry->d_name).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    // Nothing is written, so the probe wakes no daemon.
    close(fd);
    running = true;
    break;
  }
  closedir(dir);
  return running;
}
