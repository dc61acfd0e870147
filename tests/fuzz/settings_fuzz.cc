// SPDX-License-Identifier: MIT
// Fuzzes the settings file's reader over arbitrary text: every line it has
// to say is "FILE:LINE: ...", a file it takes gives a first letter from D:
// to Z: and only known types, and no option it takes undoes a forced one.
#include <sys/mount.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/host/linux/settings.h"
#include "platform/host/linux/volumes/volume_plan.h"
#include "tests/fuzz/finding.h"

namespace {

bool HasOption(const std::string& data, const std::string& option) {
  std::string list = "," + data + ",";
  return list.find("," + option + ",") != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  linux_settings::LinuxSettings settings;
  std::vector<linux_settings::Problem> problems;
  bool taken = linux_settings::ParseSettings("machine.conf", text, &settings, &problems);
  bool anError = false;
  for (const linux_settings::Problem& problem : problems) {
    if (!problem.text.starts_with("machine.conf:")) Finding("a diagnostic that names no line of the file");
    if (problem.text.find('\n') != std::string::npos) Finding("a diagnostic of more than one line");
    anError = anError || problem.error;
  }
  if (taken == anError) Finding("a file taken with an error, or refused without one");
  if (!taken) return 0;
  if (settings.firstLetter < 'D' || settings.firstLetter > 'Z') Finding("a first letter outside D: to Z:");
  for (const std::string& type : settings.mountedTypes) {
    if (linux_volumes::FindFilesystem(type) == nullptr) Finding("a type the machine does not know");
  }
  for (const std::string& type : linux_volumes::FilesystemTypes()) {
    linux_volumes::MountOptions o = linux_volumes::VolumeMountOptions(settings, 46, type);
    unsigned long forced = MS_NOSUID | MS_NODEV | MS_NOEXEC;
    if ((o.flags & forced) != forced) Finding("a forced flag undone");
    if (type.starts_with("ext") && !HasOption(o.data, "errors=remount-ro")) Finding("ext without remount-ro");
    if (HasOption(o.data, "errors=panic")) Finding("a panic on errors");
  }
  return 0;
}
