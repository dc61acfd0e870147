// SPDX-License-Identifier: MIT
// Fuzzes the holder scan's readers of what a process can choose: the lines
// of its /proc/PID/maps and its name. The input is read back through the
// line reader from a file, as a maps file is: the lines must give back the
// input, each maps line that parses names a device within the kernel's
// bounds, and a name is printable, one line, and bounded.
#include <sys/mman.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/host/linux/control/drive_control.h"
#include "platform/host/linux/state_files.h"
#include "platform/host/linux/volumes/drive_table.h"

namespace {

[[noreturn]] void Finding(const char* what) {
  std::fputs(what, stderr);
  std::fputc('\n', stderr);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  static int file = memfd_create("maps", MFD_CLOEXEC);
  if (file < 0 || ftruncate(file, 0) != 0 || pwrite(file, data, size, 0) != static_cast<ssize_t>(size))
    return 0;
  std::string path = "/proc/self/fd/" + std::to_string(file);
  std::string again;
  bool read = linux_volumes::ReadLines(path, [&again](std::string_view line) {
    if (line.find('\n') != std::string_view::npos) Finding("a line with a line feed in it");
    again.append(line).push_back('\n');
    dev_t device = 0;
    unsigned long inode = 0;
    if (linux_control::ParseMapsLine(line, &device, &inode) &&
        (major(device) > 0xfff || minor(device) > 0xfffff))
      Finding("a device number past the kernel's bounds");
    return true;
  });
  if (!read) Finding("a file that could be read was not");
  std::string whole(text);
  if (!whole.empty() && whole.back() != '\n') whole.push_back('\n');
  if (again != whole) Finding("the lines do not give back the file");

  std::string name = linux_control::ProcessName(text);
  if (name.size() > linux_control::kProcessNameMax) Finding("a name past its bound");
  for (char c : name) {
    unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) Finding("a control character in a name");
  }
  return 0;
}
