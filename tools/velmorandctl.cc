// SPDX-License-Identifier: MIT
// velmorandctl: lists the drives the daemon gave letters to and ejects one,
// through the daemon's control socket. Not privileged itself: the daemon
// checks who asks.
//
// Exit codes: 0 done, 1 refused or failed (busy, not in use, no right),
// 2 usage, 3 the daemon is not running or gave no answer.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host/linux/control/control_request.h"

namespace {

constexpr int kDone = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;
constexpr int kNoDaemon = 3;

constexpr const char* kUsageText =
    "Usage: velmorandctl list\n"
    "       velmorandctl eject [--force] X:\n";

int Usage() {
  std::fputs(kUsageText, stderr);
  return kUsage;
}

// As the daemon names its folders: below OS2_LINUX_ROOT when it is set.
std::string SocketPath() {
  const char* setting = std::getenv("OS2_LINUX_ROOT");
  std::string root = setting == nullptr ? "" : setting;
  while (!root.empty() && root.back() == '/') root.pop_back();
  return root + "/run/velmorand/control";
}

// "E", "e", "E:" or "e:" as "E:"; "" for anything else.
std::string DriveArgument(std::string_view text) {
  if (text.size() == 2 && text[1] == ':') text.remove_suffix(1);
  if (text.size() != 1) return "";
  char c = text[0];
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (c < 'A' || c > 'Z') return "";
  return std::string(1, c) + ":";
}

// The daemon's reply, or an exit code other than kDone.
int Ask(const std::string& request, std::string* reply) {
  std::string path = SocketPath();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    std::fprintf(stderr, "velmorandctl: %s is too long for a socket's name\n", path.c_str());
    return kNoDaemon;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    int error = errno;
    if (fd >= 0) close(fd);
    if (error == EACCES || error == EPERM) {
      std::fprintf(stderr,
                   "velmorandctl: only root and the members of the media group may list and eject drives "
                   "(%s: %s)\n",
                   path.c_str(), std::strerror(error));
      return kFailed;
    }
    if (error == ENOENT || error == ECONNREFUSED) {
      std::fprintf(stderr, "velmorandctl: the daemon is not running (no control socket at %s)\n",
                   path.c_str());
    } else {
      std::fprintf(stderr, "velmorandctl: cannot reach the daemon at %s: %s\n", path.c_str(),
                   std::strerror(error));
    }
    return kNoDaemon;
  }
  std::string line = request + "\n";
  bool sent = send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
  if (sent) shutdown(fd, SHUT_WR);
  reply->clear();
  char buffer[4096];
  while (sent) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    reply->append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  return kDone;
}

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find(separator, start);
    pieces.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return pieces;
    start = end + 1;
  }
}

std::string HumanSize(const std::string& bytes) {
  double size = std::strtod(bytes.c_str(), nullptr);
  const char* units = "BKMGTPE";
  int unit = 0;
  while (size >= 1024 && unit < 6) {
    size /= 1024;
    unit++;
  }
  char text[32];
  if (unit == 0 || size >= 10) {
    std::snprintf(text, sizeof text, "%.0f%c", size, units[unit]);
  } else {
    std::snprintf(text, sizeof text, "%.1f%c", size, units[unit]);
  }
  return text;
}

// Characters, not bytes: a label may be UTF-8.
std::size_t Width(const std::string& text) {
  std::size_t width = 0;
  for (char c : text) width += (static_cast<unsigned char>(c) & 0xc0) != 0x80;
  return width;
}

void PrintTable(const std::string& lines) {
  std::vector<std::vector<std::string>> rows = {
      {"Drive", "Device", "Type", "Label", "Size", "State", "Mounted on"}};
  for (const std::string& line : Split(lines, '\n')) {
    if (line.empty()) continue;
    std::vector<std::string> fields = Split(line, '\t');
    fields.resize(7);
    fields[4] = HumanSize(fields[4]);
    for (std::string& f : fields) {
      if (f.empty()) f.assign(1, '-');
    }
    rows.push_back(fields);
  }
  if (rows.size() == 1) {
    std::puts("No drive has a letter.");
    return;
  }
  std::vector<std::size_t> widths(7, 0);
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < 7; i++) widths[i] = std::max(widths[i], Width(row[i]));
  }
  for (const auto& row : rows) {
    std::string out;
    for (std::size_t i = 0; i < 7; i++) {
      std::size_t pad = widths[i] - Width(row[i]);
      if (i == 4) out.append(pad, ' ');  // sizes align to the right
      out += row[i];
      if (i == 6) break;  // the last column is not padded
      if (i != 4) out.append(pad, ' ');
      out += "  ";
    }
    std::puts(out.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    std::fputs(kUsageText, stdout);
    return kDone;
  }
  std::string request;
  bool list = false;
  if (args.size() == 1 && args[0] == "list") {
    request = "list";
    list = true;
  } else if (!args.empty() && args[0] == "eject") {
    bool force = args.size() == 3 && args[1] == "--force";
    if (args.size() != (force ? 3u : 2u)) return Usage();
    std::string drive = DriveArgument(args.back());
    if (drive.empty()) return Usage();
    request = std::string("eject ") + (force ? "--force " : "") + drive;
  } else {
    return Usage();
  }

  std::string reply;
  int rc = Ask(request, &reply);
  if (rc != kDone) return rc;
  std::size_t newline = reply.find('\n');
  std::string status = newline == std::string::npos ? "" : reply.substr(0, newline);
  std::string text = newline == std::string::npos ? "" : reply.substr(newline + 1);
  if (status == linux_control::kReplyDone) {
    if (list && isatty(STDOUT_FILENO)) {
      PrintTable(text);
    } else {
      std::fputs(text.c_str(), stdout);
    }
    return kDone;
  }
  if (status == linux_control::kReplyFailed || status == linux_control::kReplyRefused) {
    std::fputs(text.c_str(), stderr);
    return kFailed;
  }
  std::fputs("velmorandctl: the daemon gave no answer\n", stderr);
  return kNoDaemon;
}
