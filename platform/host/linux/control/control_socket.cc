// SPDX-License-Identifier: MIT
// The control socket: one thread accepts, and each client is served on a
// thread of its own: check the peer, read one bounded line within a
// time-out, answer, close (a monitor stays). No client can hold up another
// for longer than it takes to accept; each user may have a few connections
// at a time, and all together a few dozen.
#include "platform/host/linux/control/control_socket.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/fsuid.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/host/instruments/host_calls.h"
#include "platform/host/kernel/diagnostics.h"
#include "platform/host/linux/control/control_request.h"
#include "platform/host/linux/control/drive_control.h"
#include "platform/host/linux/control/monitors.h"
#include "platform/host/linux/settings.h"
#include "platform/host/linux/volumes/volume_manager.h"

namespace linux_control {

namespace {

constexpr auto kClientTime = std::chrono::seconds(2);
// Connections at a time: for one uid (root's too), and for all.
constexpr int kConnectionsPerUser = 8;
constexpr int kConnectionsMax = 64;

std::mutex guard;
int users = 0;
std::thread server;
int stopFd = -1;
int listenFd = -1;
int lockFd = -1;
std::string servedPath;

// The clients being served, by uid; the stop waits until none is left.
std::mutex clientsGuard;
std::condition_variable clientEnded;
std::map<unsigned, int> clientsOf;
int clients = 0;

// The settings' media group, as the mounts have it.
unsigned MediaGroup() {
  linux_settings::LinuxSettings settings;
  (void)linux_settings::MachineSettings(&settings);
  return linux_settings::MediaGroupId(settings);
}

void Report(const std::string& line) {
  Diagnostic(line);
}

int MillisecondsLeft(std::chrono::steady_clock::time_point deadline) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Up to one line, at most one byte more than a request may have, before the
// deadline; what came, or "" with *late for a client that was too slow.
std::string ReadRequest(int fd, int stop, bool* late) {
  auto deadline = std::chrono::steady_clock::now() + kClientTime;
  std::string text;
  *late = false;
  while (text.size() <= kRequestMax && text.find('\n') == std::string::npos) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
    int ready = host::poll(p, 2, MillisecondsLeft(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || p[1].revents != 0) {
      *late = true;
      return "";
    }
    char buffer[kRequestMax + 1];
    ssize_t n = host::recv(fd, buffer, kRequestMax + 1 - text.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  std::size_t newline = text.find('\n');
  if (newline != std::string::npos) text.erase(newline + 1);
  return text;
}

void Send(int fd, int stop, const std::string& text) {
  auto deadline = std::chrono::steady_clock::now() + kClientTime;
  for (std::size_t done = 0; done < text.size();) {
    pollfd p[2] = {{fd, POLLOUT, 0}, {stop, POLLIN, 0}};
    int ready = host::poll(p, 2, MillisecondsLeft(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || p[1].revents != 0) return;
    ssize_t n = host::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

bool PeerIsAllowed(int fd, const ucred& cred) {
  // The groups the peer had when it connected, not what /etc/group says now.
  std::vector<gid_t> groups(64);
  socklen_t length = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
  if (host::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &length) != 0) {
    if (errno != ERANGE) return PeerAllowed(cred.uid, cred.gid, nullptr, 0, MediaGroup());
    groups.resize(length / sizeof(gid_t) + 1);
    length = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (host::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &length) != 0) length = 0;
  }
  return PeerAllowed(cred.uid, cred.gid, groups.data(), length / sizeof(gid_t), MediaGroup());
}

// A disk check run by the daemon's interpreter tells what it did; the
// daemon tells its listeners, with the drive as its table has it now.
Reply Tell(const Request& request) {
  Reply reply;
  linux_volumes::DriveEvent event;
  if (!linux_volumes::DriveEventOfName(request.event, &event)) {
    reply.text = "No such event.\n";
    return reply;
  }
  std::vector<linux_volumes::DriveEntry> entries;
  std::string error;
  (void)linux_volumes::ReadDriveTable(linux_volumes::CurrentFolders(), &entries, &error);
  for (const linux_volumes::DriveEntry& e : entries) {
    if (e.letter != request.letter) continue;
    linux_volumes::TellDriveNews(event, e, request.code);
    reply.done = true;
    return reply;
  }
  reply.text = std::string("Drive ") + request.letter + ": is not in use.\n";
  return reply;
}

void Serve(int fd, ucred cred, int stop) {
  bool late = false;
  std::string line = ReadRequest(fd, stop, &late);
  if (late) {
    Send(fd, stop, std::string(kReplyRefused) + "\nNo request came in time.\n");
    return;
  }
  auto refuse = [&](const std::string& text) { Send(fd, stop, std::string(kReplyRefused) + "\n" + text); };
  if (!PeerIsAllowed(fd, cred)) {
    refuse("Only root and the members of the media group may list and eject drives.\n");
    return;
  }
  Request request;
  std::string refusal;
  if (!ParseRequest(line, &request, &refusal)) {
    refuse(refusal + "\n");
    return;
  }
  Reply done;
  switch (request.verb) {
    case Verb::kList: done = ListDrives(request.json); break;
    case Verb::kInfo: done = DriveInfo(request.letter, request.json); break;
    case Verb::kEject: done = EjectDrive(request.letter, request.force); break;
    case Verb::kUnmount: done = UnmountDrive(request.letter, request.force); break;
    case Verb::kMount: done = MountDrive(request.letter); break;
    case Verb::kMonitor: ServeMonitor(fd, request.json, stop, cred.uid); return;
    case Verb::kTell:
      if (cred.uid != 0) {
        refuse("Only root may tell the daemon what a disk check did.\n");
        return;
      }
      done = Tell(request);
      break;
  }
  Send(fd, stop, std::string(done.done ? kReplyDone : kReplyFailed) + "\n" + done.text);
}

void ServeAndEnd(int fd, ucred cred, int stop) {
  Serve(fd, cred, stop);
  close(fd);
  std::lock_guard<std::mutex> hold(clientsGuard);
  if (--clientsOf[cred.uid] == 0) clientsOf.erase(cred.uid);
  clients--;
  clientEnded.notify_all();
}

// A client past the limits gets its refusal at once, without waiting: the
// line fits in any socket's buffer, or is lost.
void Turn(int fd, const char* why) {
  std::string text = std::string(kReplyRefused) + "\n" + why + "\n";
  (void)!host::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  close(fd);
}

void Accept(int listening, int stop) {
  int client = host::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
  if (client < 0) return;
  ucred cred{};
  socklen_t length = sizeof cred;
  if (host::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) {
    close(client);
    return;
  }
  {
    std::lock_guard<std::mutex> hold(clientsGuard);
    if (clients >= kConnectionsMax) return Turn(client, "The daemon serves too many clients; try again.");
    if (clientsOf[cred.uid] >= kConnectionsPerUser) {
      if (clientsOf[cred.uid] == 0) clientsOf.erase(cred.uid);
      return Turn(client, "This user has too many connections to the daemon open.");
    }
    clientsOf[cred.uid]++;
    clients++;
  }
  try {
    // The thread takes no signal, as this one: they are the platform's.
    std::thread(ServeAndEnd, client, cred, stop).detach();
  } catch (const std::system_error&) {
    std::lock_guard<std::mutex> hold(clientsGuard);
    if (--clientsOf[cred.uid] == 0) clientsOf.erase(cred.uid);
    clients--;
    Turn(client, "The daemon cannot serve another client now; try again.");
  }
}

void Loop(int listening, int stop) {
  while (true) {
    pollfd p[2] = {{listening, POLLIN, 0}, {stop, POLLIN, 0}};
    if (host::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents != 0) return;
    Accept(listening, stop);
  }
}

void CloseAll() {
  for (int* fd : {&stopFd, &listenFd, &lockFd}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

// The socket, mode 0660 root:media group, listening; -1 with a report.
int MakeSocket(const std::string& path) {
  struct stat st;
  if (host::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      Report(path + " exists and is not a socket; the control socket is not served");
      return -1;
    }
    host::unlink(path.c_str());  // a daemon before us left it
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    Report(path + " is too long for a socket's name");
    return -1;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = host::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    Report("cannot serve the control socket " + path + ": " + std::strerror(errno));
    return -1;
  }
  // The socket is made with this thread's filesystem group, the media
  // group's for the bind alone: that takes CAP_SETGID, which the service
  // keeps for the NTFS helper, where a chown would take CAP_CHOWN as well.
  // Nobody can connect before listen: the mode and owner are right by then.
  // A change of credentials makes the kernel mark the process undumpable,
  // which would close our /proc/PID/fd to the mount helpers: that mark is
  // put back as it was.
  unsigned group = MediaGroup();
  int dumpable = prctl(PR_GET_DUMPABLE);
  unsigned before = static_cast<unsigned>(setfsgid(group));
  int bound = host::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  int bindError = errno;
  (void)setfsgid(before);
  if (dumpable >= 0) (void)prctl(PR_SET_DUMPABLE, dumpable);
  errno = bindError;
  struct stat made;
  if (bound != 0 || host::lstat(path.c_str(), &made) != 0 ||
      (made.st_gid != group && host::chown(path.c_str(), 0, group) != 0) ||
      host::chmod(path.c_str(), 0660) != 0 || host::listen(fd, 8) != 0) {
    Report("cannot serve the control socket " + path + ": " + std::strerror(errno));
    close(fd);
    host::unlink(path.c_str());
    return -1;
  }
  return fd;
}

}  // namespace

bool PeerAllowed(unsigned uid, unsigned gid, const unsigned* groups, std::size_t groupCount,
                 unsigned mediaGroup) {
  if (uid == 0) return true;
  if (gid == mediaGroup) return true;
  for (std::size_t i = 0; i < groupCount; i++) {
    if (groups[i] == mediaGroup) return true;
  }
  return false;
}

std::string ControlSocketPath() {
  return linux_volumes::CurrentFolders().run + "/control";
}

void TellTheDaemon(const linux_volumes::DriveNews& news) {
  if (geteuid() != 0) return;
  std::string path = ControlSocketPath();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = host::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  if (host::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    std::string line = std::string("tell ") + linux_volumes::DriveEventName(news.event) + " " +
                       news.entry.letter + ": " + std::to_string(news.code < 0 ? 0 : news.code) + "\n";
    int never = -1;  // no stop to wait for
    Send(fd, never, line);
    host::shutdown(fd, SHUT_WR);
    bool late = false;
    (void)ReadRequest(fd, never, &late);  // its answer, or the time-out
  }
  close(fd);
}

void StartControlSocket() {
  if (geteuid() != 0) return;
  std::lock_guard<std::mutex> hold(guard);
  if (users++ > 0) return;
  linux_volumes::Folders folders = linux_volumes::CurrentFolders();
  std::string path = folders.run + "/control";
  int error = linux_volumes::PrepareFolders(folders);
  if (error != 0) {
    Report("the control socket " + path + " is not served: the daemon's folders cannot be used (" +
           std::strerror(error) + ")");
    return;
  }
  // One daemon serves; a second one's socket would take the first one's
  // name. The lock is root's alone, as the table's is: no user can hold it
  // to keep a restarted daemon from serving.
  linux_volumes::Descriptor lock;
  error = linux_volumes::TakeLock(folders, "control.lock", false, &lock);
  if (error != 0) {
    Report(error == EWOULDBLOCK ? "another daemon serves the control socket " + path
                                : "cannot lock " + folders.run + "/control.lock (" + std::strerror(error) +
                                      "); the control socket " + path + " is not served");
    return;
  }
  lockFd = lock.release();
  stopFd = host::eventfd(0, EFD_CLOEXEC);
  if (stopFd < 0) Report(std::string("cannot serve the control socket: ") + std::strerror(errno));
  listenFd = stopFd < 0 ? -1 : MakeSocket(path);
  if (listenFd < 0) {
    CloseAll();
    return;
  }
  servedPath = path;
  linux_volumes::ListenToDriveNews(QueueForMonitors);
  server = std::thread(Loop, listenFd, stopFd);
}

void StopControlSocket() {
  std::lock_guard<std::mutex> hold(guard);
  if (users == 0 || --users > 0) return;
  if (server.joinable()) {
    std::uint64_t one = 1;
    (void)!host::write(stopFd, &one, sizeof one);
    server.join();
    host::unlink(servedPath.c_str());
    // Each client sees the stop in its next wait; the descriptors stay
    // until the last has gone.
    std::unique_lock<std::mutex> waiting(clientsGuard);
    clientEnded.wait(waiting, [] { return clients == 0; });
  }
  CloseAll();
}

}  // namespace linux_control
