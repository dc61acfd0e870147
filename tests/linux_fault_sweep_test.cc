// SPDX-License-Identifier: MIT
// A fault at every host call of the Linux machine, in the manner of SQLite's
// I/O tests: each scenario (plug, pass, eject, unmount and mount, unplug,
// the disk check) runs again and again on loop devices, its first host call
// failing, then its second, ... until a run meets no fault. Each call fails
// with the errno a kernel gives there. After every run: the table agrees
// with the kernel's mounts, no mount point, mount, descriptor or thread is
// left behind, and a good stick plugged next gets its letter. In this
// process, so that a crash is the test's own.
//
// The calls are sampled to bound the time: every call up to kEvery and the
// last kLast (where the table is written and the news told), and kSampled
// drawn from those between with a seed (VELMORAND_SWEEP_SEED, else one of
// the clock's, printed); VELMORAND_SWEEP_ALL=1 fails every call.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/host/instruments/instruments.h"
#include "platform/host/linux/control/drive_control.h"
#include "platform/host/linux/mount_table.h"
#include "platform/host/linux/volumes/check_disk.h"
#include "platform/host/linux/volumes/drive_table.h"
#include "platform/host/linux/volumes/volumes.h"
#include "tests/linux_loop_machine.h"

namespace {

namespace fs = std::filesystem;
using linux_volumes::DriveEntry;
using linux_volumes::VolumeState;

constexpr int kEvery = 60;
constexpr int kLast = 40;
constexpr int kSampled = 40;

// The errno a kernel gives where each call fails for reasons of its own
// rather than the caller's: I/O, no memory, no descriptors, busy.
int ErrnoOf(const char* call) {
  struct Row {
    const char* call;
    int error;
  };
  static const Row rows[] = {
      {"open", EIO},
      {"read", EIO},
      {"pread", EIO},
      {"write", ENOSPC},
      {"mount", EIO},
      {"umount2", EBUSY},
      {"flock", ENOLCK},
      {"rename", EIO},
      {"mkdir", ENOSPC},
      {"rmdir", EBUSY},
      {"unlink", EIO},
      {"stat", EIO},
      {"statvfs", EIO},
      {"readlink", EIO},
      {"realpath", ENOMEM},
      {"access", EIO},
      {"opendir", EMFILE},
      {"ioctl", EIO},
      {"chmod", EIO},
      {"chown", EIO},
      {"fork", EAGAIN},
      {"pipe2", EMFILE},
      {"socket", EMFILE},
      {"fcntl", EMFILE},
      {"poll", ENOMEM},
      {"syncfs", EIO},
      {"waitpid", EINTR},
      {"execve", ENOMEM},
      {"dup2", EMFILE},
      {"epoll", ENOMEM},
      {"inotify", ENOMEM},
      {"eventfd", EMFILE},
      {"timerfd_create", EMFILE},
      {"memfd_create", EMFILE},
      {"pidfd_open", EMFILE},
      {"kill", EPERM},
      {"waitid", EINTR},
      {"getcwd", ENOENT},
  };
  for (const Row& row : rows) {
    if (std::strcmp(row.call, call) == 0) return row.error;
  }
  return EIO;
}

// Counts this process's host calls and fails the one numbered target.
namespace sweep {
std::atomic<int> count{0};
std::atomic<int> target{0};
// What the failed call was, for the message: written once, by the caller.
char failed[256];
pid_t self = 0;

int FaultOf(const char* call, const char* path) {
  // A child between fork and exec counts for itself alone: its calls are
  // not the scenario's.
  if (getpid() != self) return 0;
  int n = ++count;
  if (n != target) return 0;
  int error = ErrnoOf(call);
  std::snprintf(failed, sizeof failed, "%s %s: %s", call, path, std::strerror(error));
  return error;
}

const Instruments kInstruments = {nullptr, nullptr, FaultOf, nullptr};
}  // namespace sweep

// Counts (and fails as set) while it lives.
class Sweep {
 public:
  explicit Sweep(int target) {
    sweep::self = getpid();
    sweep::count = 0;
    sweep::target = target;
    sweep::failed[0] = '\0';
    InstallInstruments(&sweep::kInstruments);
  }
  ~Sweep() { InstallInstruments(nullptr); }
  Sweep(const Sweep&) = delete;
  Sweep& operator=(const Sweep&) = delete;
  int calls() const { return sweep::count; }
};

long Entries(const std::string& folder) {
  long n = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    (void)entry;
    n++;
  }
  return n;
}

