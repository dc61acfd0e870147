// SPDX-License-Identifier: MIT
// sd_notify sends one datagram to the socket NOTIFY_SOCKET names, and
// nothing without it. Only the service's main process is heeded
// (NotifyAccess=main, implied by Type=notify), so the children that inherit
// the variable cannot speak for the daemon.
#include "platform/host/linux/service_manager.h"

#include <systemd/sd-daemon.h>

namespace linux_service {

void TellReady() {
  (void)sd_notify(0, "READY=1");
}

void TellStopping() {
  (void)sd_notify(0, "STOPPING=1");
}

}  // namespace linux_service
