// SPDX-License-Identifier: MIT
#include "platform/host/linux/control/monitors.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <list>
#include <mutex>
#include <string>

#include "platform/host/instruments/host_calls.h"
#include "platform/host/kernel/diagnostics.h"
#include "platform/host/linux/control/control_request.h"
#include "platform/host/linux/control/control_socket.h"
#include "platform/host/linux/control/drive_record.h"

namespace linux_control {

namespace {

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

std::string EventLine(const linux_volumes::DriveNews& news, bool json) {
  std::vector<RecordField> fields = EventFields(DescribeNews(news));
  return std::string(kMonitorEvent) + (json ? FieldsJson(fields) : FieldsTabbed(fields));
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
    (void)SendWithin(fd, stop, std::string(kReplyFailed) + "\nNo monitor can be had now.\n");
    return;
  }
  std::list<Monitor>::iterator mine;
  {
    std::lock_guard<std::mutex> hold(guard);
    mine = monitors.insert(monitors.end(), Monitor{wake, {}, false});
  }
  std::string why;
  bool stopped = false;
  // News told before the stop still goes out ahead of the stop line: a
  // stop that comes while news waits or goes out must not lose it.
  std::string last;
  bool going = SendWithin(fd, stop, std::string(kReplyDone) + "\n");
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
    for (std::size_t i = 0; i < news.size() && why.empty(); i++) {
      std::string line = EventLine(news[i], json);
      std::size_t sent = 0;
      if (SendWithin(fd, stop, line, &sent)) continue;
      stopped = Readable(stop);
      if (!stopped) {
        why = "it did not read an event within 2 s";
        break;
      }
      // The stop came while this news went out: what did not go goes out
      // with the stop line.
      last = line.substr(sent);
      for (std::size_t j = i + 1; j < news.size(); j++) last += EventLine(news[j], json);
    }
    if (!why.empty() || stopped) break;
  }
  {
    std::lock_guard<std::mutex> hold(guard);
    if (stopped && !mine->dropped) {
      for (const linux_volumes::DriveNews& n : mine->waiting) last += EventLine(n, json);
    }
    monitors.erase(mine);
  }
  close(wake);
  if (stopped) {
    // What finds no room is lost: the client then just sees the end.
    SendAtOnce(fd, last.append(kMonitorStopped).append("\n"));
  } else if (!why.empty()) {
    Diagnostic("the monitor of uid " + std::to_string(uid) + " was dropped: " + why);
    SendAtOnce(fd, std::string(kMonitorDropped) + why + "\n");
  }
}

}  // namespace linux_control
