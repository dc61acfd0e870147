// SPDX-License-Identifier: MIT
// A seeded random walk on the simulated machine, in the manner of
// FoundationDB's and TigerBeetle's simulators: plugs, unplugs, medium
// changes, ejects, unmounts and mounts, bursts of events while a
// pass is held (the settle delay's case: one pass sees them all), chkdsk
// faults, letters taken outside a pass, and signals with a restart (with
// or without -s, with or without a failing volume manager), all drawn from
// one seed. After every step the daemon's drive list (velmorandctl list),
// its announcements, its errors and what a monitor of its control socket
// has been told are held against a small model.
//
// A failure prints its seed and the shortest sequence of its steps that
// still fails; VELMORAND_WALK_SEED=N replays the walk, and with
// VELMORAND_WALK_KEEP=i,j,... only those steps of it. VELMORAND_WALK_STEPS
// sets the length (CI: kSteps, a fresh seed each run).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/expected_output.h"
#include "tests/harness.h"
#include "tests/velmorandctl_tool.h"

namespace {

constexpr int kSteps = 400;

// One step of the walk, as drawn: what it does and to what.
struct Step {
  enum Kind { kPlug, kUnplug, kChange, kEject, kUnmount, kBurst, kChkdskFault, kAssign, kRestart } kind;
  std::string device;
  std::vector<std::string> volumes;  // os2sim's forms: "*", "*!", "G", "G!"
  char letter = 0;
  int code = 0;    // kChkdskFault: 0 clears; kRestart: the volume manager's fault, 0 for none
  int signal = 0;  // kRestart
  bool startPass = false;
  std::vector<Step> burst;  // kBurst: plugs and unplugs while the pass is held
};

std::string Describe(const Step& s) {
  std::string vols;
  for (const std::string& v : s.volumes) vols += " " + v;
  switch (s.kind) {
    case Step::kPlug: return "plug " + s.device + vols;
    case Step::kUnplug: return "unplug " + s.device;
    case Step::kChange: return "change the medium of " + s.device + " to" + vols;
    case Step::kEject: return std::string("eject ") + s.letter + ":";
    case Step::kUnmount: return std::string(s.code == 0 ? "unmount " : "mount ") + s.letter + ":";
    case Step::kChkdskFault: return "chkdsk fails with " + std::to_string(s.code);
    case Step::kAssign: return "a letter taken outside a pass";
    case Step::kRestart:
      return "signal " + std::to_string(s.signal) + ", restart" + (s.startPass ? " with -s" : "") +
             (s.code != 0 ? ", the volume manager failing with " + std::to_string(s.code) : "");
    case Step::kBurst: {
      std::string text = "burst while the pass is held:";
      for (const Step& b : s.burst) text += " [" + Describe(b) + "]";
      return text;
    }
  }
  return "?";
}

// What the machine and the daemon must hold: the simulated state's volumes
// as os2sim keeps them, the letters' order of giving, and the texts.
struct Volume {
  std::string device;
  char letter;  // as asked ('*' for any) until mounted
  bool dirty;
  bool mounted = false;    // its letter in use
  bool unmounted = false;  // by velmorandctl unmount, until mount
};

struct Model {
  std::vector<std::string> devices;
  std::vector<Volume> volumes{{"", 'C', false, true}};  // the system's own C:
  int chkdskFault = 0;
  int lvmFault = 0;
  std::string out;  // this daemon's standard output, but its "Refreshing LVM." lines
  int minPasses = 0;
  int maxPasses = 0;
  bool errors = false;  // a volume manager failing: each pass's stderr line

