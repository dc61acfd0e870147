// SPDX-License-Identifier: MIT
// Fuzzes our handling of what libcryptsetup and device-mapper answer: the
// input is split at 0xFF bytes into a LUKS header's UUID (as crypt_get_uuid
// gives it), a mapping's name as sysfs shows it (dm/name), the name of the
// device it maps (slaves/) and the return code of an activation. Whatever
// the bytes: a mapping name is our prefix and lower-case hexadecimal digits
// and dashes, within bounds, or nothing; only such a name is ours; a mapping
// found in sysfs is ours only by that name; a return code means one of the
// four results the pass knows.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/host/linux/sysfs.h"
#include "platform/host/linux/volumes/crypt_volumes.h"

namespace {

namespace fs = std::filesystem;

[[noreturn]] void Finding(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

const std::string kMapping = "/sys/devices/virtual/block/dm-0";
std::string root;

void CheckName(const std::string& uuid) {
  std::string name = linux_volumes::MappingName(uuid);
  if (name.empty()) return;
  std::string prefix = linux_volumes::kMappingPrefix;
  if (!name.starts_with(prefix) || name.size() > prefix.size() + 64 || name.size() == prefix.size())
    Finding("a mapping name out of bounds: " + name);
  for (char c : name.substr(prefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-')) Finding("a byte in a name: " + name);
  }
  if (!linux_volumes::IsOurMapping(name)) Finding("a name we give is not ours: " + name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (root.empty()) {
    char folder[] = "/tmp/crypt-answers-fuzz-XXXXXX";
    if (mkdtemp(folder) == nullptr) std::abort();
    root = folder;
    fs::create_directories(root + kMapping.substr(4) + "/dm");
    fs::create_directories(root + kMapping.substr(4) + "/slaves");
    fs::create_directories(root + "/class/block");
    fs::create_symlink("../../devices/virtual/block/dm-0", root + "/class/block/dm-0");
    linux_sysfs::SetRoot(root);
  }
  std::vector<std::string> parts(4);
  std::size_t part = 0;
  for (std::size_t i = 0; i < size; i++) {
    if (data[i] == 0xFF && part < 3) {
      part++;
    } else {
      parts[part] += static_cast<char>(data[i]);
    }
  }
  CheckName(parts[0]);
  std::string folder = root + kMapping.substr(4);
  std::ofstream(folder + "/dm/name", std::ios::binary | std::ios::trunc) << parts[1];
  std::ofstream(folder + "/dev", std::ios::trunc) << "254:0\n";
  std::ofstream(folder + "/size", std::ios::trunc) << "2048\n";
  fs::remove_all(folder + "/slaves");
  fs::create_directories(folder + "/slaves");
  if (!parts[2].empty() && parts[2].find('/') == std::string::npos &&
      parts[2].find('\0') == std::string::npos && parts[2] != "." && parts[2] != ".." &&
      parts[2].size() < 200) {
    std::error_code ignored;
    fs::create_symlink("../../" + parts[2], folder + "/slaves/" + parts[2], ignored);
  }
  linux_volumes::Mapping m = linux_volumes::MappingAt(kMapping);
  if (!m.name.empty()) {
    if (!linux_volumes::IsOurMapping(m.name)) Finding("a mapping not ours was taken: " + m.name);
    if (m.node != "/dev/dm-0" || m.sizeBytes != 2048 * 512) Finding("a mapping's device misread");
    if (!m.container.empty() && !m.container.starts_with("/sys/")) Finding("a container outside sysfs");
  }
  for (const linux_volumes::Mapping& found : linux_volumes::OurMappings()) {
    if (found.name != m.name) Finding("the list and the look disagree");
  }
  int rc = 0;
  std::memcpy(&rc, parts[3].data(), std::min(parts[3].size(), sizeof rc));
  APIRET result = linux_volumes::ActivateResult(rc);
  if (result != NO_ERROR && result != ERROR_ACCESS_DENIED && result != ERROR_NOT_READY &&
      result != ERROR_GEN_FAILURE)
    Finding("an activation's code means nothing known");
  if ((rc >= 0) != (result == NO_ERROR)) Finding("an activation's success misread");
  return 0;
}
