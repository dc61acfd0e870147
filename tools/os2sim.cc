// SPDX-License-Identifier: MIT
// os2sim: drives a simulated machine from the shell or from a test.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/host/instruments/host_calls.h"
#include "platform/host/sim/sim_state.h"
#include "velmorand_version.h"

namespace {

// Carries out one verb on a simulated machine, whose whole state lives in a folder. main takes off
// --machine, settles the folder, then tries the verbs in turn, checking the words of the command
// line before it locks anything. Changes go through Modify, which loads, alters and saves the
// state under SimLock and only then sends a notice. Checks that depend on the state, such as
// whether a letter is free, run inside that lock. Errors end in Fail, with a message and exit code
// 2.
const char kHelp[] =
    "usage: os2sim [--machine DIR] VERB [ARGS]\n"
    "       os2sim --help | --version\n"
    "The machine folder is DIR, else $OS2_MACHINE; velmorand runs on the same\n"
    "machine when OS2_MACHINE names it (unset, velmorand runs on the real one).\n"
    "\n"
    "  init                      a fresh machine: C: in use, no USB device\n"
    "  plug NAME [VOLUME...]     attach USB device NAME; its volumes come into use\n"
    "                            when Rediscover_PRMs next runs\n"
    "  unplug NAME               detach it; its letters go out of use\n"
    "  assign VOLUME             a letter comes into use at once, outside any pass\n"
    "  fail OPERATION CODE [N]   calls of OPERATION return CODE (0 clears it),\n"
    "                            after N calls that still succeed (default 0)\n"
    "  fail CALL ERRNO [N]       uses of the host call CALL fail with ERRNO (a\n"
    "                            number or a name such as EMFILE), after N\n"
    "                            uses that still succeed\n"
    "  hold Rediscover_PRMs      the next passes wait until it is released\n"
    "  release Rediscover_PRMs   lets the held passes go on\n"
    "  trace                     the platform calls made so far, oldest first\n"
    "  state                     the machine's state file\n"
    "  folder                    the machine folder in use\n"
    "  help                      this text\n"
    "\n"
    "A VOLUME is a drive letter (E), the letter and ! for a dirty volume whose\n"
    "root cannot be read (E!), or * / *! for the first free letter.\n"
    "\n"
    "OPERATION is one of: UsbQueryNumberDevices UsbRegisterChangeNotification\n"
    "  DosAcknowledgeSignalException Rediscover_PRMs chkdsk (the exit code of the\n"
    "  machine's chkdsk). CALL is one of: eventfd signalfd timerfd_create open\n"
    "  mkfifo fork pipe2 socket. Faults are read when a daemon starts.\n";

// The operations that "fail" accepts besides the host calls of kHostCallNames. The help text above
// repeats these names by hand, so the two must be changed together.
const char* const kOperations[] = {
    "UsbQueryNumberDevices",
    "UsbRegisterChangeNotification",
    "DosAcknowledgeSignalException",
    "Rediscover_PRMs",
    "chkdsk",
};

// Returns the exit code so that callers can write "return Fail(...)".
int Fail(const std::string& message) {
  std::fprintf(stderr, "os2sim: %s\n", message.c_str());
  return 2;
}

bool KnownOperation(const std::string& name) {
  return std::find_if(std::begin(kOperations), std::end(kOperations),
                      [&](const char* known) { return name == known; }) != std::end(kOperations);
}

struct ErrnoName {
  const char* name;
  int value;
};
// Names accepted in place of a number for host calls only; an errno that is not listed here can
// still be given as a number.
const ErrnoName kErrnoNames[] = {
    {"EPERM", EPERM},   {"ENOENT", ENOENT}, {"EINTR", EINTR},   {"EIO", EIO},       {"EAGAIN", EAGAIN},
    {"ENOMEM", ENOMEM}, {"EACCES", EACCES}, {"EINVAL", EINVAL}, {"ENFILE", ENFILE}, {"EMFILE", EMFILE},
    {"ENOSPC", ENOSPC}, {"EROFS", EROFS},   {"ENOSYS", ENOSYS}};

bool KnownHostCall(const std::string& name) {
  return std::find_if(std::begin(kHostCallNames), std::end(kHostCallNames),
                      [&](const char* known) { return name == known; }) != std::end(kHostCallNames);
}

// Takes plain decimal digits up to 4294967295. strtoul alone would also accept a sign, leading
// blanks or trailing text. Ten digits can still be too large: 9999999999 passes the length test
// and is refused by the last comparison.
bool ParseCode(const char* text, unsigned long* value) {
  if (text[0] == '\0' || std::strlen(text) > 10) return false;
  for (const char* p = text; *p != '\0'; p++) {
    if (*p < '0' || *p > '9') return false;
  }
  *value = std::strtoul(text, nullptr, 10);
  return *value <= 0xFFFFFFFFul;
}

// Runs one change of the state under the machine's lock.
template <typename Change>
int Modify(const std::string& folder, Change change, char notify = 0) {
  // The change returns an empty string for success or the reason for refusing. A reason returns
  // before SimSave, so a refused change leaves the saved state as it was, even if the change had
  // already altered its copy.
  std::string error = SimPrepareFolder(folder);
  if (!error.empty()) return Fail(error);
  {
    // Load, change and save share one lock, so two os2sim runs at once cannot overwrite each
    // other's change. The block ends the lock before the notice below.
    SimLock lock(folder);
    if (!lock.ok()) return Fail("cannot lock " + folder);
    SimState state;
    error = SimLoad(folder, &state);
    if (!error.empty()) return Fail(error);
    error = change(&state);
    if (!error.empty()) return Fail(error);
    error = SimSave(folder, state);
    if (!error.empty()) return Fail(error);
  }
  // Sent after the save and outside the lock, so whoever it wakes finds the new state and does not
  // wait on this process.
  if (notify != 0) SimNotify(folder, notify);
  return 0;
}

int PrintFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A missing trace is an empty one and counts as success.
  if (fd < 0) return 0;  // nothing yet
  char chunk[4096];
  for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;)
    (void)!write(1, chunk, static_cast<std::size_t>(n));
  close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string folder;
  // The option is recognised only ahead of the verb. A lone --machine without a folder is not
  // taken off and is then treated as the verb.
  if (args.size() >= 2 && args[0] == "--machine") {
    folder = args[1];
    args.erase(args.begin(), args.begin() + 2);
  } else if (!args.empty() && args[0].rfind("--machine=", 0) == 0) {
    folder = args[0].substr(10);
    args.erase(args.begin());
  }
  if (args.empty()) return Fail("no verb; see os2sim help");
  const std::string verb = args[0];
  // The number of words after the verb. Each branch tests it, and a known verb with the wrong
  // number falls through to the "bad use" message at the end.
  const std::size_t extra = args.size() - 1;

  // Help and version come before the folder is settled, so they work with no machine chosen.
  if (verb == "help" || verb == "--help" || verb == "-h") {
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (verb == "--version" || verb == "-V") {
    std::puts("os2sim (VELMORAND) " VELMORAND_VERSION);
    return 0;
  }
  // No machine of its own: a plug from a shell without OS2_MACHINE must not
  // go, unseen, to a machine no daemon runs on.
  if (folder.empty()) folder = ChosenMachineFolder();
  if (folder.empty()) {
    return Fail(
        "no machine: give --machine DIR or set OS2_MACHINE (as for velmorand; unset, velmorand "
        "runs on the real Linux machine)");
  }
  if (verb == "folder" && extra == 0) {
    std::printf("%s\n", folder.c_str());
    return 0;
  }
  // Does not use Modify, which would load the old state first: init replaces that state without
  // reading it. The trace is emptied under the same lock, so the fresh machine starts with no
  // calls recorded.
  if (verb == "init" && extra == 0) {
    std::string error = SimPrepareFolder(folder);
    if (!error.empty()) return Fail(error);
    SimLock lock(folder);
    if (!lock.ok()) return Fail("cannot lock " + folder);
    error = SimSave(folder, SimFreshState());
    if (!error.empty()) return Fail(error);
    (void)!truncate((folder + "/trace").c_str(), 0);
    return 0;
  }
  if (verb == "plug" && extra >= 1) {
    const std::string name = args[1];
    if (!SimValidDeviceName(name)) return Fail("bad device name: " + name);
    std::vector<SimVolume> volumes;
    // The volumes start at the third word and may be none: "plug STICK" attaches a device without
    // volumes. One bad volume refuses the whole plug before any state is touched.
    for (std::size_t i = 2; i < args.size(); i++) {
      SimVolume volume;
      if (!SimParseVolume(args[i], &volume)) return Fail("bad volume: " + args[i]);
      volume.device = name;
      volumes.push_back(volume);
    }
    return Modify(
        folder,
        [&](SimState* state) -> std::string {
          // Device names are the keys by which volumes are found again; a second device of the
          // same name could not be unplugged apart from the first.
          if (std::find(state->devices.begin(), state->devices.end(), name) != state->devices.end()) {
            return "device " + name + " is attached already";
          }
          state->devices.push_back(name);
          state->volumes.insert(state->volumes.end(), volumes.begin(), volumes.end());
          return "";
        },
        'A');
  }
  if (verb == "unplug" && extra == 1) {
    const std::string name = args[1];
    return Modify(
        folder,
        [&](SimState* state) -> std::string {
          auto device = std::find(state->devices.begin(), state->devices.end(), name);
          if (device == state->devices.end()) return "no device " + name;
          state->devices.erase(device);
          // Volumes refer to their device by name, so they have to go with it, or letters would
          // stay in use for a device that is gone.
          std::erase_if(state->volumes, [&](const SimVolume& v) { return v.device == name; });
          return "";
        },
        'D');
  }
  if (verb == "assign" && extra == 1) {
    SimVolume volume;
    if (!SimParseVolume(args[1], &volume)) return Fail("bad volume: " + args[1]);
    // Marks the volume as the system's own: velmorandctl leaves such a volume out of its list and
    // refuses to eject it.
    volume.device = kSystemDevice;
    // No notice is given to Modify, so the letter comes into use without the daemon being told.
    return Modify(folder, [&](SimState* state) -> std::string {
      // One bit per letter, A being bit 0. It is read under the lock, so the letter found free is
      // still free when the state is saved.
      unsigned long map = DriveMapOfState(*state);
      if (volume.letter == '*') {
        // With C and D in use, bits 2 and 3 are set, so the search passes both and settles on E.
        // Storing the letter replaces the '*', which also ends the loop. A and B are never handed
        // out.
        for (char letter = 'C'; letter <= 'Z' && volume.letter == '*'; letter++) {
          if ((map & (1ul << (letter - 'A'))) == 0) volume.letter = letter;
        }
        if (volume.letter == '*') return "no free drive letter";
      } else if ((map & (1ul << (volume.letter - 'A'))) != 0) {
        return std::string("drive ") + volume.letter + ": is in use";
      }
      // Set here because no Rediscover_PRMs pass is going to bring this volume into use.
      volume.mounted = true;
      state->volumes.push_back(volume);
      return "";
    });
  }
  if (verb == "fail" && (extra == 2 || extra == 3)) {
    const std::string operation = args[1];
    bool hostCall = KnownHostCall(operation);
    if (!hostCall && !KnownOperation(operation)) {
      return Fail("unknown operation: " + operation + "; see os2sim help");
    }
    SimFault fault;
    // "fail open EMFILE 3" finds the code here and takes 3 as the skip, so three opens succeed
    // before one fails. "fail chkdsk EIO" finds nothing, since names are for host calls, and ends
    // as a bad code.
    for (const ErrnoName& e : kErrnoNames) {
      if (hostCall && args[2] == e.name) fault.code = static_cast<unsigned long>(e.value);
    }
    // A code still at 0 means that no name matched, so the word must be a number. A typed 0 also
    // passes and asks for the fault to be cleared.
    if (fault.code == 0 && !ParseCode(args[2].c_str(), &fault.code)) return Fail("bad code: " + args[2]);
    if (extra == 3 && !ParseCode(args[3].c_str(), &fault.skip)) return Fail("bad count: " + args[3]);
    return Modify(folder, [&](SimState* state) -> std::string {
      if (fault.code == 0) {
        state->faults.erase(operation);
      } else {
        // There is one fault for each operation; a later "fail" replaces the earlier code and
        // count.
        state->faults[operation] = fault;
      }
      return "";
    });
  }
  if ((verb == "hold" || verb == "release") && extra == 1) {
    const std::string operation = args[1];
    if (operation != "Rediscover_PRMs") return Fail("only Rediscover_PRMs can be held");
    return Modify(folder, [&](SimState* state) -> std::string {
      // Erasing first serves both verbs: a repeated hold still leaves one entry, so one release
      // undoes it, and releasing what is not held does no harm.
      std::erase(state->held, operation);
      if (verb == "hold") state->held.push_back(operation);
      return "";
    });
  }
  if (verb == "trace" && extra == 0) return PrintFile(folder + "/trace");
  if (verb == "state" && extra == 0) {
    // Looking at a machine does not create one, so the folder is checked first and the message
    // points to init.
    struct stat info {};
    if (stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
      return Fail("no machine in " + folder + " (os2sim init makes one)");
    }
    // The lock keeps this from reading a state that another os2sim is in the middle of saving.
    SimLock lock(folder);
    if (!lock.ok()) return Fail("cannot lock " + folder);
    SimState state;
    std::string error = SimLoad(folder, &state);
    if (!error.empty()) return Fail(error);
    std::fputs(SimFormat(state).c_str(), stdout);
    return 0;
  }
  // Only words that no branch above has handled arrive here: "plug" without a name is a bad use,
  // "plgu" an unknown verb. A new verb has to be added to this list as well as given a branch.
  const char* const verbs[] = {"init",    "plug",  "unplug", "assign", "fail", "hold",
                               "release", "trace", "state",  "folder", "help"};
  for (const char* known : verbs) {
    if (verb == known) return Fail("bad use of " + verb + "; see os2sim help");
  }
  return Fail("unknown verb " + verb + "; see os2sim help");
}