  unsigned long Map() const {
    unsigned long map = 0;
    for (const Volume& v : volumes) {
      if (v.mounted) map |= 1ul << (v.letter - 'A');
    }
    return map;
  }
  bool Plugged(const std::string& device) const {
    return std::find(devices.begin(), devices.end(), device) != devices.end();
  }
  // os2sim plug: false where it refuses.
  bool Plug(const std::string& device, const std::vector<std::string>& forms) {
    if (Plugged(device)) return false;
    devices.push_back(device);
    for (const std::string& f : forms) volumes.push_back({device, f[0], f.size() == 2});
    return true;
  }
  bool Unplug(const std::string& device) {
    if (!Plugged(device)) return false;
    std::erase(devices, device);
    std::erase_if(volumes, [&](const Volume& v) { return v.device == device; });
    return true;
  }
  // A pass: the volume manager gives letters as the simulated one does, and
  // the daemon announces the letters new in the map (and checks the dirty).
  // before: the map as the daemon read it before the call, where that was
  // earlier than now.
  void Pass(long long mapBefore = -1) {
    unsigned long before = mapBefore >= 0 ? static_cast<unsigned long>(mapBefore) : Map();
    for (Volume& v : volumes) {
      if (v.mounted) continue;
      unsigned long map = Map();
      char letter = v.letter;
      if (letter == '*' || (map & (1ul << (letter - 'A'))) != 0) {
        letter = 0;
        for (char l = 'C'; l <= 'Z' && letter == 0; l++) {
          if ((map & (1ul << (l - 'A'))) == 0) letter = l;
        }
      }
      if (letter == 0) continue;
      v.letter = letter;
      v.mounted = true;
    }
    if (lvmFault != 0) errors = true;
    unsigned long after = Map();
    for (char l = 'C'; l <= 'Z'; l++) {
      unsigned long bit = 1ul << (l - 'A');
      if ((after & bit) == 0 || (before & bit) != 0) continue;
      out += Added(l);
      for (Volume& v : volumes) {
        if (!v.mounted || v.letter != l || !v.dirty) continue;
        out += Checking(l);
        if (chkdskFault != 0) {
          out += CheckFailed(l, chkdskFault);
        } else {
          out += Checked(l);
          v.dirty = false;
        }
      }
    }
  }
  // velmorandctl list on the simulated machine.
  std::string List() const {
    std::vector<const Volume*> shown;
    for (const Volume& v : volumes) {
      if (v.mounted && !v.device.empty()) shown.push_back(&v);
    }
    std::sort(shown.begin(), shown.end(),
              [](const Volume* a, const Volume* b) { return a->letter < b->letter; });
    std::string text;
    for (const Volume* v : shown) {
      text += std::string(1, v->letter) + ":\t" + v->device + "\t\t\t\t" +
              (v->unmounted ? "unmounted"
               : v->dirty   ? "dirty"
                            : "mounted") +
              "\t\n";
    }
    return text;
  }
};

// Draws a walk of steps from the seed, each meaningful for the model as
// drawn (a device that is plugged, a letter in use) but valid in any state.
class Walker {
 public:
  explicit Walker(unsigned seed) : random_(seed) {}

  std::vector<Step> Draw(int steps) {
    Model model;
    std::vector<Step> walk;
    int assigned = 0;
    for (int i = 0; i < steps; i++) {
      Step s = DrawOne(model, &assigned, true);
      walk.push_back(s);
      Apply(&model, s);
    }
    return walk;
  }

 private:
  int Below(int n) { return static_cast<int>(random_() % static_cast<unsigned>(n)); }

  std::vector<std::string> Volumes() {
    std::vector<std::string> forms;
    int count = 1 + (Below(4) == 0 ? 1 : 0);
    for (int i = 0; i < count; i++) {
      std::string f = Below(4) == 0 ? std::string(1, static_cast<char>('C' + Below(8))) : "*";
      if (Below(4) == 0) f += "!";
      forms.push_back(f);
    }
    return forms;
  }

  std::string AnyDevice() { return "stick" + std::to_string(Below(6)); }

  std::string PluggedOrAny(const Model& m) {
    if (m.devices.empty() || Below(8) == 0) return AnyDevice();
    return m.devices[static_cast<std::size_t>(Below(static_cast<int>(m.devices.size())))];
  }

  char LetterInUseOrAny(const Model& m) {
    std::vector<char> used;
    for (const Volume& v : m.volumes) {
      if (v.mounted && !v.device.empty()) used.push_back(v.letter);
    }
    if (used.empty() || Below(6) == 0) return static_cast<char>('C' + Below(10));
    return used[static_cast<std::size_t>(Below(static_cast<int>(used.size())))];
  }

