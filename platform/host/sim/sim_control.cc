// SPDX-License-Identifier: MIT
// A simulated volume has no device node, type, label, size or mount point:
// its record names its USB device and leaves the rest empty. The refusals
// and replies are the Linux machine's plans' (eject_plan.h).
#include "platform/host/sim/sim_control.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/host/instruments/host_calls.h"
#include "platform/host/kernel/diagnostics.h"
#include "platform/host/linux/control/control_socket.h"
#include "platform/host/linux/control/drive_record.h"
#include "platform/host/linux/control/eject_plan.h"
#include "platform/host/linux/control/hooks.h"
#include "platform/host/linux/settings.h"
#include "platform/host/linux/volumes/drive_news.h"
#include "platform/host/sim/sim_state.h"

namespace {

using linux_control::Reply;
using linux_volumes::DriveEntry;
using linux_volumes::DriveEvent;
using linux_volumes::VolumeState;

std::string machine;
// The letters told of, guarded together with the look at the state that
// changes them: taken before the machine's lock.
std::mutex toldGuard;
std::vector<DriveEntry> told;
bool serving = false;

std::string RunFolder() {
  return machine + "/run/velmorand";
}

// The volumes with a letter, but the system's own, by letter.
std::vector<DriveEntry> DrivesOf(const SimState& state) {
  std::vector<DriveEntry> drives;
  for (const SimVolume& v : state.volumes) {
    if (!v.mounted || v.device == kSystemDevice) continue;
    DriveEntry e;
    e.letter = v.letter;
    e.node = v.device;
    e.state = v.unmounted ? VolumeState::kUnmounted : v.dirty ? VolumeState::kDirty : VolumeState::kMounted;
    drives.push_back(e);
  }
  std::sort(drives.begin(), drives.end(),
            [](const DriveEntry& a, const DriveEntry& b) { return a.letter < b.letter; });
  return drives;
}

// The state under the machine's lock; false with *reply saying why.
bool Look(SimState* state, Reply* reply) {
  SimLock lock(machine);
  std::string error = lock.ok() ? SimLoad(machine, state) : "cannot lock the simulated machine " + machine;
  if (error.empty()) return true;
  reply->text = error + "\n";
  return false;
}

bool Listed(const DriveEntry& a, const DriveEntry& b) {
  return a.letter == b.letter && a.node == b.node;
}

// Under toldGuard: the news of what changed from told to now.
void TellAgainst(const std::vector<DriveEntry>& now) {
  for (const DriveEntry& e : told) {
    if (std::none_of(now.begin(), now.end(), [&e](const DriveEntry& n) { return Listed(e, n); }))
      linux_volumes::TellDriveNews(DriveEvent::kReleased, e);
  }
  for (const DriveEntry& e : now) {
    if (std::any_of(told.begin(), told.end(), [&e](const DriveEntry& t) { return Listed(e, t); })) continue;
    linux_volumes::TellDriveNews(DriveEvent::kAnnounced, e);
    if (e.state == VolumeState::kMounted) linux_volumes::TellDriveNews(DriveEvent::kMounted, e);
  }
  told = now;
}

// ---- What the requests do ----

Reply List(bool json) {
  SimState state;
  Reply reply;
  if (!Look(&state, &reply)) return reply;
  reply.text = linux_control::ListText(DrivesOf(state), json);
  reply.done = true;
  return reply;
}

Reply Info(char letter, bool json) {
  SimState state;
  Reply reply;
  if (!Look(&state, &reply)) return reply;
  return linux_control::InfoReply(DrivesOf(state), letter, json);
}

// One change of the state, under toldGuard and the machine's lock: change
// finds the letter's volume (null where it has none), may refuse with
// reply's text, else changes the state and says what it did; the state is
// then saved. The drives as they were are at hand for its news.
Reply Change(
    char letter,
    const std::function<void(SimState*, SimVolume*, const std::vector<DriveEntry>&, Reply*)>& change) {
  Reply reply;
  SimLock lock(machine);
  SimState state;
  std::string error = lock.ok() ? SimLoad(machine, &state) : "cannot lock the simulated machine " + machine;
  if (!error.empty()) {
    reply.text = error + "\n";
    return reply;
  }
  auto volume = std::find_if(state.volumes.begin(), state.volumes.end(),
                             [letter](const SimVolume& v) { return v.mounted && v.letter == letter; });
  change(&state, volume == state.volumes.end() ? nullptr : &*volume, DrivesOf(state), &reply);
  if (!reply.done) return reply;
  error = SimSave(machine, state);
  if (!error.empty()) reply = {false, error + "\n"};
  return reply;
}

std::string SystemsOwn(char letter, const char* what) {
  return "Drive " + std::string(1, letter) + ": is the system's own and " + what + ".\n";
}

// The USB device of the letter goes with all its volumes, as the real
// machine's power-off makes the kernel do, and the daemons hear of it as of
// an unplug. There is nothing to flush or to hold it: force changes nothing.
Reply Eject(char letter, bool /*force*/) {
  std::lock_guard<std::mutex> hold(toldGuard);
  std::string device;
  Reply reply = Change(
      letter, [&](SimState* state, SimVolume* volume, const std::vector<DriveEntry>& drives, Reply* r) {
        if (volume != nullptr && volume->device == kSystemDevice) {
          r->text = SystemsOwn(letter, "cannot be ejected");
          return;
        }
        r->text = linux_control::EjectRefusal(letter, drives, false);
        if (!r->text.empty()) return;
        device = volume->device;
        for (const DriveEntry& e : drives) {
          if (e.node == device && e.letter != letter)
            r->text += "Drive " + std::string(1, e.letter) + ": of the same device was unmounted.\n";
        }
        std::erase_if(state->volumes, [&device](const SimVolume& v) { return v.device == device; });
        std::erase(state->devices, device);
        linux_control::EjectFacts facts;
        facts.letter = letter;
        r->text += linux_control::FreedReply(facts, false);
        for (const DriveEntry& e : drives) {
          if (e.node == device) linux_volumes::TellDriveNews(DriveEvent::kEjected, e);
        }
        r->done = true;
      });
  if (!reply.done) return reply;
  std::erase_if(told, [&device](const DriveEntry& e) { return e.node == device; });
  SimNotify(machine, 'D');
  return reply;
}

// The letter stays in use, its root unreadable, as an unmounted volume's on
// the real machine.
Reply Unmount(char letter, bool /*force*/) {
  std::lock_guard<std::mutex> hold(toldGuard);
  return Change(letter,
                [letter](SimState*, SimVolume* volume, const std::vector<DriveEntry>& drives, Reply* r) {
                  if (volume != nullptr && volume->device == kSystemDevice) {
                    r->text = SystemsOwn(letter, "cannot be unmounted");
                    return;
                  }
                  r->text = linux_control::EjectRefusal(letter, drives, true);
                  if (!r->text.empty()) return;
                  volume->unmounted = true;
                  linux_control::EjectFacts facts;
                  facts.letter = letter;
                  facts.unmountOnly = true;
                  r->text = linux_control::FreedReply(facts, false);
                  r->done = true;
                });
}

Reply Mount(char letter) {
  std::lock_guard<std::mutex> hold(toldGuard);
  return Change(letter,
                [letter](SimState*, SimVolume* volume, const std::vector<DriveEntry>& drives, Reply* r) {
                  if (volume != nullptr && volume->device == kSystemDevice) {
                    r->text = SystemsOwn(letter, "is mounted by the system");
                    return;
                  }
                  linux_control::MountFacts facts;
                  facts.letter = letter;
                  facts.table = drives;
                  facts.stillThere = true;
                  linux_control::MountPlan plan = linux_control::PlanMount(facts);
                  r->text = plan.refusal;
                  if (!r->text.empty()) return;
                  volume->unmounted = false;
                  DriveEntry mounted = drives[plan.entry];
                  mounted.state = VolumeState::kMounted;
                  linux_volumes::TellDriveNews(DriveEvent::kMounted, mounted);
                  r->text = "Drive " + std::string(1, letter) + ": is mounted.\n";
                  r->done = true;
                });
}

// ---- The socket's place and peers ----

// A second daemon on the same machine leaves the socket to the first, and
// says nothing: the machine's daemons are many in the tests.
bool Claim(std::string* path, int* lockFd) {
  std::string run = RunFolder();
  *path = run + "/control";
  if (std::string problem = SimMakeFolder(run); !problem.empty()) {
    Diagnostic("the control socket " + *path + " is not served: " + problem);
    return false;
  }
  int fd = host::open((run + "/control.lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 || host::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK)
      Diagnostic("cannot lock " + run + "/control.lock (" + std::strerror(errno) + "); the control socket " +
                 *path + " is not served");
    if (fd >= 0) close(fd);
    return false;
  }
  *lockFd = fd;
  return true;
}

unsigned OwnGroup() {
  return static_cast<unsigned>(getegid());
}

bool OwnUserOrRoot(unsigned uid, unsigned /*gid*/, const unsigned* /*groups*/, std::size_t /*groupCount*/) {
  return uid == 0 || uid == static_cast<unsigned>(geteuid());
}

const linux_control::ControlMachine kSimControl = {
    .claim = Claim,
    .socketGroup = OwnGroup,
    .socketMode = 0600,
    .peerAllowed = OwnUserOrRoot,
    .peerRefusal = "Only root and the user who runs the daemon may list and eject its drives.",
    .list = List,
    .info = Info,
    .eject = Eject,
    .unmount = Unmount,
    .mount = Mount,
    // Its disk check, in the interpreter's process, tells nothing.
    .entryOf = nullptr,
};

// FOLDER/hooks.d, run as the daemon's own user, in the time a hook has on
// the Linux machine by default.
linux_control::HookRules SimHookRules() {
  return {.run = true,
          .folder = machine + "/hooks.d",
          .user = "",
          .timeLimit = linux_settings::LinuxSettings{}.hooksTimeLimit};
}

}  // namespace

void SimControlFor(const std::string& folder) {
  std::lock_guard<std::mutex> hold(toldGuard);
  machine = folder;
  SimState state;
  Reply unused;
  told = Look(&state, &unused) ? DrivesOf(state) : std::vector<DriveEntry>{};
}

void SimHearHooks() {
  linux_control::UseHookRules(SimHookRules);
  linux_volumes::ListenToDriveNews(linux_control::QueueForHooks);
}

void SimStartControl() {
  if (serving) return;
  serving = true;
  linux_control::StartControlSocket(kSimControl);
}

void SimStopControl() {
  if (!serving) return;
  serving = false;
  linux_control::StopControlSocket();
}

void SimTellChanges() {
  std::lock_guard<std::mutex> hold(toldGuard);
  SimState state;
  Reply unused;
  if (Look(&state, &unused)) TellAgainst(DrivesOf(state));
}
