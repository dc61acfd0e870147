// SPDX-License-Identifier: MIT
#include "platform/host/linux/control/monitors.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <list>
#include <mutex>
#include <string>

#include "platform/host/instruments/host_calls.h"
#include "platform/host/kernel/diagnostics.h"
#include "platform/host/linux/control/control_request.h"
#include "platform/host/linux/control/drive_record.h"

namespace linux_control {

namespace {

// A client gets this long to take each line.
constexpr auto kLineTime = std::chrono::seconds(2);

struct Monitor {
  int wake = -1;  // an eventfd, readable while news waits or it is dropped
  std::deque<linux_volumes::DriveNews> waiting;
  bool dropped = false;
};

std::mutex guard;
std::list<Monitor> monitors;

void Wake(const Monitor& m) {
  std::uint64_t one = 1;
  (void)!host::write(m.wake, &one, sizeof one);
}

// All of text within the time, or false. Never blocks past the time or a stop.
bool SendLine(int fd, const std::string& text, int stop) {
  auto deadline = std::chrono::steady_clock::now() + kLineTime;
  for (std::size_t done = 0; done < text.size();) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p[2] = {{fd, POLLOUT, 0}, {stop, POLLIN, 0}};
    int ready = host::poll(p, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || p[1].revents != 0) return false;
    ssize_t n = host::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool Readable(int fd) {
  pollfd p = {fd, POLLIN, 0};
  return host::poll(&p, 1, 0) > 0;
}

}  // namespace

void QueueForMonitors(const linux_volumes::DriveNews& news) {
  std::lock_guard<std::mutex> hold(guard);
  for (Monitor& m : monitors) {
    if (m.dropped) continue;
    if (m.waiting.size() >= kMonitorQueue) {
      m.dropped = true;
      m.waiting.clear();
    } else {
      m.waiting.push_back(news);
    }
    Wake(m);
  }
}

std::size_t MonitorCount() {
  std::lock_guard<std::mutex> hold(guard);
  return monitors.size();
}

void ServeMonitor(int fd, bool json, int stop, unsigned uid) {
  int wake = host::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    (void)SendLine(fd, std::string(kReplyFailed) + "\nNo monitor can be had now.\n", stop);
    return;
  }
  std::list<Monitor>::iterator mine;
  {
    std::lock_guard<std::mutex> hold(guard);
    mine = monitors.insert(monitors.end(), Monitor{wake, {}, false});
  }
  std::string why;
  bool stopped = false;
  bool going = SendLine(fd, std::string(kReplyDone) + "\n", stop);
  bool requestEnded = false;
  while (going) {
    pollfd p[3] = {
        {fd, static_cast<short>(requestEnded ? 0 : POLLIN), 0}, {stop, POLLIN, 0}, {wake, POLLIN, 0}};
    if (host::poll(p, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[1].revents != 0) {
      stopped = true;
      break;
    }
    // A client that closed its end has gone; one that only ended its
    // request still reads.
    if ((p[0].revents & (POLLHUP | POLLERR)) != 0) break;
    if ((p[0].revents & POLLIN) != 0) {
      char ignored[64];
      ssize_t n = host::recv(fd, ignored, sizeof ignored, MSG_DONTWAIT);
      if (n == 0) requestEnded = true;
      if (n < 0 && errno != EAGAIN && errno != EINTR) break;
    }
    if (p[2].revents == 0) continue;
    std::uint64_t count;
    (void)!host::read(wake, &count, sizeof count);
    std::deque<linux_volumes::DriveNews> news;
    {
      std::lock_guard<std::mutex> hold(guard);
      news.swap(mine->waiting);
      if (mine->dropped) why = std::to_string(kMonitorQueue) + " events were waiting for it";
    }
    for (const linux_volumes::DriveNews& n : news) {
      if (!why.empty()) break;
      std::vector<RecordField> fields = EventFields(DescribeNews(n));
      std::string line = std::string(kMonitorEvent) + (json ? FieldsJson(fields) : FieldsTabbed(fields));
      if (!SendLine(fd, line, stop)) {
        why = "it did not read an event within 2 s";
        stopped = Readable(stop);
      }
    }
    if (!why.empty() || stopped) break;
  }
  {
    std::lock_guard<std::mutex> hold(guard);
    monitors.erase(mine);
  }
  close(wake);
  if (stopped) {
    // The stop line may find no room: the client then just sees the end.
    std::string line = std::string(kMonitorStopped) + "\n";
    (void)!host::send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  } else if (!why.empty()) {
    Diagnostic("the monitor of uid " + std::to_string(uid) + " was dropped: " + why);
    std::string line = std::string(kMonitorDropped) + why + "\n";
    (void)!host::send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
}

}  // namespace linux_control
