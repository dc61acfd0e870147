// SPDX-License-Identifier: MIT
// The Linux machine's speaker. The first input device that can sound a tone
// (EV_SND with SND_TONE, as the PC speaker's "PC Speaker") gets it; without
// one, the virtual console's tone ioctl on /dev/tty0; without either (no
// right to them, or a serial console only) the tone is silence and ToneStart
// says so. The device stays open only while its tone sounds. Paths lie under
// the host setting OS2_LINUX_ROOT, empty for the real root.
#include "platform/host/linux/tone.h"

#include <fcntl.h>
#include <linux/input.h>
#include <linux/kd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "platform/host/instruments/host_calls.h"
#include "platform/host/linux/linux_root.h"
#include "platform/host/linux/sysfs.h"

namespace {

// The frequency of the PC's timer, which KIOCSOUND divides.
constexpr unsigned long kTimerHz = 1193180;

enum class Speaker { kInputDevice, kConsole };

// Atomics: the tone may be stopped on the way out of a process that a signal
// ends, as well as at the end of its time.
std::atomic<int> speakerFd{-1};
std::atomic<Speaker> speakerKind{Speaker::kInputDevice};

bool SoundTone(int fd, int frequencyHz) {
  input_event events[2] = {};
  events[0].type = EV_SND;
  events[0].code = SND_TONE;
  events[0].value = frequencyHz;
  events[1].type = EV_SYN;
  events[1].code = SYN_REPORT;
  return host::write(fd, events, sizeof events) == static_cast<ssize_t>(sizeof events);
}

// capabilities/snd is a bitmask in hex words, the lowest bits last.
bool CanSoundTone(const std::string& inputDevice) {
  std::istringstream file(linux_sysfs::AttributeFile(inputDevice + "/device/capabilities/snd"));
  std::string word;
  std::string last;
  while (file >> word) last = word;
  if (last.empty()) return false;
  unsigned long bits = std::strtoul(last.c_str(), nullptr, 16);
  return (bits & (1UL << SND_TONE)) != 0;
}

unsigned long EventNumber(const std::string& name) {
  return std::strtoul(name.c_str() + 5, nullptr, 10);
}

int OpenToneInput(const std::string& root) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(root + "/sys/class/input", error)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with("event")) names.push_back(name);
  }
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) { return EventNumber(a) < EventNumber(b); });
  for (const std::string& name : names) {
    if (!CanSoundTone(root + "/sys/class/input/" + name)) continue;
    int fd = host::open((root + "/dev/input/" + name).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) return fd;
  }
  return -1;
}

}  // namespace

APIRET LinuxToneStart(ULONG frequencyHz) {
  LinuxToneStop();
  std::string root = LinuxRoot();
  int fd = OpenToneInput(root);
  if (fd >= 0) {
    if (SoundTone(fd, static_cast<int>(frequencyHz))) {
      speakerKind = Speaker::kInputDevice;
      speakerFd = fd;
      return NO_ERROR;
    }
    close(fd);
  }
  // Never our controlling terminal.
  fd = host::open((root + "/dev/tty0").c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    if (frequencyHz > 0 && host::ioctl(fd, KIOCSOUND, kTimerHz / frequencyHz) == 0) {
      speakerKind = Speaker::kConsole;
      speakerFd = fd;
      return NO_ERROR;
    }
    close(fd);
  }
  return ERROR_NOT_READY;
}

void LinuxToneStop() {
  int fd = speakerFd.exchange(-1);
  if (fd < 0) return;
  if (speakerKind == Speaker::kInputDevice) {
    (void)SoundTone(fd, 0);
  } else {
    (void)host::ioctl(fd, KIOCSOUND, 0);
  }
  close(fd);
}
