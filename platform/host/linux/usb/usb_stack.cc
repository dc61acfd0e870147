// SPDX-License-Identifier: MIT
// The Linux machine's USB stack through libudev. Each registration has its
// own monitor, hold timer and decisions (usb_events.h), behind one epoll
// descriptor that the platform waits on. The stack also has the kernel poll
// removable USB disks for media changes, and opens a disk where the decisions
// ask what medium it holds.
#include "platform/host/linux/usb/usb_stack.h"

#include <fcntl.h>
#include <libudev.h>
#include <linux/cdrom.h>
#include <linux/filter.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/host/instruments/host_calls.h"
#include "platform/host/kernel/errno_codes.h"
#include "platform/host/linux/descriptor.h"
#include "platform/host/linux/settings.h"
#include "platform/host/linux/sysfs.h"
#include "platform/host/linux/time_points.h"
#include "platform/host/linux/usb/device_release.h"
#include "platform/host/linux/usb/media_fence.h"
#include "platform/host/linux/usb/usb_events.h"

namespace {

using linux_usb::Clock;

// Well past usb-storage's default scan delay of one second, and short enough
// that a stick that never shows a disk still gets its pass.
constexpr std::chrono::seconds kHoldBound{10};
// Enough for the events of many sticks plugged at once between two reads.
constexpr int kReceiveBufferBytes = 1 << 20;
// Events taken per read, so that a flood cannot keep one read going.
constexpr int kEventsPerRead = 256;
// How often the kernel looks for a new medium in a removable USB disk.
constexpr const char* kMediaPollMs = "2000";

struct UdevUnref {
  void operator()(udev* context) const { udev_unref(context); }
  void operator()(udev_monitor* monitor) const { udev_monitor_unref(monitor); }
  void operator()(udev_device* device) const { udev_device_unref(device); }
  void operator()(udev_enumerate* enumerate) const { udev_enumerate_unref(enumerate); }
};
template <typename T>
using UdevPtr = std::unique_ptr<T, UdevUnref>;

using linux_files::Descriptor;

struct EventStream {
  UdevPtr<udev> context;
  UdevPtr<udev_monitor> monitor;
  Descriptor timer{-1};
  Descriptor epoll{-1};
  linux_usb::UsbEventTracker tracker{kHoldBound};
  // Received for a pass that looked first (DrainForPass), not yet taken.
  std::vector<linux_usb::Uevent> early;
};

std::mutex streamsLock;
std::map<int, std::unique_ptr<EventStream>> streams;  // by epoll descriptor
// Who hears of the block devices' events (LinuxUsbTellBlockNews); under streamsLock.
BlockNews blockNews;
// Disks whose medium is not to be looked at (see Fenced); under streamsLock.
std::set<std::string> fencedDisks;

// errno after a failed library call; some leave it unset.
APIRET LastError() {
  return errno == 0 ? ERROR_GEN_FAILURE : ErrnoToApiret(errno);
}

std::string Text(const char* value) {
  return value == nullptr ? std::string() : std::string(value);
}

bool IsUsbDisk(const std::string& syspath) {
  return !linux_sysfs::UsbDeviceAbove(syspath).empty();
}

bool HasNoMedium(const std::string& syspath) {
  return linux_sysfs::Value(syspath + "/size") == "0";
}

// The kernel reports a removable disk's media changes only while it polls
// the drive, which it does not by default. A poll the administrator set stays.
void PollMedia(const std::string& syspath) {
  if (linux_sysfs::Value(syspath + "/removable") != "1") return;
  std::string path = syspath + "/events_poll_msecs";
  std::string now = linux_sysfs::Value(path);
  if (now.empty() || std::atol(now.c_str()) > 0) return;
  (void)linux_sysfs::Write(path, kMediaPollMs);
}

void PollMediaOfUsbDisks(udev* context) {
  UdevPtr<udev_enumerate> enumerate(udev_enumerate_new(context));
  if (!enumerate) return;
  if (udev_enumerate_add_match_subsystem(enumerate.get(), "block") < 0 ||
      udev_enumerate_add_match_property(enumerate.get(), "DEVTYPE", "disk") < 0 ||
      udev_enumerate_scan_devices(enumerate.get()) < 0) {
    return;
  }
  udev_list_entry* entry = nullptr;
  udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate.get())) {
    std::string syspath = Text(udev_list_entry_get_name(entry));
    if (IsUsbDisk(syspath)) PollMedia(syspath);
  }
}

