// SPDX-License-Identifier: MIT
// The notification protocol of systemd, spoken here rather than through
// libsystemd: one datagram of "KEY=VALUE" lines to the socket NOTIFY_SOCKET
// names, which is all sd_notify(3) does for these two states, without the
// compression and crypto libraries that libsystemd would bring into a root
// process. Only the service's main process is heeded (NotifyAccess=main,
// implied by Type=notify), so the children that inherit the variable cannot
// speak for the daemon.
#include "platform/host/linux/service_manager.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "platform/host/instruments/host_calls.h"

namespace linux_service {

bool Notify(const std::string& state) {
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (name == nullptr) return false;
  std::string socketName = name;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path is sent with its NUL; an abstract name is as long as it is, its
  // "@" standing for the NUL that starts it.
  if (socketName.size() < 2 || (socketName[0] != '/' && socketName[0] != '@') ||
      socketName.size() >= sizeof address.sun_path || socketName.find('\0') != std::string::npos)
    return false;
  std::memcpy(address.sun_path, socketName.data(), socketName.size());
  if (socketName[0] == '@') address.sun_path[0] = '\0';
  auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socketName.size() +
                                       (socketName[0] == '/' ? 1 : 0));
  int fd = host::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool sent = host::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0 &&
              host::send(fd, state.data(), state.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(state.size());
  close(fd);
  return sent;
}

void TellReady() {
  (void)Notify("READY=1");
}

void TellStopping() {
  (void)Notify("STOPPING=1");
}

}  // namespace linux_service
