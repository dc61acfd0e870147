// SPDX-License-Identifier: MIT
#include "platform/host/linux/control/udisks_hint.h"

#include <unistd.h>

#include <mutex>
#include <string>

#include "platform/host/instruments/host_calls.h"
#include "platform/host/linux/settings.h"
#include "platform/host/linux/volumes/volume_manager.h"

namespace linux_control {

namespace {

std::mutex guard;
int users = 0;
std::string made;  // the file this process made, to be removed

}  // namespace

void StartUdisksHint() {
  if (geteuid() != 0) return;
  std::lock_guard<std::mutex> hold(guard);
  if (users++ > 0) return;
  linux_settings::LinuxSettings settings;
  (void)linux_settings::MachineSettings(&settings);
  linux_volumes::Folders folders = linux_volumes::CurrentFolders();
  std::string path = folders.run + "/udisks-hint";
  if (!settings.udisksHint) {
    (void)host::unlink(path.c_str());  // a daemon before us, with another setting
    return;
  }
  // Made as every root-only file of the run folder is; its lock means nothing.
  // The run folder is walked to as for any lock; the folders were prepared
  // (and a refusal said) just before, by the control socket.
  linux_volumes::Descriptor file;
  if (linux_volumes::TakeLock(folders, "udisks-hint", false, &file) == 0) made = path;
}

void StopUdisksHint() {
  std::lock_guard<std::mutex> hold(guard);
  if (users == 0 || --users > 0) return;
  if (!made.empty()) (void)host::unlink(made.c_str());
  made.clear();
}

}  // namespace linux_control
