// The Linux machine's USB stack through libudev. Each registration has its
// own monitor, hold timer and decisions (usb_events.h), behind one epoll
// descriptor that the platform waits on.
#include "platform/host/linux/usb_stack.h"

#include <libudev.h>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/host/instruments/host_calls.h"
#include "platform/host/kernel/errno_codes.h"
#include "platform/host/linux/time_points.h"
#include "platform/host/linux/usb_events.h"

namespace {

using linux_usb::Clock;

// Well past usb-storage's default scan delay of one second, and short enough
// that a stick that never shows a disk still gets its pass.
constexpr std::chrono::seconds kHoldBound{10};
// Enough for the events of many sticks plugged at once between two reads.
constexpr int kReceiveBufferBytes = 1 << 20;
// Events taken per read, so that a flood cannot keep one read going.
constexpr int kEventsPerRead = 256;

struct UdevUnref {
  void operator()(udev* context) const { udev_unref(context); }
  void operator()(udev_monitor* monitor) const { udev_monitor_unref(monitor); }
  void operator()(udev_device* device) const { udev_device_unref(device); }
  void operator()(udev_enumerate* enumerate) const { udev_enumerate_unref(enumerate); }
};
template <typename T>
using UdevPtr = std::unique_ptr<T, UdevUnref>;

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

struct EventStream {
  UdevPtr<udev> context;
  UdevPtr<udev_monitor> monitor;
  Descriptor timer{-1};
  Descriptor epoll{-1};
  linux_usb::UsbEventTracker tracker{kHoldBound};
};

std::mutex streamsLock;
std::map<int, std::unique_ptr<EventStream>> streams;  // by epoll descriptor
std::atomic<void (*)(const std::string&)> goneListener{nullptr};

// errno after a failed library call; some leave it unset.
APIRET LastError() {
  return errno == 0 ? ERROR_GEN_FAILURE : ErrnoToApiret(errno);
}

std::string Text(const char* value) {
  return value == nullptr ? std::string() : std::string(value);
}

linux_usb::Uevent EventOf(udev_device* device) {
  return {.action = Text(udev_device_get_action(device)),
          .subsystem = Text(udev_device_get_subsystem(device)),
          .devtype = Text(udev_device_get_devtype(device)),
          .syspath = Text(udev_device_get_syspath(device)),
          .interface = Text(udev_device_get_property_value(device, "INTERFACE"))};
}

// Disarmed when nothing is held.
void ArmTimer(int timer, std::optional<Clock::time_point> deadline) {
  itimerspec when{};
  if (deadline) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline->time_since_epoch()).count();
    when.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    when.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0) when.it_value.tv_nsec = 1;
  }
  // steady_clock is CLOCK_MONOTONIC, the timer's clock.
  (void)timerfd_settime(timer, TFD_TIMER_ABSTIME, &when, nullptr);
}

bool Watch(int epoll, int fd) {
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = fd;
  return epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) == 0;
}

}  // namespace

void LinuxUsbSetGoneListener(void (*gone)(const std::string& syspath)) {
  goneListener = gone;
}

APIRET LinuxUsbDeviceCount(ULONG* count) {
  // A machine without a USB bus (a build machine, a container) has none.
  if (access("/sys/bus/usb", F_OK) != 0) {
    *count = 0;
    return NO_ERROR;
  }
  errno = 0;
  UdevPtr<udev> context(udev_new());
  if (!context) return LastError();
  UdevPtr<udev_enumerate> enumerate(udev_enumerate_new(context.get()));
  if (!enumerate) return LastError();
  int rc = udev_enumerate_add_match_subsystem(enumerate.get(), "usb");
  if (rc >= 0) rc = udev_enumerate_add_match_property(enumerate.get(), "DEVTYPE", "usb_device");
  if (rc >= 0) rc = udev_enumerate_scan_devices(enumerate.get());
  if (rc < 0) return ErrnoToApiret(-rc);
  ULONG devices = 0;
  udev_list_entry* entry = nullptr;
  udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate.get())) {
    if (!linux_usb::IsRootHub(Text(udev_list_entry_get_name(entry)))) devices++;
  }
  *count = devices;
  return NO_ERROR;
}

APIRET LinuxUsbOpenEvents(int* eventFd) {
  auto stream = std::make_unique<EventStream>();
  errno = 0;
  stream->context.reset(udev_new());
  if (!stream->context) return LastError();
  // Without udevd its events never come; the kernel's own then reach us.
  const char* source = access("/run/udev/control", F_OK) == 0 ? "udev" : "kernel";
  stream->monitor.reset(udev_monitor_new_from_netlink(stream->context.get(), source));
  if (!stream->monitor) return LastError();
  udev_monitor* monitor = stream->monitor.get();
  int rc = udev_monitor_filter_add_match_subsystem_devtype(monitor, "usb", nullptr);
  if (rc >= 0) rc = udev_monitor_filter_add_match_subsystem_devtype(monitor, "block", "disk");
  if (rc >= 0) rc = udev_monitor_filter_add_match_subsystem_devtype(monitor, "block", "partition");
  if (rc >= 0) rc = udev_monitor_enable_receiving(monitor);
  if (rc < 0) return ErrnoToApiret(-rc);
  (void)udev_monitor_set_receive_buffer_size(monitor, kReceiveBufferBytes);

  stream->timer.reset(host::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
  if (stream->timer.get() < 0) return LastError();
  stream->epoll.reset(epoll_create1(EPOLL_CLOEXEC));
  if (stream->epoll.get() < 0) return LastError();
  if (!Watch(stream->epoll.get(), udev_monitor_get_fd(monitor)) ||
      !Watch(stream->epoll.get(), stream->timer.get())) {
    return LastError();
  }
  *eventFd = stream->epoll.get();
  std::lock_guard<std::mutex> guard(streamsLock);
  streams[*eventFd] = std::move(stream);
  return NO_ERROR;
}

bool LinuxUsbReadEvents(int eventFd, UsbEvents* events) {
  linux_usb::UsbOutcome outcome;
  {
    std::lock_guard<std::mutex> guard(streamsLock);
    auto found = streams.find(eventFd);
    if (found == streams.end()) return false;
    EventStream& stream = *found->second;
    // The monitor's socket does not block: no device means nothing waits.
    for (int i = 0; i < kEventsPerRead; i++) {
      UdevPtr<udev_device> device(udev_monitor_receive_device(stream.monitor.get()));
      if (!device) break;
      linux_usb::Uevent event = EventOf(device.get());
      if (TimePointsOn()) TimePoint("event " + event.action + " " + event.subsystem + " " + event.devtype);
      stream.tracker.Take(event, Clock::now(), &outcome);
    }
    std::uint64_t expirations = 0;
    (void)!read(stream.timer.get(), &expirations, sizeof expirations);
    stream.tracker.Expire(Clock::now(), &outcome);
    ArmTimer(stream.timer.get(), stream.tracker.NextDeadline());
  }
  // Only noted here: the release takes the volume manager's locks, which a
  // read that must not block cannot wait for.
  if (auto gone = goneListener.load(); gone != nullptr) {
    for (const std::string& syspath : outcome.gone) gone(syspath);
  }
  if (outcome.attached > 0) TimePoint("attach");
  events->attached += outcome.attached;
  events->detached += outcome.detached;
  return true;
}

void LinuxUsbCloseEvents(int eventFd) {
  std::unique_ptr<EventStream> stream;
  std::lock_guard<std::mutex> guard(streamsLock);
  auto found = streams.find(eventFd);
  if (found == streams.end()) return;
  stream = std::move(found->second);
  streams.erase(found);
}