struct Scenario {
  const char* name;
  const char* type;  // of the stick it works on
  bool dirty;
  bool mountedFirst;  // a pass mounts it before the faults
  std::function<void(const std::vector<DriveEntry>& before)> run;
};

class LinuxFaultSweep : public LinuxLoopMachine, public testing::WithParamInterface<Scenario> {
 protected:
  std::vector<DriveEntry> Entries() {
    std::vector<DriveEntry> entries;
    std::string error;
    (void)linux_volumes::ReadDriveTable(folders_, &entries, &error);
    return entries;
  }

  // Every mount point below the media folder, as the kernel has them.
  std::set<std::string> KernelMounts() {
    std::set<std::string> points;
    for (const linux_volumes::MountRecord& m : linux_volumes::CurrentMounts()) {
      if (m.mountPoint.starts_with(folders_.media + "/")) points.insert(m.mountPoint);
    }
    return points;
  }

  // The invariants after a run: "" where they hold, else what broke. A
  // record gone stale (an entry listed as mounted whose mount the release
  // undid before the table's write failed; an empty mount point that the
  // release could not look at) is told by the failed call's reply or
  // diagnostic and mended by the next pass: with stale, those are broken too.
  std::string Broken(long descriptors, long threads, bool stale) {
    std::ostringstream broken;
    std::set<std::string> mounts = KernelMounts();
    std::set<std::string> folders;
    if (fs::exists(folders_.media)) {
      for (const auto& entry : fs::directory_iterator(folders_.media)) folders.insert(entry.path().string());
    }
    for (const DriveEntry& e : Entries()) {
      std::string point = folders_.media + "/" + e.letter;
      bool mounted = e.state == VolumeState::kMounted;
      if (mounted != (mounts.count(point) == 1) && (stale || !mounted)) {
        broken << e.letter << ": is " << (mounted ? "" : "not ") << "mounted in the table, "
               << (mounted ? "not " : "") << "in the kernel; ";
      }
      mounts.erase(point);
      folders.erase(point);
    }
    for (const std::string& m : mounts) broken << "a mount no entry has: " << m << "; ";
    for (const std::string& f : folders) {
      if (stale) broken << "a mount point no entry has: " << f << "; ";
    }
    if (long now = ::Entries("/proc/self/fd"); now != descriptors) {
      broken << descriptors << " descriptors before, " << now << " after; ";
    }
    if (long now = ::Entries("/proc/self/task"); now != threads) {
      broken << threads << " threads before, " << now << " after; ";
    }
    return broken.str();
  }

  // Unmounts and detaches what a run left, for the next run's new root.
  void Clear() {
    std::vector<linux_volumes::MountRecord> mounts = linux_volumes::CurrentMounts();
    for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) {
      if (it->mountPoint.starts_with(folder_ + "/")) umount2(it->mountPoint.c_str(), MNT_DETACH);
    }
    for (const std::string& loop : std::vector<std::string>(loops_)) Detach(loop);
  }
};