// A disk's own device node, opened without blocking (an empty drive opens
// too, and an open tray stays open); -1 where anything else is at its name.
int OpenDisk(const std::string& syspath) {
  dev_t number = linux_sysfs::NumberOf(syspath);
  if (number == 0) return -1;
  std::string node = linux_sysfs::NodeOf(linux_sysfs::KernelName(syspath));
  struct stat st;
  if (host::lstat(node.c_str(), &st) != 0 || !S_ISBLK(st.st_mode) || st.st_rdev != number) return -1;
  int fd = host::open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return -1;
  if (host::fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode) || st.st_rdev != number) {
    close(fd);
    return -1;
  }
  return fd;
}

bool IsOpticalDrive(const std::string& syspath) {
  return linux_sysfs::KernelName(syspath).starts_with("sr");
}

// Whether a USB disk holds a medium. Opening it makes the kernel look at the
// medium afresh (capacity, partitions) and report the next change.
bool HoldsMedium(const std::string& syspath) {
  int fd = OpenDisk(syspath);
  if (fd < 0) return false;
  // An optical drive keeps its last disc's size: ask the drive.
  bool medium = IsOpticalDrive(syspath) ? host::ioctl(fd, CDROM_DRIVE_STATUS, CDSL_CURRENT) == CDS_DISC_OK
                                        : !HasNoMedium(syspath);
  close(fd);
  return medium;
}

// The user pressed the drive's button and its disc has been released: the
// tray opens, unless something still holds the disc.
void EjectDisc(const std::string& syspath) {
  if (!IsOpticalDrive(syspath)) return;
  int fd = OpenDisk(syspath);
  if (fd < 0) return;
  (void)host::ioctl(fd, CDROMEJECT, 0);
  close(fd);
}

linux_usb::Uevent EventOf(udev_device* device) {
  linux_usb::Uevent event{.action = Text(udev_device_get_action(device)),
                          .subsystem = Text(udev_device_get_subsystem(device)),
                          .devtype = Text(udev_device_get_devtype(device)),
                          .syspath = Text(udev_device_get_syspath(device)),
                          .interface = Text(udev_device_get_property_value(device, "INTERFACE"))};
  if (event.subsystem == "block" && event.devtype == "disk") {
    event.mediaChange = Text(udev_device_get_property_value(device, "DISK_MEDIA_CHANGE")) == "1";
    event.ejectRequest = Text(udev_device_get_property_value(device, "DISK_EJECT_REQUEST")) == "1";
    event.seqnum = udev_device_get_seqnum(device);
  }
  return event;
}

// A USB disk that appeared: polled from now on. An optical drive is looked at
// once: its first look reports the disc it came with as a change, which is
// no news; a disk's first look reports none, and it costs the disk's pass
// the drive's answer.
void LookAtNewDisk(linux_usb::Uevent* event) {
  if (event->subsystem != "block" || event->devtype != "disk" || event->action != "add" ||
      !IsUsbDisk(event->syspath)) {
    return;
  }
  PollMedia(event->syspath);
  if (!IsOpticalDrive(event->syspath)) {
    event->empty = HasNoMedium(event->syspath);
    return;
  }
  event->empty = !HoldsMedium(event->syspath);
  event->lookedUntil = std::strtoull(linux_sysfs::Value("/sys/kernel/uevent_seqnum").c_str(), nullptr, 10);
}

// Up to limit events from the stream's socket into received, each block
// device's told to the pass's snapshot; a lost event (the socket's buffer
// overran) is told too. Under streamsLock.
void Receive(EventStream& stream, int limit, std::vector<linux_usb::Uevent>* received) {
  for (int i = 0; i < limit; i++) {
    errno = 0;
    UdevPtr<udev_device> device(udev_monitor_receive_device(stream.monitor.get()));
    if (!device) {
      if (errno == ENOBUFS && blockNews.lost != nullptr) blockNews.lost();
      break;
    }
    received->push_back(EventOf(device.get()));
    const linux_usb::Uevent& event = received->back();
    if (event.subsystem == "block" && blockNews.touched != nullptr)
      blockNews.touched(event.syspath, event.action, udev_device_get_devnum(device.get()));
    if (TimePointsOn()) TimePoint("event " + event.action + " " + event.subsystem + " " + event.devtype);
  }
}

void ArmTimer(int timer, std::optional<Clock::time_point> deadline);

}  // namespace

void LinuxUsbTellBlockNews(const BlockNews& news) {
  std::lock_guard<std::mutex> guard(streamsLock);
  blockNews = news;
}

void LinuxUsbDrainForPass() {
  std::lock_guard<std::mutex> guard(streamsLock);
  for (const auto& [fd, stream] : streams) {
    std::size_t before = stream->early.size();
    Receive(*stream, kEventsPerRead, &stream->early);
    if (stream->early.size() != before) ArmTimer(stream->timer.get(), Clock::now());
  }
}

namespace {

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
  (void)host::timerfd_settime(timer, TFD_TIMER_ABSTIME, &when, nullptr);
}