  Step DrawOne(const Model& m, int* assigned, bool outer) {
    Step s{};
    int roll = Below(outer ? 100 : 60);
    if (roll < 30) {
      s.kind = Step::kPlug;
      s.device = m.devices.size() >= 5 ? PluggedOrAny(m) : AnyDevice();
      s.volumes = Volumes();
    } else if (roll < 48) {
      s.kind = Step::kUnplug;
      s.device = PluggedOrAny(m);
    } else if (roll < 60) {
      s.kind = Step::kChange;
      s.device = PluggedOrAny(m);
      s.volumes = Volumes();
    } else if (roll < 72) {
      s.kind = Step::kEject;
      s.letter = LetterInUseOrAny(m);
    } else if (roll < 76) {
      s.kind = Step::kUnmount;
      s.letter = LetterInUseOrAny(m);
      s.code = Below(2);
    } else if (roll < 84) {
      s.kind = Step::kBurst;
      Model inner = m;
      int n = 2 + Below(5);
      for (int i = 0; i < n; i++) {
        Step b = DrawOne(inner, assigned, false);
        Apply(&inner, b);
        s.burst.push_back(b);
      }
    } else if (roll < 89) {
      s.kind = Step::kChkdskFault;
      s.code = Below(2) == 0 ? 0 : 1 + Below(9);
    } else if (roll < 91 && *assigned < 2) {
      s.kind = Step::kAssign;
      (*assigned)++;
    } else {
      s.kind = Step::kRestart;
      const int signals[] = {SIGINT, SIGTERM, SIGQUIT};
      s.signal = signals[Below(3)];
      s.startPass = Below(2) == 0;
      s.code = Below(4) == 0 ? 13 : 0;
    }
    return s;
  }

  // Only what the drawing needs: the devices plugged and the letters.
  static void Apply(Model* m, const Step& s) {
    switch (s.kind) {
      case Step::kPlug:
        m->Plug(s.device, s.volumes);
        m->Pass();
        break;
      case Step::kUnplug: m->Unplug(s.device); break;
      case Step::kChange:
        m->Unplug(s.device);
        m->Plug(s.device, s.volumes);
        m->Pass();
        break;
      case Step::kEject:
        for (const Volume& v : m->volumes) {
          if (v.mounted && v.letter == s.letter && !v.device.empty()) {
            m->Unplug(std::string(v.device));
            break;
          }
        }
        break;
      case Step::kBurst:
        for (const Step& b : s.burst) Apply(m, b);
        break;
      default: break;
    }
  }

  std::mt19937 random_;
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string WithoutRefreshing(const std::string& out, int* passes) {
  std::string kept;
  *passes = 0;
  for (std::size_t start = 0; start < out.size();) {
    std::size_t end = out.find("\r\n", start);
    std::size_t next = end == std::string::npos ? out.size() : end + 2;
    std::string line = out.substr(start, next - start);
    if (line == kRefreshing) {
      (*passes)++;
    } else {
      kept += line;
    }
    start = next;
  }
  return kept;
}

bool AllThreadsSleeping(pid_t pid) {
  std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(tasks, error)) {
    std::string stat = ReadFile(entry.path().string() + "/stat");
    std::size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'S') return false;
  }
  return !error;
}