TEST_P(LinuxFaultSweep, EveryFailedCallLeavesTheTableTrueAndNothingBehind) {
  const Scenario& s = GetParam();
  if (std::string why = CannotPlug(s.type, s.dirty); !why.empty()) GTEST_SKIP() << why;
  if (std::string why = CannotPlug("ext4"); !why.empty()) GTEST_SKIP() << why;
  std::string image = StickImage("scenario.img", s.type, "SWEEP", s.dirty, "8M");
  std::string good = StickImage("good.img", "ext4", "GOOD", false, "8M");
  ASSERT_FALSE(image.empty() || good.empty());
  // The scenario's image as it was made, for each run to start from.
  std::string pristine = folder_ + "/pristine.img";
  fs::copy_file(image, pristine);

  const char* all = std::getenv("VELMORAND_SWEEP_ALL");
  const char* seeded = std::getenv("VELMORAND_SWEEP_SEED");
  unsigned seed = seeded != nullptr
                      ? static_cast<unsigned>(std::strtoul(seeded, nullptr, 10))
                      : static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
  std::printf("fault sweep %s: seed %u (VELMORAND_SWEEP_SEED=%u replays it)\n", s.name, seed, seed);
  std::mt19937 random(seed);

  int calls = 0;  // of a run without faults, once known
  std::vector<int> targets;
  for (int target = 1, run = 0;; run++) {
    SCOPED_TRACE(std::string(s.name) + ": call " + std::to_string(target) + " fails");
    NewRoot("run" + std::to_string(run));
    (void)LinuxRediscover();  // the daemon's start, before the stick
    fs::copy_file(pristine, image, fs::copy_options::overwrite_existing);
    std::string loop = Attach(image);
    ASSERT_FALSE(loop.empty());
    std::vector<DriveEntry> before;
    if (s.mountedFirst) {
      (void)LinuxRediscover();
      before = Entries();
      ASSERT_EQ(before.size(), 1u) << Table();
    }
    long descriptors = ::Entries("/proc/self/fd");
    long threads = ::Entries("/proc/self/task");
    int made = 0;
    std::string failed;
    {
      Sweep faults(target);
      s.run(before);
      made = faults.calls();
      failed = sweep::failed;
    }
    EXPECT_EQ(Broken(descriptors, threads, false), "") << "after " << failed;

    // A good stick plugged next gets its letter and is mounted.
    std::string next = Attach(good);
    ASSERT_FALSE(next.empty());
    (void)LinuxRediscover();
    bool found = false;
    for (const DriveEntry& e : Entries()) {
      if (e.node != next) continue;
      found = true;
      EXPECT_EQ(e.state, VolumeState::kMounted) << "after " << failed << ": " << Table();
      EXPECT_TRUE(Mounted(e.letter)) << "after " << failed;
    }
    EXPECT_TRUE(found) << "after " << failed << ": the good stick has no letter: " << Table();
    EXPECT_EQ(Broken(descriptors, threads, true), "") << "after " << failed << " and the next pass";
    Clear();
    if (HasFailure()) return;

    if (failed.empty()) {
      // No call was failed: the scenario has no more calls to fail.
      calls = made;
      break;
    }
    // The next call to fail: each in turn up to kEvery, then a sample of
    // the rest (the first run past kEvery counts them).
    if (target < kEvery || all != nullptr) {
      target++;
      continue;
    }
    if (targets.empty()) {
      int last = std::max(kEvery + 1, made - kLast + 1);
      std::vector<int> between;
      for (int n = kEvery + 1; n < last; n++) between.push_back(n);
      std::shuffle(between.begin(), between.end(), random);
      between.resize(std::min<std::size_t>(between.size(), kSampled));
      for (int n = last; n <= made + 1; n++) between.push_back(n);  // made + 1 meets no fault
      std::sort(between.begin(), between.end(), std::greater<>());
      targets = between;
    }
    target = targets.back();
    targets.pop_back();
  }
  std::printf("fault sweep %s: %d host calls\n", s.name, calls);
}

// The first entry's letter, as the scenario found it mounted.
char LetterOf(const std::vector<DriveEntry>& before) {
  return before.empty() ? 'D' : before[0].letter;
}

const Scenario kScenarios[] = {
    {"Plug", "ext4", false, false, [](const std::vector<DriveEntry>&) { (void)LinuxRediscover(); }},
    {"PlugFat", "vfat", false, false, [](const std::vector<DriveEntry>&) { (void)LinuxRediscover(); }},
    {"Pass", "ext4", false, true, [](const std::vector<DriveEntry>&) { (void)LinuxRediscover(); }},
    {"Eject", "ext4", false, true,
     [](const std::vector<DriveEntry>& before) { (void)linux_control::EjectDrive(LetterOf(before), false); }},
    {"UnmountAndMount", "ext4", false, true,
     [](const std::vector<DriveEntry>& before) {
       (void)linux_control::UnmountDrive(LetterOf(before), false);
       (void)linux_control::MountDrive(LetterOf(before));
     }},
    {"Unplug", "ext4", false, true,
     [](const std::vector<DriveEntry>& before) { LinuxReleaseGone(before[0].syspath); }},
    {"CheckDisk", "ext4", true, true,
     [](const std::vector<DriveEntry>& before) { (void)LinuxCheckDisk(LetterOf(before), true); }},
};

INSTANTIATE_TEST_SUITE_P(Linux, LinuxFaultSweep, testing::ValuesIn(kScenarios),
                         [](const testing::TestParamInfo<Scenario>& p) { return p.param.name; });

}  // namespace
