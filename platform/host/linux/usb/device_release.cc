// SPDX-License-Identifier: MIT
// The release thread: a queue of gone devices and the one sequence each
// goes through (see device_release.h).
#include "platform/host/linux/usb/device_release.h"

#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

#include "platform/host/kernel/quiet_thread.h"
#include "platform/host/linux/usb/media_fence.h"

namespace linux_usb {

namespace {

struct Releases {
  std::mutex lock;
  std::condition_variable noted;
  std::deque<std::string> gone;
  int pending = 0;  // queued or under way
  pid_t owner = 0;  // the process whose thread serves the queue
  void (*release)(const std::string& syspath) = nullptr;
  void (*wake)() = nullptr;
};

// Never destroyed: its thread waits on it until the process ends.
Releases& releases = *new Releases;

// Under the lock: one release less; the last one wakes the USB stack.
void Done(std::unique_lock<std::mutex>& guard, int count) {
  releases.pending -= count;
  if (releases.pending != 0) return;
  void (*wake)() = releases.wake;
  guard.unlock();
  if (wake != nullptr) wake();
  guard.lock();
}

void ReleaseQueued() {
  std::unique_lock<std::mutex> guard(releases.lock);
  while (true) {
    releases.noted.wait(guard, [] { return !releases.gone.empty(); });
    std::string syspath = std::move(releases.gone.front());
    releases.gone.pop_front();
    void (*release)(const std::string&) = releases.release;
    guard.unlock();
    // A medium that left a disk that stays: its old filesystems must not
    // write onto the medium that takes its place.
    linux_fence::FenceBeforeRelease(syspath);
    if (release != nullptr) release(syspath);
    linux_fence::AfterRelease(syspath);
    guard.lock();
    Done(guard, 1);
  }
}

}  // namespace

void ReleaseGone(const std::string& syspath) {
  std::unique_lock<std::mutex> guard(releases.lock);
  releases.gone.push_back(syspath);
  releases.pending++;
  // A forked child has no thread of its parent's.
  if (releases.owner != getpid()) {
    releases.owner = getpid();
    // The parent's count was of its own thread's work.
    releases.pending = static_cast<int>(releases.gone.size());
    if (!StartQuietThread(ReleaseQueued)) {
      // No thread to be had: the next pass releases what is gone.
      releases.owner = 0;
      int count = static_cast<int>(releases.gone.size());
      releases.gone.clear();
      Done(guard, count);
      return;
    }
  }
  releases.noted.notify_one();
}

void ReleaseVolumesWith(void (*release)(const std::string& syspath)) {
  std::lock_guard<std::mutex> guard(releases.lock);
  releases.release = release;
}

void WakeWhenReleased(void (*wake)()) {
  std::lock_guard<std::mutex> guard(releases.lock);
  releases.wake = wake;
}

bool ReleasesPending() {
  std::lock_guard<std::mutex> guard(releases.lock);
  return releases.pending != 0;
}

}  // namespace linux_usb
