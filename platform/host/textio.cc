// SPDX-License-Identifier: MIT
// Text streams: standard output, standard error and the log.
//
// Each line feed goes out as CR LF. Standard output is line-buffered on a
// terminal or the journal's stream and block-buffered in 4096-byte blocks
// otherwise; standard error is line-buffered. On the journal's stream the
// lines of either that begin "ERROR:" carry journald's priority prefix "<3>"
// (everything else stays at the stream's own level, info). A log stream
// holds its whole text and writes it in one write when it is closed.
// Opening a log never blocks: files and FIFOs are opened non-blocking,
// sockets connected non-blocking.
#include "platform/textio.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/host/instruments/host_calls.h"
#include "platform/host/kernel/crossing.h"
#include "platform/host/kernel/diagnostics.h"
#include "platform/host/kernel/privilege.h"
#include "platform/host/kernel/process_end.h"
#include "platform/host/machine/machine.h"

enum class Buffering { kLine, kBlock, kWhole };

struct TextStream {
  int fd = -1;
  Buffering buffering = Buffering::kWhole;
  bool isSocket = false;
  bool decided = false;  // standard output decides its buffering on first use
  std::vector<char> buffer;
  // A standard stream on the journal's own stream: an error line goes out
  // with the priority prefix "<3>" that journald reads (the disk check's
  // error line takes standard output). -1 until first use.
  int marksErrors = 0;
  std::size_t lineStart = 0;  // where the line not yet ended begins in buffer
};