int CountPrefix(const std::vector<std::string>& trace, const std::string& prefix) {
  int n = 0;
  for (const std::string& line : trace) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

// One run of a walk: a fresh machine, the daemon, each step and its check.
// Returns "" where the daemon kept to the model, else the step and what
// differed.
class WalkRun {
 public:
  std::string Walk(const std::vector<Step>& steps) {
    machine_ = std::make_unique<SimMachine>();
    std::string problem = Start(false);
    for (std::size_t i = 0; i < steps.size() && problem.empty(); i++) {
      problem = Do(steps[i]);
      if (problem.empty()) problem = Check();
      if (!problem.empty())
        problem = "step " + std::to_string(i) + " (" + Describe(steps[i]) + "): " + problem;
    }
    if (problem.empty()) problem = Stop(SIGINT);
    daemon_.reset();
    machine_.reset();
    if (monitor_ >= 0) close(monitor_);
    monitor_ = -1;
    return problem;
  }

 private:
  std::string Sim(const std::vector<std::string>& args, int expected) {
    int rc = machine_->Sim(args);
    return rc == expected ? "" : "os2sim " + args[0] + " gave " + std::to_string(rc);
  }

  std::string Start(bool startPass) {
    log_ = machine_->folder() + "/walk" + std::to_string(++daemons_) + ".log";
    std::vector<std::string> args = {"-n", "-t", "0", "-c", "-l", log_};
    if (startPass) args.push_back("-s");
    base_ = machine_->Trace();
    daemon_ = std::make_unique<Daemon>(*machine_, args, EnvChanges{{"COMSPEC", INTERPRETER_BINARY}});
    model_.out = kBanner;
    model_.errors = false;
    model_.minPasses = model_.maxPasses = 0;
    startPasses_ = 0;
    if (startPass && !model_.devices.empty()) {
      model_.Pass();
      startPasses_ = 1;
      model_.minPasses = model_.maxPasses = 1;
    }
    model_.out += kStarted;
    if (!WaitUntilWaiting(*machine_, CountPrefix(base_, "DosWaitEventSem 1 -1 ...") + 1)) {
      return "the daemon did not start";
    }
    notify_ = machine_->folder() + "/notify/" + std::to_string(daemon_->pid()) + "-1";
    return Monitor();
  }

  // A monitor of the daemon's socket, served from its first wait on; what
  // it is told from then on, replayed on the letters in use now, must give
  // the letters the model has.
  std::string Monitor() {
    if (monitor_ >= 0) close(monitor_);
    monitor_ = MonitorOf(machine_->folder() + "/run/velmorand/control");
    if (monitor_ < 0) return "no monitor of the control socket";
    heard_.clear();
    toldLetters_ = Letters(model_.List());
    return "";
  }

  // The letters and their devices of list lines.
  static std::map<std::string, std::string> Letters(const std::string& list) {
    std::map<std::string, std::string> letters;
    for (const std::string& line : Lines(list)) {
      std::size_t tab = line.find('\t');
      if (tab != std::string::npos)
        letters[line.substr(0, tab)] = line.substr(tab + 1, line.find('\t', tab + 1) - tab - 1);
    }
    return letters;
  }

  // Takes what the monitor has been told, without waiting, into
  // toldLetters_; a problem, or "".
  std::string Hear() {
    char buffer[4096];
    pollfd p = {monitor_, POLLIN, 0};
    while (poll(&p, 1, 0) > 0) {
      ssize_t n = read(monitor_, buffer, sizeof buffer);
      if (n <= 0) break;
      heard_.append(buffer, static_cast<std::size_t>(n));
    }
    for (std::size_t newline; (newline = heard_.find('\n')) != std::string::npos;) {
      std::string line = heard_.substr(0, newline);
      heard_.erase(0, newline + 1);
      if (line == "stopped") continue;
      std::vector<std::string> f;
      std::istringstream fields(line);
      for (std::string field; std::getline(fields, field, '\t');) f.push_back(field);
      if (f.size() < 4 || !f[0].starts_with("event ")) return "the monitor said " + line;
      if (f[1] == "announced") toldLetters_[f[2]] = f[3];
      if (f[1] == "released" || f[1] == "ejected") toldLetters_.erase(f[2]);
    }
    return "";
  }

  std::string Stop(int signal) {
    if (!Quiet()) return "the daemon did not come to rest before the signal";
    daemon_->Signal(signal);
    int code = daemon_->ExitCode();
    if (code != 0) return "the daemon ended with " + std::to_string(code);
    model_.out += kTerminating;
    std::string problem = Check(false);
    return problem;
  }

  // The FIFO drained, every thread asleep, and the daemon back at its wait
  // after its last pass.
  bool Quiet() {
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      int fd = open(notify_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      int unread = -1;
      if (fd >= 0) {
        (void)ioctl(fd, FIONREAD, &unread);
        close(fd);
      }
      if (unread == 0 && AllThreadsSleeping(daemon_->pid())) {
        std::vector<std::string> trace = machine_->Trace();
        std::vector<std::string> mine(trace.begin() + static_cast<long>(std::min(base_.size(), trace.size())),
                                      trace.end());
        int waits = CountPrefix(mine, "DosWaitEventSem 1 -1 ...");
        int passes = CountPrefix(mine, "Rediscover_PRMs = ");
        if (waits == passes - startPasses_ + 1) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  std::string Do(const Step& s) {
    switch (s.kind) {
      case Step::kPlug: {
        std::vector<std::string> args = {"plug", s.device};
        args.insert(args.end(), s.volumes.begin(), s.volumes.end());
        bool takes = model_.Plug(s.device, s.volumes);
        if (takes) Passes(1, 1);
        std::string problem = Sim(args, takes ? 0 : 2);
        if (takes) model_.Pass();
        return problem;
      }
      case Step::kUnplug: {
        bool takes = model_.Unplug(s.device);
        return Sim({"unplug", s.device}, takes ? 0 : 2);
      }
      case Step::kChange: {
        bool had = model_.Unplug(s.device);
        std::string problem = Sim({"unplug", s.device}, had ? 0 : 2);
        std::vector<std::string> args = {"plug", s.device};
        args.insert(args.end(), s.volumes.begin(), s.volumes.end());
        model_.Plug(s.device, s.volumes);
        Passes(1, 1);
        if (problem.empty()) problem = Sim(args, 0);
        model_.Pass();
        return problem;
      }
      case Step::kEject:
      case Step::kUnmount: return Tool(s);
      case Step::kBurst: {
        std::string problem = Sim({"hold", "Rediscover_PRMs"}, 0);
        int plugs = 0;
        long long before = -1;
        for (const Step& b : s.burst) {
          if (!problem.empty()) break;
          if (b.kind == Step::kPlug || b.kind == Step::kChange) {
            if (b.kind == Step::kChange) {
              bool had = model_.Unplug(b.device);
              problem = Sim({"unplug", b.device}, had ? 0 : 2);
            }
            std::vector<std::string> args = {"plug", b.device};
            args.insert(args.end(), b.volumes.begin(), b.volumes.end());
            bool takes = model_.Plug(b.device, b.volumes);
            if (problem.empty()) problem = Sim(args, takes ? 0 : 2);
            // The first plug wakes the daemon, which reads the map and
            // stops at the hold: what comes after, its pass sees.
            if (takes && plugs++ == 0) {
              before = static_cast<long long>(model_.Map());
              if (problem.empty() && !machine_->WaitForTrace("Rediscover_PRMs held", ++holds_))
                problem = "no pass held";
            }
          } else if (b.kind == Step::kUnplug) {
            bool takes = model_.Unplug(b.device);
            problem = Sim({"unplug", b.device}, takes ? 0 : 2);
          } else if (b.kind == Step::kEject || b.kind == Step::kUnmount) {
            problem = Tool(b);
          }
        }
        // The first plug's pass waits at the hold and sees all of them; a
        // later plug's wake-up may give one more pass, which finds nothing.
        if (plugs > 0) Passes(1, 2);
        if (problem.empty()) problem = Sim({"release", "Rediscover_PRMs"}, 0);
        if (plugs > 0) model_.Pass(before);
        return problem;
      }
      case Step::kChkdskFault:
        model_.chkdskFault = s.code;
        return Sim({"fail", "chkdsk", std::to_string(s.code)}, 0);
      case Step::kAssign: {
        std::string problem = Sim({"assign", "*"}, 0);
        unsigned long map = model_.Map();
        for (char l = 'C'; l <= 'Z'; l++) {
          if ((map & (1ul << (l - 'A'))) == 0) {
            model_.volumes.push_back({"", l, false, true});
            break;
          }
        }
        return problem;
      }
      case Step::kRestart: {
        std::string problem = Stop(s.signal);
        if (!problem.empty()) return problem;
        model_.lvmFault = s.code;
        problem = Sim({"fail", "Rediscover_PRMs", std::to_string(s.code)}, 0);
        if (!problem.empty()) return problem;
        return Start(s.startPass);
      }
    }
    return "";
  }

  void Passes(int least, int most) {
    model_.minPasses += least;
    model_.maxPasses += most;
  }

  // velmorandctl eject, unmount or mount, as a member of the machine runs it.
  std::string Tool(const Step& s) {
    std::string verb = s.kind == Step::kEject ? "eject" : s.code == 0 ? "unmount" : "mount";
    std::string letter = std::string(1, s.letter) + ":";
    std::string expectOut, expectErr;
    int expectCode = 1;
    auto volume = std::find_if(model_.volumes.begin(), model_.volumes.end(),
                               [&](const Volume& v) { return v.mounted && v.letter == s.letter; });
    const std::string drive = "Drive " + letter;
    if (verb == "unmount" || verb == "mount") {
      std::string state = volume == model_.volumes.end() ? ""
                          : volume->unmounted            ? "unmounted"
                          : volume->dirty                ? "dirty"
                                                         : "mounted";
      bool system = s.letter == 'C' || (volume != model_.volumes.end() && volume->device.empty());
      if (system) {
        expectErr = drive + (verb == "unmount" ? " is the system's own and cannot be unmounted.\n"
                                               : " is the system's own and is mounted by the system.\n");
      } else if (state.empty()) {
        expectErr = drive + " is not in use.\n";
      } else if (verb == "unmount" && state != "mounted") {
        expectErr = drive + " is not mounted (" + state + ").\n";
      } else if (verb == "mount" && state != "unmounted") {
        expectErr = drive + " is " + state + "; it was not mounted.\n";
      } else {
        volume->unmounted = verb == "unmount";
        expectOut = verb == "unmount" ? drive + " is unmounted; mount " + letter + " mounts it again.\n"
                                      : drive + " is mounted.\n";
        expectCode = 0;
      }
    } else if (volume == model_.volumes.end()) {
      expectErr = "Drive " + letter + " is not in use.\n";
    } else if (volume->device.empty()) {
      expectErr = "Drive " + letter + " is the system's own and cannot be ejected.\n";
    } else {
      std::string device = volume->device;
      for (const Volume& v : model_.volumes) {
        if (v.device == device && v.mounted && v.letter != s.letter) {
          expectOut += "Drive " + std::string(1, v.letter) + ": of the same device was unmounted.\n";
        }
      }
      expectOut += "Drive " + letter + " can be removed.\n";
      expectCode = 0;
      model_.Unplug(device);
    }
    std::string out = machine_->folder() + "/tool.out";
    std::string err = machine_->folder() + "/tool.err";
    std::string command = "OS2_MACHINE=" + machine_->folder() + " " + kTool + " " + verb + " " + letter +
                          " >" + out + " 2>" + err + " </dev/null";
    int rc = std::system(command.c_str());
    int code = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    std::string gotOut = ReadFile(out), gotErr = ReadFile(err);
    if (code != expectCode || gotOut != expectOut || gotErr != expectErr) {
      return "velmorandctl " + verb + " " + letter + " gave " + std::to_string(code) + " [" + gotOut + "|" +
             gotErr + "], the model " + std::to_string(expectCode) + " [" + expectOut + "|" + expectErr + "]";
    }
    return "";
  }

  std::string Check(bool running = true) {
    if (running && !Quiet()) return "the daemon did not come to rest";
    int passes = 0;
    // Standard output reaches its file at the end; the log, message by
    // message: all of it but the banner and the break's line.
    std::string expected = running ? model_.out.substr(kBanner.size()) : model_.out;
    std::string out = WithoutRefreshing(running ? ReadFile(log_) : daemon_->Stdout(), &passes);
    if (out != expected) {
      return std::string(running ? "the log\n" : "standard output\n") + out + "\nbut the model has\n" +
             expected;
    }
    if (passes < model_.minPasses || passes > model_.maxPasses) {
      return std::to_string(passes) + " passes, the model " + std::to_string(model_.minPasses) + " to " +
             std::to_string(model_.maxPasses);
    }
    std::string err = daemon_->Stderr();
    for (const std::string& line : Lines(err)) {
      if (!model_.errors || line != "ERROR: Rediscover_PRMs returned 13\r") return "standard error: " + err;
    }
    if (model_.errors && passes > 0 && err.empty()) return "no error from the failing volume manager";
    if (!running) return "";
    if (std::string problem = Hear(); !problem.empty()) return problem;
    if (toldLetters_ != Letters(model_.List())) {
      std::string told;
      for (const auto& [letter, device] : toldLetters_) told += letter + " " + device + "\n";
      return "the monitor's news gives\n" + told + "but the model has\n" + model_.List();
    }
    std::string list = machine_->folder() + "/list.out";
    int rc =
        std::system(("OS2_MACHINE=" + machine_->folder() + " " + kTool + " list >" + list + " 2>&1").c_str());
    if (!WIFEXITED(rc) || WEXITSTATUS(rc) != 0 || ReadFile(list) != model_.List()) {
      return "velmorandctl list\n" + ReadFile(list) + "but the model has\n" + model_.List();
    }
    return "";
  }

  std::unique_ptr<SimMachine> machine_;
  std::unique_ptr<Daemon> daemon_;
  int monitor_ = -1;
  std::string heard_;
  std::map<std::string, std::string> toldLetters_;  // "E:" -> its device
  std::vector<std::string> base_;                   // the trace before this daemon
  int startPasses_ = 0;
  int holds_ = 0;  // the passes held so far, on this machine
  int daemons_ = 0;
  std::string log_;
  std::string notify_;
  Model model_;
};

// The shortest subsequence that still fails, found by dropping ever smaller
// runs of steps (delta debugging, ddmin's complement half).
std::vector<std::size_t> Shrink(const std::vector<Step>& walk, std::vector<std::size_t> kept,
                                std::chrono::steady_clock::time_point until) {
  auto fails = [&walk](const std::vector<std::size_t>& indexes) {
    std::vector<Step> steps;
    for (std::size_t i : indexes) steps.push_back(walk[i]);
    return !WalkRun().Walk(steps).empty();
  };
  for (std::size_t chunk = kept.size() / 2; chunk >= 1 && std::chrono::steady_clock::now() < until;) {
    bool dropped = false;
    for (std::size_t at = 0; at + chunk <= kept.size() && std::chrono::steady_clock::now() < until;) {
      std::vector<std::size_t> fewer(kept.begin(), kept.begin() + static_cast<long>(at));
      fewer.insert(fewer.end(), kept.begin() + static_cast<long>(at + chunk), kept.end());
      if (fails(fewer)) {
        kept = fewer;
        dropped = true;
      } else {
        at += chunk;
      }
    }
    if (!dropped) chunk /= 2;
  }
  return kept;
}

TEST(ReliabilityRandomWalk, TheDaemonKeepsToTheModelAtEveryStep) {
  SKIP_IF_MISSING(MissingProc());
  RequireStartable(kTool);
  const char* seeded = std::getenv("VELMORAND_WALK_SEED");
  const char* length = std::getenv("VELMORAND_WALK_STEPS");
  const char* keep = std::getenv("VELMORAND_WALK_KEEP");
  unsigned seed = seeded != nullptr ? static_cast<unsigned>(std::strtoul(seeded, nullptr, 10))
                                    : static_cast<unsigned>(std::random_device()());
  int steps = length != nullptr ? std::atoi(length) : kSteps;
  std::printf("random walk: seed %u, %d steps (VELMORAND_WALK_SEED=%u replays it)\n", seed, steps, seed);
  std::vector<Step> walk = Walker(seed).Draw(steps);
  std::vector<std::size_t> kept;
  if (keep != nullptr) {
    std::istringstream list(keep);
    for (std::string index; std::getline(list, index, ',');) {
      if (std::size_t i = std::strtoul(index.c_str(), nullptr, 10); i < walk.size()) kept.push_back(i);
    }
  } else {
    for (std::size_t i = 0; i < walk.size(); i++) kept.push_back(i);
  }
  std::vector<Step> chosen;
  for (std::size_t i : kept) chosen.push_back(walk[i]);
  std::string problem = WalkRun().Walk(chosen);
  if (problem.empty()) return;

  std::vector<std::size_t> shortest =
      Shrink(walk, kept, std::chrono::steady_clock::now() + std::chrono::seconds(120));
  std::string indexes, described;
  std::vector<Step> shrunk;
  for (std::size_t i : shortest) {
    indexes += (indexes.empty() ? "" : ",") + std::to_string(i);
    described += "  " + std::to_string(i) + ": " + Describe(walk[i]) + "\n";
    shrunk.push_back(walk[i]);
  }
  ADD_FAILURE() << "seed " << seed << ": " << problem << "\nThe shortest walk that still fails ("
                << WalkRun().Walk(shrunk) << "):\n"
                << described << "Replay it with VELMORAND_WALK_SEED=" << seed
                << " VELMORAND_WALK_STEPS=" << steps << " VELMORAND_WALK_KEEP=" << indexes;
}

}  // namespace