// Every release of a gone device is done (device_release.h): the media
// that waited for them are looked at now.
void WakeStreams() {
  std::lock_guard<std::mutex> guard(streamsLock);
  for (const auto& [fd, stream] : streams) ArmTimer(stream->timer.get(), Clock::now());
}

// A disk fenced while its old medium's filesystems die (media_fence.h): its
// medium is not looked at until the fence is lifted, when it is looked at again.
void Fenced(const std::string& disk, bool standing) {
  std::lock_guard<std::mutex> guard(streamsLock);
  if (standing) {
    fencedDisks.insert(disk);
    return;
  }
  if (fencedDisks.erase(disk) == 0) return;
  for (const auto& [fd, stream] : streams) ArmTimer(stream->timer.get(), Clock::now());
}

bool Watch(int epoll, int fd) {
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = fd;
  return host::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) == 0;
}

}  // namespace

APIRET LinuxUsbDeviceCount(ULONG* count) {
  // The first question of a run: a settings file that cannot be used makes
  // the machine unusable before anything is mounted.
  linux_settings::LinuxSettings settings;
  APIRET settingsRc = linux_settings::MachineSettings(&settings);
  if (settingsRc != NO_ERROR) return settingsRc;
  // A machine without a USB bus (a build machine, a container) has none.
  if (!linux_sysfs::Exists("/sys/bus/usb")) {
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

bool LinuxUsbFilterKernelEvents(int socket) {
  // A kernel uevent reads "ACTION@DEVPATH\0ACTION=..\0DEVPATH=..\0SUBSYSTEM=..":
  // SUBSYSTEM= starts at twice the header's length with its NUL, plus 15.
  // Classic BPF has no loops: the header's NUL is looked for at each of the
  // first bytes in turn; a longer header is passed on for libudev to judge.
  constexpr unsigned kReach = 512;
  std::vector<sock_filter> program;
  program.reserve(kReach * 4 + 15);  // the search and the check, built once
  auto add = [&program](unsigned short code, unsigned jt, unsigned jf, std::uint32_t k) {
    program.push_back({code, static_cast<unsigned char>(jt), static_cast<unsigned char>(jf), k});
  };
  for (unsigned at = 0; at < kReach; at++) {
    std::size_t left = (kReach - at - 1) * 4 + 1;  // from the ja below to the check
    add(BPF_LD | BPF_B | BPF_ABS, 0, 0, at);
    add(BPF_JMP | BPF_JEQ | BPF_K, 0, 2, 0);
    add(BPF_LDX | BPF_W | BPF_IMM, 0, 0, 2 * (at + 1) + 15);
    add(BPF_JMP | BPF_JA, 0, 0, static_cast<std::uint32_t>(left));
  }
  add(BPF_RET | BPF_K, 0, 0, 0xFFFFFFFF);
  // The check, at X: "SUBSYSTEM=" then "usb\0" or "block\0" (big-endian words).
  add(BPF_LD | BPF_W | BPF_IND, 0, 0, 0);
  add(BPF_JMP | BPF_JEQ | BPF_K, 0, 7, 0x53554253);  // "SUBS"
  add(BPF_LD | BPF_W | BPF_IND, 0, 0, 4);
  add(BPF_JMP | BPF_JEQ | BPF_K, 0, 5, 0x59535445);  // "YSTE"
  add(BPF_LD | BPF_H | BPF_IND, 0, 0, 8);
  add(BPF_JMP | BPF_JEQ | BPF_K, 0, 3, 0x4D3D);  // "M="
  add(BPF_LD | BPF_W | BPF_IND, 0, 0, 10);
  add(BPF_JMP | BPF_JEQ | BPF_K, 5, 0, 0x75736200);  // "usb\0"
  add(BPF_JMP | BPF_JEQ | BPF_K, 1, 0, 0x626C6F63);  // "bloc"
  add(BPF_RET | BPF_K, 0, 0, 0);                     // every mismatch above lands here
  add(BPF_LD | BPF_H | BPF_IND, 0, 0, 14);
  add(BPF_JMP | BPF_JEQ | BPF_K, 1, 0, 0x6B00);  // "k\0"
  add(BPF_RET | BPF_K, 0, 0, 0);
  add(BPF_RET | BPF_K, 0, 0, 0xFFFFFFFF);
  sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  return host::setsockopt(socket, SOL_SOCKET, SO_ATTACH_FILTER, &filter, sizeof filter) == 0;
}

udev_monitor* LinuxUsbMonitor(udev* context, const char* source) {
  udev_monitor* monitor = udev_monitor_new_from_netlink(context, source);
  if (monitor == nullptr) return nullptr;
  int rc = udev_monitor_filter_add_match_subsystem_devtype(monitor, "usb", nullptr);
  if (rc >= 0) rc = udev_monitor_filter_add_match_subsystem_devtype(monitor, "block", "disk");
  if (rc >= 0) rc = udev_monitor_filter_add_match_subsystem_devtype(monitor, "block", "partition");
  if (rc >= 0) rc = udev_monitor_enable_receiving(monitor);
  if (rc < 0) {
    udev_monitor_unref(monitor);
    errno = -rc;
    return nullptr;
  }
  // udev's messages are filtered in the kernel by libudev's own program,
  // which passes every kernel message on to be parsed: ours drops those of
  // the other subsystems there instead. Without it libudev still filters.
  if (std::string(source) == "kernel") (void)LinuxUsbFilterKernelEvents(udev_monitor_get_fd(monitor));
  (void)udev_monitor_set_receive_buffer_size(monitor, kReceiveBufferBytes);
  return monitor;
}

APIRET LinuxUsbOpenEvents(int* eventFd) {
  linux_usb::WakeWhenReleased(WakeStreams);
  linux_fence::TellFencesTo(Fenced);
  auto stream = std::make_unique<EventStream>();
  errno = 0;
  stream->context.reset(udev_new());
  if (!stream->context) return LastError();
  // Without udevd its events never come; the kernel's own then reach us.
  const char* source = host::access("/run/udev/control", F_OK) == 0 ? "udev" : "kernel";
  errno = 0;
  stream->monitor.reset(LinuxUsbMonitor(stream->context.get(), source));
  if (!stream->monitor) return LastError();
  udev_monitor* monitor = stream->monitor.get();
  // After the monitor listens: a disk that appears meanwhile is in its events.
  PollMediaOfUsbDisks(stream->context.get());

  stream->timer.reset(host::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
  if (stream->timer.get() < 0) return LastError();
  stream->epoll.reset(host::epoll_create1(EPOLL_CLOEXEC));
  if (stream->epoll.get() < 0) return LastError();
  if (!Watch(stream->epoll.get(), udev_monitor_get_fd(monitor)) ||
      !Watch(stream->epoll.get(), stream->timer.get())) {
    return LastError();
  }
  *eventFd = stream->epoll.get();
  std::lock_guard<std::mutex> guard(streamsLock);
  streams[*eventFd] = std::move(stream);
  // From here the events tell what changed (those queued since the monitor
  // listened too).
  if (blockNews.listening != nullptr) blockNews.listening(true);
  return NO_ERROR;
}

bool LinuxUsbReadEvents(int eventFd, UsbEvents* events) {
  linux_usb::UsbOutcome outcome;
  // The disks whose medium changed at an earlier read, whose old medium has
  // been released since: a partition still in use would keep the kernel from
  // reading the new one's.
  std::vector<std::string> checks;
  std::vector<std::string> ejects;
  std::vector<linux_usb::Uevent> received;
  {
    std::lock_guard<std::mutex> guard(streamsLock);
    auto found = streams.find(eventFd);
    if (found == streams.end()) return false;
    if (!linux_usb::ReleasesPending()) {
      checks = found->second->tracker.TakeChecks(fencedDisks);
      ejects = found->second->tracker.TakeEjects();
    }
    // The monitor's socket does not block: no device means nothing waits.
    received = std::move(found->second->early);
    found->second->early.clear();
    Receive(*found->second, kEventsPerRead, &received);
  }
  // Outside the lock: a drive may take its time to answer.
  for (const std::string& drive : ejects) EjectDisc(drive);
  std::vector<std::pair<std::string, bool>> media;
  for (const std::string& disk : checks) media.emplace_back(disk, HoldsMedium(disk));
  for (linux_usb::Uevent& event : received) LookAtNewDisk(&event);
  {
    std::lock_guard<std::mutex> guard(streamsLock);
    auto found = streams.find(eventFd);
    if (found == streams.end()) return false;
    EventStream& stream = *found->second;
    for (const auto& [disk, medium] : media) stream.tracker.Checked(disk, medium, &outcome);
    for (const linux_usb::Uevent& event : received) stream.tracker.Take(event, Clock::now(), &outcome);
    std::uint64_t expirations = 0;
    (void)!host::read(stream.timer.get(), &expirations, sizeof expirations);
    stream.tracker.Expire(Clock::now(), &outcome);
    ArmTimer(stream.timer.get(), stream.tracker.NextDeadline(!linux_usb::ReleasesPending(), fencedDisks));
  }
  // Only queued here: the release takes the volume manager's locks, which a
  // read that must not block cannot wait for.
  for (const std::string& syspath : outcome.gone) linux_usb::ReleaseGone(syspath);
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
  if (streams.empty() && blockNews.listening != nullptr) blockNews.listening(false);
}
