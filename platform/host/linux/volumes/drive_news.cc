// SPDX-License-Identifier: MIT
#include "platform/host/linux/volumes/drive_news.h"

#include <array>
#include <atomic>
#include <chrono>

namespace linux_volumes {

namespace {

// Keeps up to four listener callbacks in atomic slots, calls them in slot order on the thread that
// reports an event, and converts events to and from text. The names follow DriveEvent's order
// because both conversions use its value as the index: kMounted is 2, "mounted".
constexpr const char* kEventNames[] = {"announced", "checked", "mounted",  "failed",
                                       "released",  "ejected", "elsewhere"};

// A fixed set: added to, never taken from, read without a lock.
std::array<std::atomic<DriveNewsListener>, 4> listeners{};

}  // namespace

const char* DriveEventName(DriveEvent event) {
  return kEventNames[static_cast<int>(event)];
}

bool DriveEventOfName(const std::string& name, DriveEvent* event) {
  for (int i = 0; i < static_cast<int>(std::size(kEventNames)); i++) {
    if (name == kEventNames[i]) {
      *event = static_cast<DriveEvent>(i);
      return true;
    }
  }
  // *event is left untouched for an unknown name.
  return false;
}

void ListenToDriveNews(DriveNewsListener listener) {
  for (std::atomic<DriveNewsListener>& slot : listeners) {
    DriveNewsListener none = nullptr;
    // The exchange claims a slot only while it is still null; with four other listeners present,
    // nothing is added.
    if (slot.load() == listener || slot.compare_exchange_strong(none, listener)) return;
  }
}

bool DriveNewsHeard() {
  // Slots fill from the front and are never cleared, so the first one answers for all.
  return listeners[0].load() != nullptr;
}

void TellDriveNews(DriveEvent event, const DriveEntry& entry, int code) {
  // Without listeners, the entry is not copied and the clock not read.
  if (!DriveNewsHeard()) return;
  DriveNews news;
  news.event = event;
  news.entry = entry;
  news.code = code;
  news.timeMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  for (std::atomic<DriveNewsListener>& slot : listeners) {
    DriveNewsListener listener = slot.load();
    if (listener != nullptr) listener(news);
  }
}

}  // namespace linux_volumes
