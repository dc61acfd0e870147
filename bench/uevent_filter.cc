// SPDX-License-Identifier: MIT
// What the USB stack's kernel filter (LinuxUsbFilterKernelEvents) keeps from
// libudev: the kernel's uevents of other subsystems, counted, and the
// processor time libudev would spend on them, side by side in one run.
//
//   uevent_filter ROUNDS BLOCK_UEVENT OTHER_UEVENT...
//
// Each round writes "change" into each OTHER_UEVENT file (devices of
// subsystems the stack does not use), then "change UUID" into BLOCK_UEVENT
// (a block device's: the round's last event, known by its SYNTH_UUID). Four
// sockets hear them: two raw ones, one bare and one with the filter, count
// the messages sent and passed; two libudev monitors, the stack's own
// (LinuxUsbMonitor), one with the filter taken off again, are drained to the
// round's last event in turns (which one first alternates), each timed by
// the thread's processor clock (recvmsg and libudev's parse and match).
// One line on standard output:
//   sent N passed P devices_plain D devices_filtered E cpu_plain_ns X cpu_filtered_ns Y
#include <fcntl.h>
#include <libudev.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "platform/host/linux/usb/usb_stack.h"

namespace {

constexpr int kReceiveBytes = 16 * 1024 * 1024;
constexpr int kWaitMs = 5000;

long long ThreadCpu() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return now.tv_sec * 1'000'000'000LL + now.tv_nsec;
}

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "uevent_filter: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

int RawSocket(bool filtered) {
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = 1;  // the kernel's own uevents
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) Fail("netlink socket");
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kReceiveBytes, sizeof kReceiveBytes);
  if (filtered && !LinuxUsbFilterKernelEvents(fd)) Fail("the filter");
  return fd;
}

// The stack's own monitor of the kernel's uevents, or the same with no
// program in the kernel at all, which passes what libudev's own program
// would: every kernel message, for libudev to parse and match.
udev_monitor* Monitor(udev* context, bool filtered) {
  udev_monitor* monitor = LinuxUsbMonitor(context, "kernel");
  if (monitor == nullptr) Fail("the stack's monitor");
  int none = 0;
  if (!filtered &&
      setsockopt(udev_monitor_get_fd(monitor), SOL_SOCKET, SO_DETACH_FILTER, &none, sizeof none) != 0)
    Fail("the filter's removal");
  return monitor;
}

void Send(const std::string& file, const std::string& text) {
  int fd = open(file.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) Fail(file);
  close(fd);
}

bool Wait(int fd) {
  pollfd ready{fd, POLLIN, 0};
  return poll(&ready, 1, kWaitMs) > 0;
}

// Raw messages up to the one that carries mark.
long long CountTo(int fd, const std::string& mark) {
  long long count = 0;
  char buffer[16384];
  for (;;) {
    ssize_t n = recv(fd, buffer, sizeof buffer - 1, 0);
    if (n < 0 && errno == EAGAIN) {
      if (!Wait(fd)) Fail("no round's end on a raw socket");
      continue;
    }
    if (n < 0) Fail("recv");
    count++;
    if (memmem(buffer, static_cast<std::size_t>(n), mark.data(), mark.size()) != nullptr) return count;
  }
}

// Devices libudev hands over up to the one that carries uuid, and the time taken.
long long DrainTo(udev_monitor* monitor, const std::string& uuid, long long* cpuNs) {
  long long devices = 0;
  long long began = ThreadCpu();
  for (;;) {
    udev_device* device = udev_monitor_receive_device(monitor);
    if (device == nullptr) {
      if (!Wait(udev_monitor_get_fd(monitor))) Fail("no round's end on a monitor");
      continue;
    }
    devices++;
    const char* synth = udev_device_get_property_value(device, "SYNTH_UUID");
    bool last = synth != nullptr && uuid == synth;
    udev_device_unref(device);
    if (last) break;
  }
  *cpuNs += ThreadCpu() - began;
  return devices;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: uevent_filter ROUNDS BLOCK_UEVENT OTHER_UEVENT...\n");
    return 2;
  }
  int rounds = std::atoi(argv[1]);
  std::string block = argv[2];
  std::vector<std::string> others(argv + 3, argv + argc);
  udev* context = udev_new();
  if (context == nullptr) Fail("udev_new");
  int rawAll = RawSocket(false);
  int rawFiltered = RawSocket(true);
  udev_monitor* monitors[2] = {Monitor(context, false), Monitor(context, true)};
  long long sent = 0, passed = 0, devices[2] = {0, 0}, cpuNs[2] = {0, 0};
  // Round -1 is not counted: it takes what came while the sockets were
  // being made one after the other, which only the first ones heard.
  for (int round = -1; round < rounds; round++) {
    char uuid[40];
    std::snprintf(uuid, sizeof uuid, "00000000-0000-4000-8000-%012d", round + 1);
    for (const std::string& other : others) Send(other, "change");
    Send(block, std::string("change ") + uuid);
    std::string mark = std::string("SYNTH_UUID=") + uuid;
    long long heard = CountTo(rawAll, mark);
    long long heardPassed = CountTo(rawFiltered, mark);
    long long got[2] = {0, 0}, spent[2] = {0, 0};
    for (int turn = 0; turn < 2; turn++) {
      int which = (round + 2 + turn) % 2;
      got[which] = DrainTo(monitors[which], uuid, &spent[which]);
    }
    if (round < 0) continue;
    sent += heard;
    passed += heardPassed;
    for (int which = 0; which < 2; which++) {
      devices[which] += got[which];
      cpuNs[which] += spent[which];
    }
  }
  std::printf(
      "sent %lld passed %lld devices_plain %lld devices_filtered %lld cpu_plain_ns %lld cpu_filtered_ns "
      "%lld\n",
      sent, passed, devices[0], devices[1], cpuNs[0], cpuNs[1]);
  return 0;
}