namespace {

constexpr std::size_t kBlockSize = 4096;

TextStream standardOutput{1, Buffering::kBlock, false, false, {}, -1, 0};
TextStream standardError{2, Buffering::kLine, false, true, {}, -1, 0};

void WriteAll(TextStream* stream, const char* bytes, std::size_t count) {
  while (count > 0) {
    ssize_t written = stream->isSocket ? send(stream->fd, bytes, count, MSG_NOSIGNAL | MSG_DONTWAIT)
                                       : write(stream->fd, bytes, count);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;  // the rest is lost, as on any failed write
    bytes += written;
    count -= static_cast<std::size_t>(written);
  }
}

constexpr char kErrorLine[] = "ERROR:";
constexpr char kErrorPriority[] = "<3>";

// The line from lineStart to the end of the buffer, when it is an error
// line, gets its priority.
void MarkErrorLine(TextStream* stream) {
  std::vector<char>& b = stream->buffer;
  constexpr std::size_t kLength = sizeof kErrorLine - 1;
  if (b.size() - stream->lineStart < kLength ||
      !std::equal(kErrorLine, kErrorLine + kLength,
                  b.begin() + static_cast<std::ptrdiff_t>(stream->lineStart)))
    return;
  b.insert(b.begin() + static_cast<std::ptrdiff_t>(stream->lineStart), kErrorPriority,
           kErrorPriority + sizeof kErrorPriority - 1);
}

void Flush(TextStream* stream) {
  if (stream->marksErrors == 1) MarkErrorLine(stream);  // a last line without its line feed
  if (!stream->buffer.empty()) WriteAll(stream, stream->buffer.data(), stream->buffer.size());
  stream->buffer.clear();
  stream->lineStart = 0;
}

// Each line is held until its line feed, so that its first bytes decide its
// priority; the journal reads whole lines anyway.
void PutJournalLines(TextStream* stream, const char* text, std::size_t length) {
  for (std::size_t i = 0; i < length; i++) {
    if (text[i] == '\n') {
      MarkErrorLine(stream);
      stream->buffer.push_back('\r');
      stream->buffer.push_back('\n');
      stream->lineStart = stream->buffer.size();
    } else {
      stream->buffer.push_back(text[i]);
    }
  }
  if (stream->lineStart == 0) return;
  WriteAll(stream, stream->buffer.data(), stream->lineStart);
  stream->buffer.erase(stream->buffer.begin(),
                       stream->buffer.begin() + static_cast<std::ptrdiff_t>(stream->lineStart));
  stream->lineStart = 0;
}

void Put(TextStream* stream, const char* text, std::size_t length) {
  if (stream->marksErrors < 0) stream->marksErrors = IsJournalStream(stream->fd) ? 1 : 0;
  if (stream->marksErrors == 1) {
    PutJournalLines(stream, text, length);
    return;
  }
  if (!stream->decided) {
    bool interactive = isatty(stream->fd) != 0 || IsJournalStream(stream->fd);
    stream->buffering = interactive ? Buffering::kLine : Buffering::kBlock;
    stream->decided = true;
  }
  bool sawLineFeed = false;
  for (std::size_t i = 0; i < length; i++) {
    if (text[i] == '\n') {
      stream->buffer.push_back('\r');
      if (stream->buffering == Buffering::kBlock && stream->buffer.size() == kBlockSize) Flush(stream);
      sawLineFeed = true;
    }
    stream->buffer.push_back(text[i]);
    if (stream->buffering == Buffering::kBlock && stream->buffer.size() == kBlockSize) Flush(stream);
  }
  if (sawLineFeed && stream->buffering == Buffering::kLine) Flush(stream);
}

// The pipe that a "\PIPE\name" names: its path below the pipe folder, made
// only of plain components. False when the name would leave the folder.
bool PipePathOf(const char* pipeName, std::string* relativePath) {
  // The name is known to be a pipe's: only the part after "\PIPE\" counts.
  if (strnlen(pipeName, 6) < 6) return false;
  std::string path;
  std::string component;
  for (const char* p = pipeName + 6;; p++) {
    if (*p == '\\' || *p == '/' || *p == '\0') {
      if (component.empty() || component == "." || component == "..") return false;
      path += component;
      component.clear();
      if (*p == '\0') break;
      path += '/';
    } else {
      component += *p;
    }
  }
  *relativePath = path;
  return true;
}

int OpenPipeClient(const char* name, bool* isSocket) {
  std::string relative;
  if (!PipePathOf(name, &relative)) return -1;
  std::string folder = Machine().pipeFolder();
  int dir = host::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  // Walk down without following a symbolic link anywhere.
  std::size_t start = 0;
  for (std::size_t slash; (slash = relative.find('/', start)) != std::string::npos; start = slash + 1) {
    std::string component = relative.substr(start, slash - start);
    int next = host::openat(dir, component.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(dir);
    if (next < 0) return -1;
    dir = next;
  }
  std::string last = relative.substr(start);
  struct stat info {};
  int fd = -1;
  if (fstatat(dir, last.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISFIFO(info.st_mode)) {
      // No reader: ENXIO at once, never a wait.
      fd = host::openat(dir, last.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
      struct stat opened {};
      if (fd >= 0 && (fstat(fd, &opened) != 0 || !S_ISFIFO(opened.st_mode))) {
        close(fd);
        fd = -1;
      }
    } else if (S_ISSOCK(info.st_mode)) {
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::string path = "/proc/self/fd/" + std::to_string(dir) + "/" + last;
      if (path.size() < sizeof address.sun_path) {
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        fd = host::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
          close(fd);
          fd = -1;
        }
        if (fd >= 0) shutdown(fd, SHUT_RD);
        *isSocket = fd >= 0;
      }
    }
  }
  close(dir);
  return fd;
}

constexpr int kLogFlags = O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_APPEND | O_CREAT;
constexpr int kMostLinks = 40;  // as the kernel's own limit

// The log file of a privileged process: the name is followed one component
// at a time, and a symbolic link on the way is followed only when root or
// the process's own user owns it. Another user's link in a folder anyone
// may write to (/tmp) would otherwise point our appends at any file.
int OpenLogFollowingOnlyTrustedLinks(const char* name) {
  std::string path = name;
  if (path.empty() || path.back() == '/') return -1;
  std::vector<std::string> components;
  auto prepend = [&components](const std::string& text) {
    std::vector<std::string> front;
    for (std::size_t at = 0; at < text.size();) {
      std::size_t slash = text.find('/', at);
      if (slash == std::string::npos) slash = text.size();
      if (slash > at) front.push_back(text.substr(at, slash - at));
      at = slash + 1;
    }
    components.insert(components.begin(), front.begin(), front.end());
  };
  prepend(path);
  int dir = open(path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  for (int links = 0; dir >= 0 && !components.empty();) {
    std::string component = components.front();
    components.erase(components.begin());
    struct stat info {};
    if (fstatat(dir, component.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode)) {
      char target[4096];
      ssize_t length = readlinkat(dir, component.c_str(), target, sizeof target);
      if (!MayFollowLinkOf(info.st_uid) || ++links > kMostLinks || length <= 0 ||
          length == static_cast<ssize_t>(sizeof target)) {
        break;
      }
      std::string followed(target, static_cast<std::size_t>(length));
      if (followed[0] == '/') {
        close(dir);
        dir = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
      }
      prepend(followed);
      continue;
    }
    if (components.empty()) {
      // O_NOFOLLOW: a link put here since the look above is not followed.
      int fd = host::openat(dir, component.c_str(), kLogFlags | O_NOFOLLOW, 0666);
      close(dir);
      return fd;
    }
    int next = openat(dir, component.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(dir);
    dir = next;
  }
  if (dir >= 0) close(dir);
  return -1;
}

int OpenLogFile(const char* name) {
  static const bool privileged = Privileged();
  if (!privileged) return host::open(name, kLogFlags, 0666);
  return OpenLogFollowingOnlyTrustedLinks(name);
}

}  // namespace

TextStream* StdOut() {
  return &standardOutput;
}
TextStream* StdErr() {
  return &standardError;
}

TextStream* TextOpen(const char* name, const char* mode) {
  Crossing crossing;
  bool isSocket = false;
  int fd;
  // The caller has decided what the name is: "w" is a pipe's client end.
  if (mode[0] == 'w') {
    fd = OpenPipeClient(name, &isSocket);
  } else {
    fd = OpenLogFile(name);
  }
  if (fd < 0) return nullptr;
  auto* stream = new (std::nothrow) TextStream;
  if (stream == nullptr) {
    close(fd);
    return nullptr;
  }
  stream->fd = fd;
  stream->isSocket = isSocket;
  stream->decided = true;
  return stream;
}

int TextPrintf(TextStream* stream, const char* format, ...) {
  Crossing crossing;
  char local[512];
  va_list args;
  va_list again;
  va_start(args, format);
  va_copy(again, args);
  // The analyzer of clang-tidy 14 takes this va_start for uninitialized.
  int length =
      std::vsnprintf(local, sizeof local, format, args);  // NOLINT(clang-analyzer-valist.Uninitialized)
  va_end(args);
  if (length >= 0 && static_cast<std::size_t>(length) < sizeof local) {
    Put(stream, local, static_cast<std::size_t>(length));
  } else if (length >= 0) {
    std::string large(static_cast<std::size_t>(length) + 1, '\0');
    std::vsnprintf(large.data(), large.size(), format, again);
    Put(stream, large.data(), static_cast<std::size_t>(length));
  }
  va_end(again);
  return length;
}

int TextClose(TextStream* stream) {
  Crossing crossing;
  Flush(stream);
  int rc = close(stream->fd);
  delete stream;
  return rc == 0 ? 0 : -1;
}

int RawWrite(int handle, const void* bytes, std::size_t count) {
  Crossing crossing;
  TextStream raw{handle, Buffering::kWhole, false, true, {}};
  WriteAll(&raw, static_cast<const char*>(bytes), count);
  return static_cast<int>(count);
}

void FlushStandardStreams() {
  Flush(&standardOutput);
  Flush(&standardError);
}
